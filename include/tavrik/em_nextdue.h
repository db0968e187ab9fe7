// An optional extension of the emulator library, beside the six functions of em_dll.h: how
// long the caller may leave the library alone. A program looks it up by name when it starts
// and works without it; without it, a program calls GetTerminalData every tick, as the window
// does.
//
// Until the moment it names, the library's display, cursor, status word and transmitted texts
// change only on a call that hands it something (InitEmulator, TerminalKeyPress, SetPinState,
// DataSendToPort); a GetTerminalData before then shows what the last one showed and returns no
// new text. Things that come due are the end of the start-up, the end of a relay pulse, an
// application's timer, the clock line's (or on_clock's) next second and the application file's
// next look. A caller that sleeps until then, and calls at once when it has something to hand
// over, sees everything a caller that ticks every millisecond sees, at the same moments.
#ifndef EM_NEXTDUE_H
#define EM_NEXTDUE_H

#include "em_dll.h"

// The exported name, for GetProcAddress and dlsym.
#define EMUL_NEXT_DUE_NAME "EmulNextDue"

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t (*EmulNextDueFunction)(void);

// Milliseconds of the library's clock from now until something next comes due: 0 when
// something is due now (call GetTerminalData at once), -1 when nothing will come due before
// something is handed over (the terminal is switched off). Reads the clock; runs nothing and
// changes nothing.
EMUL_API int64_t EmulNextDue(void);

#ifdef __cplusplus
}
#endif

#endif // EM_NEXTDUE_H
