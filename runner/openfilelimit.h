// How many files this process may hold open at once, raised as far as the system lets it:
// a fleet's parent holds a few descriptors per terminal (its output pipes, its process).
#ifndef OPENFILELIMIT_H
#define OPENFILELIMIT_H

#include <cstdint>

// Raises the limit on open files to wanted, or as near as the hard limit allows; returns the
// limit in force afterwards. Where the platform has no such limit, returns wanted.
std::int64_t raiseOpenFileLimit(std::int64_t wanted);

#endif // OPENFILELIMIT_H
