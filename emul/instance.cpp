/*
 * Builds the shared terminal on first use.
 */
#include "instance.h"

namespace emul
{

Terminal &instance()
{
    // Concurrent first calls wait for this one construction.
    static Terminal terminal;
    return terminal;
}

} // namespace emul
