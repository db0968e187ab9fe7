// 18. The idle tick of a Lua application through a libemul.so loaded by path: t4.lua running,
// the clock driven 1 ms per snapshot as emulator-run's virtual time drives it (so on_clock and
// the clock line run once every 1000 snapshots), coverage off. Run under valgrind, whose
// instruction counts of two runs with different numbers of snapshots give the instructions of
// one, the same for any library (bench_coverage.py compares the library with the one built
// before coverage existed).
//   bench_lua_idle LIBRARY APPLICATION SNAPSHOTS
#include "tavrik/em_clock.h"
#include "tavrik/em_dll.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace
{

struct Buffers {
    char lines[4][EMUL_LINE_SIZE];
    int32_t column, row, status;
    char com1[EMUL_PORT_BUF_SIZE], com2[EMUL_PORT_BUF_SIZE], internal[EMUL_PORT_BUF_SIZE];
};

template <typename Function>
Function symbol(void *library, const char *name)
{
    void *found = dlsym(library, name);
    if (found == nullptr) {
        std::fprintf(stderr, "bench_lua_idle: the library has no %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<Function>(found);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_lua_idle LIBRARY APPLICATION SNAPSHOTS\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "bench_lua_idle: %s\n", dlerror());
        return 2;
    }
    const auto init = symbol<void (*)(int32_t)>(library, "InitEmulator");
    const auto data =
        symbol<void (*)(char *, char *, char *, char *, int32_t *, int32_t *, int32_t *, char *,
                        char *, char *)>(library, "GetTerminalData");
    const auto setClock = symbol<EmulSetClockFunction>(library, EMUL_SET_CLOCK_NAME);
    setenv("EMUL_APP", argv[2], 1);
    setenv("TZ", "UTC0", 1);
    std::int64_t now = 1'767'254'400'000; // 2026-01-01T08:00:00 UTC
    setClock(now);
    init(0);
    static Buffers b;
    const long snapshots = std::atol(argv[3]);
    for (long i = 0; i < snapshots; ++i) {
        setClock(++now);
        data(b.lines[0], b.lines[1], b.lines[2], b.lines[3], &b.column, &b.row, &b.status, b.com1,
             b.com2, b.internal);
    }
    std::printf("%s\n", b.lines[0]);
    return 0;
}
