// An optional extension of the emulator library, beside the six functions of em_dll.h: which
// lines of the terminal's Lua application ran, and how often. A program looks both functions up
// by name when it starts, and offers coverage only when the library has them.
//
// Counting happens outside the application (it cannot see or change it), for every Lua
// application the library starts after EmulStartCoverage, until the process ends. Without the
// call nothing is counted. The counts are kept per application file, summed over every start
// of the same text: a file whose text changed (a live reload, or a start after an edit) starts
// its counts afresh, since the old counts would point at other lines; only its last text is
// kept.
//
// The counts read as a text of lines, each ended by LF, one record per application file:
//
//   file PATH                        the file as EMUL_APP named it
//   text HASH LOADED                 the text's hash (16 hexadecimal digits, FNV-1a of its bytes)
//                                    and when it was first loaded (milliseconds since the Unix
//                                    epoch, the system's clock): of two records of one file
//                                    with different texts, the later one is the file's text
//   function FIRST LAST COUNT NAME   a function the file defines, by its first and last line
//                                    (0 0 for the file's main chunk), how often it was entered;
//                                    functions that begin and end on the same lines share one
//   line LINE COUNT                  a line Lua can stop on, how often the script came to it
//                                    (a loop's line once per pass), 0 if never
//   end
//
// Lines ascend within a record. In PATH and NAME the bytes '%', 0x00-0x1F and 0x7F are
// written as '%' and two upper-case hexadecimal digits. Numbers are decimal.
#ifndef EM_COVERAGE_H
#define EM_COVERAGE_H

#include "em_dll.h"

// The exported names, for GetProcAddress and dlsym.
#define EMUL_START_COVERAGE_NAME "EmulStartCoverage"
#define EMUL_READ_COVERAGE_NAME "EmulReadCoverage"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EmulStartCoverageFunction)(void);
typedef int64_t (*EmulReadCoverageFunction)(char *buffer, int64_t size);

// Counts the lines of every Lua application started from now on (call it before
// InitEmulator to count the first).
EMUL_API void EmulStartCoverage(void);

// The length in bytes of the counts' text. When size is larger than that, the text and a
// closing NUL are copied into buffer; otherwise nothing is written (a null buffer with size 0
// asks for the length only). -1 when the text could not be made.
EMUL_API int64_t EmulReadCoverage(char *buffer, int64_t size);

#ifdef __cplusplus
}
#endif

#endif // EM_COVERAGE_H
