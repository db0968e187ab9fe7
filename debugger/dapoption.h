// The --dap option of both programs: a debug adapter, with an optional LINK (unix:PATH,
// tcp:PORT, tcp:ADDRESS:PORT on a loopback address, or none). Without a LINK: the program's
// default (emulator-run: standard input and output; a running terminal: the socket "dap" in
// the instance folder).
#ifndef DAPOPTION_H
#define DAPOPTION_H

#include "controloption.h"

#include <QCommandLineOption>
#include <QStringList>
#include <optional>

class QCommandLineParser;

// The arguments with "--dap" followed by no LINK written "--dap=" (an empty value), so that
// the parser takes the option's value as optional.
QStringList withDapValues(QStringList arguments);
QCommandLineOption dapOption(const QString &description);
// Unset: nothing; Default: --dap without a LINK; else the LINK given. Null with *error set
// ("--dap: ...") when the LINK is not one or the option is repeated.
std::optional<ControlSpec> readDapOption(const QCommandLineParser &parser,
                                         const QCommandLineOption &option, bool *given,
                                         QString *error);

#endif // DAPOPTION_H
