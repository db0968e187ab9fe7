/*
 * Each stream is built on first use and then shared.
 */
#include "console.h"

#include <cstdio>

QTextStream &standardOutput()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &standardError()
{
    static QTextStream stream(stderr);
    return stream;
}
