// A change to a port's line as a scenario's line step and the control link's line request
// write it, one mapping for both (scenarioformat.h's LineKeys):
//
//   {port: com1, set: {baud: 1200, delay: 50ms}}   these conditions, no others
//   {port: com1, change: {rx.loss: 0.01}}          these changed, the others kept
//   {port: com1, clear: true}                      no conditions
//   {port: com1, hangup: true}                     the line hangs up now
//
// A mapping of conditions takes the names and values of a LINK's conditions (lineconditions.h)
// as its keys and values. The request reads it with the file's checks (MappingReader), so a
// bad condition is found before anything runs, at its place in the file; applying it to the
// links then changes them as a whole or not at all.
#ifndef LINEREQUEST_H
#define LINEREQUEST_H

#include "lineconditions.h"
#include "mappingreader.h"
#include "portlinks.h"

#include <QString>
#include <QStringList>
#include <optional>

struct LineRequest {
    enum class Action { List, Set, Change, Clear, HangUp };
    int port = -1; // -1: every port (List only)
    Action action = Action::List;
    QStringList items; // Set, Change: NAME=VALUE each, in the mapping's order
    std::optional<LineConditions> conditions; // Set: read over none; Change: the change alone
};

// Reads a line mapping; null with the reader's errors when it is not one. listing allows a
// mapping with no action (and no port), which lists what is set: the control link's.
std::optional<LineRequest> readLineRequest(MappingReader &reader, const YAML::Node &node,
                                           const YAML::Mark &at, bool listing);

// Applies a request (not List) to the links; cause names who asked, for a hang-up's notice.
// Empty on success, otherwise why nothing was changed (a port without a link).
QString applyLineRequest(PortLinks &links, const LineRequest &request, const QString &cause);

#endif // LINEREQUEST_H
