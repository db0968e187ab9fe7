// The library's optional clock extension (em_clock.h), found by name in the loaded library.
#ifndef CLOCKEXTENSION_H
#define CLOCKEXTENSION_H

#include "tavrik/em_clock.h"

// EmulSetClock of the emulator library this program runs on; null when the library does not
// have it (a replacement library that implements only the six functions).
EmulSetClockFunction findClockExtension();

#endif // CLOCKEXTENSION_H
