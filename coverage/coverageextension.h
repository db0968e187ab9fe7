// The library's optional coverage extension (tavrik/em_coverage.h), found by name in the
// loaded library.
#ifndef COVERAGEEXTENSION_H
#define COVERAGEEXTENSION_H

#include "tavrik/em_coverage.h"

struct CoverageExtension {
    EmulStartCoverageFunction start = nullptr;
    EmulReadCoverageFunction read = nullptr;
    explicit operator bool() const { return start != nullptr && read != nullptr; }
};

// The extension of the emulator library this program runs on; empty when the library lacks
// either function (a replacement library that implements only the six functions).
CoverageExtension findCoverageExtension();

#endif // COVERAGEEXTENSION_H
