// Limits both sides of the library's contract keep: the programs check them before they hand
// the library anything, and the library checks them again.
#ifndef EM_LIMITS_H
#define EM_LIMITS_H

// The largest terminal application file (named by EMUL_APP) the library reads: its Lua
// source must fit, compiled, in the application's memory (64 MiB).
#define EMUL_MAX_APPLICATION_FILE_BYTES (4 * 1024 * 1024)

#endif // EM_LIMITS_H
