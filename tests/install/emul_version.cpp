// Prints the two texts of GetEmulVersion, each ending in a NUL byte, from whichever libemul.so
// the loader finds: the window check builds the caption it expects from them.
#include "tavrik/em_dll.h"

#include <algorithm>
#include <cstdio>

namespace
{

void printBounded(const char *text, std::size_t size)
{
    // The library need not end its text inside the buffer.
    const char *end = std::find(text, text + size, '\0');
    std::fwrite(text, 1, static_cast<std::size_t>(end - text), stdout);
    std::fputc('\0', stdout);
}

} // namespace

int main()
{
    char version[EMUL_VERSION_SIZE] = {};
    char info[EMUL_INFO_SIZE] = {};
    GetEmulVersion(version, info);
    printBounded(version, sizeof version);
    printBounded(info, sizeof info);
    return 0;
}
