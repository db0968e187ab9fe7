/*
 * Turns the links given once for a whole fleet into those of a single terminal, and checks
 * beforehand that the numbering works out. The functions share no state: each reads the FleetPorts
 * it is given and returns a new value. fleetPortProblem has to pass first for the same range of
 * numbers, because terminalLinks and terminalControl add the number without a range check of their
 * own.
 */
#include "fleetports.h"

#include "ports.h"

#include <QHash>

namespace
{

QString optionName(int port)
{
    return QStringLiteral("--") + portKey(port);
}

// A TCP port that terminal number takes by a link given for the whole fleet; 0 for none or
// any free one.
int tcpPortOf(bool perTerminal, int port, int number)
{
    return perTerminal ? port + number : port;
}

} // namespace

LinkOptions terminalLinks(const FleetPorts &ports, int number)
{
    LinkOptions links = ports.links;
    for (LinkSpec &link : links.links)
        if (link.kind == LinkKind::Tcp && link.perTerminal) {
            // The sum is cut to 16 bits, which is harmless only while port plus number stays
            // within 65535.
            link.tcpPort = static_cast<std::uint16_t>(link.tcpPort + number);
            // The copy now holds a final port, so passing it through here again would not add the
            // number twice.
            link.perTerminal = false;
        }
    // An empty folder means no recording; without this test it would become "/3" for terminal 3, a
    // path at the root.
    if (!links.recordDirectory.isEmpty())
        links.recordDirectory += QStringLiteral("/%1").arg(number);
    return links;
}

ControlSpec terminalControl(const FleetPorts &ports, int number)
{
    ControlSpec control = ports.control;
    if (ports.controlPerTerminal)
        control.port = static_cast<quint16>(control.port + number);
    return control;
}

QString controlLinkText(const ControlSpec &control)
{
    switch (control.kind) {
    case ControlSpec::Default:
        return QString();
    case ControlSpec::None:
        return QStringLiteral("none");
    case ControlSpec::Unix:
        return QStringLiteral("unix:") + control.path;
    case ControlSpec::Tcp:
        break;
    }
    // An address with colons of its own needs brackets to keep the port apart: ::1 with port 7000
    // gives tcp:[::1]:7000.
    const QString address =
        control.address.contains(u':') ? u'[' + control.address + u']' : control.address;
    return QStringLiteral("tcp:%1:%2").arg(address).arg(control.port);
}

std::optional<QString> fleetPortProblem(const FleetPorts &ports, int first, int count)
{
    const int last = first + count - 1;
    struct Given {
        QString option;
        int port; // the TCP port given; 0: none or any free one
        bool perTerminal;
        QString text; // as given, for messages
    };
    std::vector<Given> given;
    for (int port = 0; port < LinkPortCount; ++port) {
        const LinkSpec &link = ports.links.links[port];
        if (link.kind == LinkKind::Serial && count > 1)
            return QStringLiteral("%1: one serial port cannot serve %2 terminals")
                .arg(optionName(port))
                .arg(count);
        if (link.kind == LinkKind::Tcp)
            given.push_back({optionName(port), link.tcpPort, link.perTerminal, linkText(link)});
    }
    if (ports.control.kind == ControlSpec::Unix && count > 1)
        return QStringLiteral("--control: one socket cannot serve %1 terminals; without "
                              "--control each has a socket in its own instance folder")
            .arg(count);
    // controlLinkText knows nothing of the per-terminal flag, so the plus sign is put back here
    // for messages.
    if (ports.control.kind == ControlSpec::Tcp)
        given.push_back({QStringLiteral("--control"), ports.control.port, ports.controlPerTerminal,
                         controlLinkText(ports.control) +
                             (ports.controlPerTerminal ? QStringLiteral("+") : QString())});
    for (const Given &g : given) {
        // Ports rise with the number, so testing the last terminal covers the others: 65530 with
        // last 5 gives 65535 and fits, with last 6 it is refused.
        if (g.perTerminal && g.port + last > 65535)
            return QStringLiteral("%1: %2 would give terminal %3 TCP port %4, past 65535")
                .arg(g.option, g.text)
                .arg(last)
                .arg(g.port + last);
        if (!g.perTerminal && g.port != 0 && count > 1)
            return QStringLiteral("%1: every terminal would take TCP port %2; give tcp:%2+ for "
                                  "a port per terminal, or tcp:0 for any free one")
                .arg(g.option)
                .arg(g.port);
    }
    // Every TCP port any terminal takes, with whose it is (any address: a port taken on one
    // address is not free on all of them).
    QHash<int, QString> taken;
    // Links with different bases can still meet: with 5000+ and 5001+, terminal 1 takes 5001 and
    // 5002, then terminal 2's first link wants 5002 again.
    for (int number = first; number <= last; ++number)
        for (const Given &g : given) {
            const int port = tcpPortOf(g.perTerminal, g.port, number);
            // Port 0 reserves nothing, so several links may have it.
            if (port == 0)
                continue;
            const QString owner = QStringLiteral("terminal %1's %2").arg(number).arg(g.option);
            const auto found = taken.constFind(port);
            if (found != taken.constEnd())
                return QStringLiteral("%1: %2 and %3 would both take TCP port %4")
                    .arg(g.option, *found, owner)
                    .arg(port);
            taken.insert(port, owner);
        }
    return std::nullopt;
}
