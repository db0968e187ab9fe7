// The library's optional extensions beside the six functions, found by name in the loaded
// library (libraryfunction.h): the clock (em_clock.h) and the next-due time (em_nextdue.h).
#ifndef EXTENSIONS_H
#define EXTENSIONS_H

#include "tavrik/em_clock.h"
#include "tavrik/em_nextdue.h"

// EmulSetClock of the emulator library this program runs on; null when the library does not
// have it (a replacement library that implements only the six functions).
EmulSetClockFunction findClockExtension();
// EmulNextDue of the library; null when it does not have it.
EmulNextDueFunction findNextDueExtension();

#endif // EXTENSIONS_H
