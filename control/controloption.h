// The --control option both programs take: where the control link listens (a Unix socket, a
// TCP port or none), read from its LINK text.
#ifndef CONTROLOPTION_H
#define CONTROLOPTION_H

#include <QCommandLineOption>
#include <QString>
#include <optional>

class QCommandLineParser;

// The LINK of --control.
struct ControlSpec {
    enum Kind { Default, None, Unix, Tcp };
    Kind kind = Default;
    QString path;    // Unix
    QString address; // Tcp: 127.0.0.1 unless given
    quint16 port = 0;
    // Tcp: an address other machines reach is meant (--control-remote).
    bool remote = false;
    // Given on the command line, not the program's default.
    bool given = false;
};

// unix:PATH | tcp:PORT | tcp:ADDRESS:PORT | none. Null with *error set when the text is not one.
std::optional<ControlSpec> parseControlLink(const QString &text, QString *error);
// The option both programs take; defaultText says what it defaults to in --help.
QCommandLineOption controlOption(const QString &defaultText);
// --control-remote, which a TCP control link on an address other machines reach needs. Both
// programs take it beside --control.
QCommandLineOption controlRemoteOption();
// The option's value after parsing: the LINK given (given set), or unset when it was not given.
// Null with *error set ("--control: ...") when the LINK is not one or the option is repeated,
// or --control-remote is given without a TCP LINK.
std::optional<ControlSpec> readControlOption(const QCommandLineParser &parser,
                                             const QCommandLineOption &option,
                                             ControlSpec::Kind unset, QString *error);

#endif // CONTROLOPTION_H
