// The emulator library's six functions, shared by the front panel and any library that
// implements them. Every text is a NUL-terminated single-byte text (code page 1250); the
// caller owns every buffer, and the library writes into one only during the call.
#ifndef EM_DLL_H
#define EM_DLL_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(EMUL_BUILDING_LIBRARY)
#define EMUL_API __declspec(dllexport)
#else
#define EMUL_API __declspec(dllimport)
#endif
#else
#define EMUL_API __attribute__((visibility("default")))
#endif

// Buffer sizes in bytes, each with room for the closing NUL.
#define EMUL_LINE_SIZE 26       // one display line
#define EMUL_VERSION_SIZE 17    // version text
#define EMUL_INFO_SIZE 65       // information text
#define EMUL_PORT_BUF_SIZE 2048 // what one port transmitted since the previous snapshot

#ifdef __cplusplus
extern "C" {
#endif

// Starts (or restarts) the emulated terminal. The mode is always 0.
EMUL_API void InitEmulator(int32_t mode);

// Fills the version text and the information text; the first carriage return (13) of the
// information text separates a first part from a second.
EMUL_API void GetEmulVersion(char *version, char *info);

// Takes a snapshot: the four display lines, the cursor, the status word and, for each port,
// what the terminal transmitted there since the previous call (an empty text if nothing).
// Status word: 0x01 online, 0x02 cursor shown, 0x04..0x20 Outputs 1-4, 0x40 Relay 1, 0x80 Relay 2.
EMUL_API void GetTerminalData(char *line0, char *line1, char *line2, char *line3, int32_t *column,
                              int32_t *row, int32_t *status, char *com1, char *com2,
                              char *internal);

// Hands one key to the terminal's keyboard: a key text is the key code followed by a NUL.
EMUL_API void TerminalKeyPress(const char *key);

// Sets the four digital inputs: bit 0 Input 1 ... bit 3 Input 4.
EMUL_API void SetPinState(int32_t mask);

// Delivers a text as data received on a port: 0 Com1, 1 Com2, 2 internal port.
EMUL_API void DataSendToPort(int32_t port, const char *text);

#ifdef __cplusplus
}
#endif

#endif // EM_DLL_H
