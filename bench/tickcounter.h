// A tick counter that another process can read: one 64-bit count in a shared file mapping,
// so the count survives however the counting process ends (Linux).
#ifndef TICKCOUNTER_H
#define TICKCOUNTER_H

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace bench
{

using TickCount = std::atomic<std::uint64_t>;
static_assert(TickCount::is_always_lock_free);

// The counter in the file at path, created as zero if missing; null on failure.
inline TickCount *mapTickCounter(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return nullptr;
    void *memory = MAP_FAILED;
    if (::ftruncate(fd, sizeof(TickCount)) == 0)
        memory = ::mmap(nullptr, sizeof(TickCount), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<TickCount *>(memory);
}

} // namespace bench

#endif // TICKCOUNTER_H
