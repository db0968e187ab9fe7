/*
 * Turns the command line's control options into a ControlSpec. The two builder functions make the
 * options to add to the parser; once it has parsed, readControlOption() takes the given values,
 * passes a single LINK to parseControlLink(), and checks that the remote flag goes with a TCP
 * link. Failure comes back as an empty optional, with the reason written to error unless that
 * pointer is null. Nothing is opened or listened on here.
 */
#include "controloption.h"

#include "options.h"

#include <QCommandLineParser>

std::optional<ControlSpec> parseControlLink(const QString &text, QString *error)
{
    ControlSpec spec;
    if (text == QLatin1String("none")) {
        spec.kind = ControlSpec::None;
        return spec;
    }
    // The path is all that follows the five characters of the prefix, commas and colons included:
    // unix:/tmp/a,b gives /tmp/a,b.
    if (text.startsWith(QLatin1String("unix:"))) {
        spec.kind = ControlSpec::Unix;
        spec.path = text.mid(5);
        if (spec.path.isEmpty()) {
            if (error)
                *error = QStringLiteral("unix: needs a path");
            return std::nullopt;
        }
        return spec;
    }
    // parseLink() also reads the ports' links, so a text with a comma is kept from it and ends in
    // the general error below.
    if (text.startsWith(QLatin1String("tcp:")) && !text.contains(u',')) {
        QString why;
        const std::optional<LinkSpec> link = parseLink(text, &why);
        if (link && link->kind == LinkKind::Tcp) {
            spec.kind = ControlSpec::Tcp;
            spec.address = link->address;
            spec.port = link->tcpPort;
            return spec;
        }
        if (error)
            *error = why;
        return std::nullopt;
    }
    if (error)
        *error = QStringLiteral("expected unix:PATH, tcp:PORT, tcp:ADDRESS:PORT or none, found "
                                "\"%1\"")
                     .arg(text);
    return std::nullopt;
}

QCommandLineOption controlOption(const QString &defaultText)
{
    return QCommandLineOption(
        QStringLiteral("control"),
        QStringLiteral("The control link for test programs: unix:PATH (relative to the current "
                       "folder), tcp:PORT, tcp:ADDRESS:PORT (127.0.0.1 unless given; a client "
                       "first sends the token written to the file the \"Control token:\" "
                       "start line names) or none. Default: %1.")
            .arg(defaultText),
        QStringLiteral("LINK"));
}

QCommandLineOption controlRemoteOption()
{
    return QCommandLineOption(
        QStringLiteral("control-remote"),
        QStringLiteral("Let a TCP control link listen on an address other machines reach "
                       "(--control tcp:0.0.0.0:PORT): refused without this, and warned of with "
                       "it."));
}

std::optional<ControlSpec> readControlOption(const QCommandLineParser &parser,
                                             const QCommandLineOption &option,
                                             ControlSpec::Kind unset, QString *error)
{
    const QStringList values = parser.values(option);
    const bool remote = parser.isSet(QStringLiteral("control-remote"));
    if (values.isEmpty() && !remote) {
        ControlSpec spec;
        spec.kind = unset;
        return spec;
    }
    // This text stands for the repeated option, where parseControlLink() is not called; with a
    // single value that fails, the call replaces it with its own reason.
    QString why = QStringLiteral("given more than once");
    std::optional<ControlSpec> spec =
        values.size() == 1 ? parseControlLink(values.constFirst(), &why) : std::nullopt;
    if (!spec && !values.isEmpty()) {
        if (error)
            *error = QStringLiteral("--control: ") + why;
        return std::nullopt;
    }
    // With the flag alone there is no spec, so this test must come before spec is dereferenced
    // below.
    if (remote && (!spec || spec->kind != ControlSpec::Tcp)) {
        if (error)
            *error = QStringLiteral("--control-remote: only with --control tcp:ADDRESS:PORT");
        return std::nullopt;
    }
    spec->remote = remote;
    spec->given = true;
    return spec;
}
