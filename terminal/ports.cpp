/*
 * Looks up a port's short key or panel title by number; a number outside 0-2 gives an empty
 * string.
 */
#include "ports.h"

QString portKey(int port)
{
    static const char *const keys[LinkPortCount] = {"com1", "com2", "int"};
    return port >= 0 && port < LinkPortCount ? QString::fromLatin1(keys[port]) : QString();
}

QString portTitle(int port)
{
    static const char *const titles[LinkPortCount] = {"Com1", "Com2", "Int. port"};
    return port >= 0 && port < LinkPortCount ? QString::fromLatin1(titles[port]) : QString();
}
