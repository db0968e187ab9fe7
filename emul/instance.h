// The one terminal behind the library's six functions.
#ifndef EMUL_INSTANCE_H
#define EMUL_INSTANCE_H

#include "terminal.h"

namespace emul
{

Terminal &instance();

} // namespace emul

#endif // EMUL_INSTANCE_H
