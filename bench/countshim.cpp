// A libemul.so that counts the panel's ticks in the unchanged program: found first through
// LD_LIBRARY_PATH, it loads the real library from $BENCH_REAL_EMUL, passes every call on,
// and counts GetTerminalData calls in the file $BENCH_TICK_COUNTER.
#include "tavrik/em_dll.h"
#include "tickcounter.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace
{

struct Real {
    decltype(&InitEmulator) init = nullptr;
    decltype(&GetEmulVersion) version = nullptr;
    decltype(&GetTerminalData) data = nullptr;
    decltype(&TerminalKeyPress) key = nullptr;
    decltype(&SetPinState) pins = nullptr;
    decltype(&DataSendToPort) send = nullptr;
    bench::TickCount *ticks = nullptr;
};

template <typename F>
void resolve(void *library, const char *name, F &function)
{
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (function == nullptr) {
        std::fprintf(stderr, "countshim: %s missing in the real library\n", name);
        std::_Exit(3);
    }
}

// Without the real library or the counter the measurement means nothing: stop at once.
Real load()
{
    Real real;
    const char *path = std::getenv("BENCH_REAL_EMUL");
    void *library = path ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (library == nullptr) {
        std::fprintf(stderr, "countshim: cannot load BENCH_REAL_EMUL (%s)\n",
                     path ? ::dlerror() : "not set");
        std::_Exit(3);
    }
    resolve(library, "InitEmulator", real.init);
    resolve(library, "GetEmulVersion", real.version);
    resolve(library, "GetTerminalData", real.data);
    resolve(library, "TerminalKeyPress", real.key);
    resolve(library, "SetPinState", real.pins);
    resolve(library, "DataSendToPort", real.send);
    real.ticks = bench::mapTickCounter(std::getenv("BENCH_TICK_COUNTER"));
    if (real.ticks == nullptr) {
        std::fprintf(stderr, "countshim: cannot map BENCH_TICK_COUNTER\n");
        std::_Exit(3);
    }
    return real;
}

const Real &real()
{
    static const Real r = load();
    return r;
}

} // namespace

extern "C" {

void InitEmulator(int32_t mode)
{
    real().init(mode);
}

void GetEmulVersion(char *version, char *info)
{
    real().version(version, info);
}

void GetTerminalData(char *line0, char *line1, char *line2, char *line3, int32_t *column,
                     int32_t *row, int32_t *status, char *com1, char *com2, char *internal)
{
    const Real &r = real();
    r.ticks->fetch_add(1, std::memory_order_relaxed);
    r.data(line0, line1, line2, line3, column, row, status, com1, com2, internal);
}

void TerminalKeyPress(const char *key)
{
    real().key(key);
}

void SetPinState(int32_t mask)
{
    real().pins(mask);
}

void DataSendToPort(int32_t port, const char *text)
{
    real().send(port, text);
}

} // extern "C"
