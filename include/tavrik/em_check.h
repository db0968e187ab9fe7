// An optional extension of the emulator library, beside the six functions of em_dll.h: the
// checks the library makes of a terminal application's file when it loads it, without running
// any of it. A program looks it up by name (emulator-run --check-app) and does without it.
#ifndef EM_CHECK_H
#define EM_CHECK_H

#include "em_dll.h"

// The exported name, for GetProcAddress and dlsym.
#define EMUL_CHECK_APPLICATION_NAME "EmulCheckApplication"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*EmulCheckApplicationFunction)(const char *path, char *message, int32_t size);

// Checks the Lua application at path (as EMUL_APP names it: relative to the current folder)
// as InitEmulator loads it: the file (a regular file of at most the contract's size), then its
// text compiled in a fresh sandbox under the same limits (text chunks only, never a binary
// one). Nothing of it runs. Returns 1 when it would start; 0 when not, with message set to what
// the library would report (the text after "APP ERROR ", in UTF-8, NUL-terminated, cut to
// size - 1 bytes). message may be null, or size 0, for no message.
EMUL_API int32_t EmulCheckApplication(const char *path, char *message, int32_t size);

#ifdef __cplusplus
}
#endif

#endif // EM_CHECK_H
