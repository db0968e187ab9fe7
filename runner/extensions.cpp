/*
 * Looks up optional library functions by name; each cast must match the type declared for that
 * name.
 */
#include "extensions.h"

#include "libraryfunction.h"

EmulSetClockFunction findClockExtension()
{
    return reinterpret_cast<EmulSetClockFunction>(libraryFunction(EMUL_SET_CLOCK_NAME));
}

EmulNextDueFunction findNextDueExtension()
{
    return reinterpret_cast<EmulNextDueFunction>(libraryFunction(EMUL_NEXT_DUE_NAME));
}
