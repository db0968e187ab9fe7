// The ports of a fleet's terminals (emulator-run --serve --terminals N): each terminal's port
// links and control link made from the ones given (a port per terminal, tcp:PORT+, gives
// terminal number n the port PORT+n), and the check that no terminal's port is past 65535 or
// taken by two.
#ifndef FLEETPORTS_H
#define FLEETPORTS_H

#include "controloption.h"
#include "options.h"

#include <QString>
#include <array>
#include <optional>

// What every terminal of a fleet gets, as given on the command line.
struct FleetPorts {
    LinkOptions links;               // the port links; a TCP port per terminal where perTerminal
    ControlSpec control;             // the control link
    bool controlPerTerminal = false; // --control tcp:PORT+
};

// Terminal number's own links: a port per terminal made its port, the recording in a folder
// of its own (DIR/NUMBER) when there is one.
LinkOptions terminalLinks(const FleetPorts &ports, int number);
// Terminal number's control link.
ControlSpec terminalControl(const FleetPorts &ports, int number);
// The --control LINK text of a control link, as parseControlLink reads it back.
QString controlLinkText(const ControlSpec &control);

// Why the fleet of count terminals numbered from first cannot have these ports (one line,
// naming the option), or nothing when it can: a port per terminal past 65535, a serial port,
// a socket or one TCP port shared by several terminals, two terminals on one TCP port.
std::optional<QString> fleetPortProblem(const FleetPorts &ports, int first, int count);

#endif // FLEETPORTS_H
