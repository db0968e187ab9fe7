// The random draws of a line's faults: one value for each seed, stream and index, whatever
// order they are asked for in and however the bytes were cut into reads. So the n-th byte of a
// direction meets the same fate in every run with the same seed, and runs repeat exactly.
// (splitmix64's mixing of a counter: fast, and good enough for faults; not for secrets.)
#ifndef LINERANDOM_H
#define LINERANDOM_H

#include <cstdint>

namespace LineRandom
{

inline std::uint64_t mix(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// What a draw is for; each its own stream, so that turning damage on changes no loss.
enum class Purpose : std::uint64_t { Loss = 1, Damage = 2, Bit = 3, Jitter = 4 };

// A stream of draws: a port's direction, for one purpose.
inline std::uint64_t stream(std::uint64_t seed, int port, int direction, Purpose purpose)
{
    const std::uint64_t id = (static_cast<std::uint64_t>(port) << 16) |
                             (static_cast<std::uint64_t>(direction) << 8) |
                             static_cast<std::uint64_t>(purpose);
    return mix(seed ^ mix(id + 0x9e3779b97f4a7c15ULL));
}

inline std::uint64_t draw(std::uint64_t stream, std::uint64_t index)
{
    return mix(stream + (index + 1) * 0x9e3779b97f4a7c15ULL);
}

// A draw in [0, 1).
inline double uniform(std::uint64_t stream, std::uint64_t index)
{
    return static_cast<double>(draw(stream, index) >> 11) * 0x1.0p-53;
}

} // namespace LineRandom

#endif // LINERANDOM_H
