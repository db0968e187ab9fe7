// emulator-run's standard output and standard error as text streams, one of each for the whole
// program, so that lines from its parts keep their order.
#ifndef CONSOLE_H
#define CONSOLE_H

#include <QTextStream>

QTextStream &standardOutput();
QTextStream &standardError();

#endif // CONSOLE_H
