/*
 * Raises the soft limit on descriptors towards wanted, never lowering it and leaving the hard
 * limit as it was.
 */
#include "openfilelimit.h"

#include <algorithm>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>

std::int64_t raiseOpenFileLimit(std::int64_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY || static_cast<std::int64_t>(limit.rlim_cur) >= wanted)
        return wanted;
    rlimit raised = limit;
    // A wanted of 4096 under a hard limit of 1024 asks for 1024: setrlimit refuses a soft limit
    // above the hard one.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                          ? static_cast<rlim_t>(wanted)
                          : std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return static_cast<std::int64_t>(limit.rlim_cur);
    return static_cast<std::int64_t>(raised.rlim_cur);
}
#else
std::int64_t raiseOpenFileLimit(std::int64_t wanted)
{
    return wanted;
}
#endif
