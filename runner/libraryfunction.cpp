#include "libraryfunction.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

void *libraryFunction(const char *name)
{
#if defined(_WIN32)
    const HMODULE library = GetModuleHandleW(L"emul.dll");
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(library, name));
#else
    // The library is loaded with the program, so its symbols are in the global scope.
    return dlsym(RTLD_DEFAULT, name);
#endif
}
