#include "coverageextension.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace
{

void *symbol(const char *name)
{
#if defined(_WIN32)
    const HMODULE library = GetModuleHandleW(L"emul.dll");
    return library == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(library, name));
#else
    // The library is loaded with the program, so its symbols are in the global scope.
    return dlsym(RTLD_DEFAULT, name);
#endif
}

} // namespace

CoverageExtension findCoverageExtension()
{
    return {reinterpret_cast<EmulStartCoverageFunction>(symbol(EMUL_START_COVERAGE_NAME)),
            reinterpret_cast<EmulReadCoverageFunction>(symbol(EMUL_READ_COVERAGE_NAME))};
}
