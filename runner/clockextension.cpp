#include "clockextension.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

EmulSetClockFunction findClockExtension()
{
#if defined(_WIN32)
    const HMODULE library = GetModuleHandleW(L"emul.dll");
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<EmulSetClockFunction>(GetProcAddress(library, EMUL_SET_CLOCK_NAME));
#else
    // The library is loaded with the program, so its symbols are in the global scope.
    return reinterpret_cast<EmulSetClockFunction>(dlsym(RTLD_DEFAULT, EMUL_SET_CLOCK_NAME));
#endif
}
