// What the system knows of a connected socket that Qt only learns when it next reads it.
#ifndef SOCKETSTATE_H
#define SOCKETSTATE_H

#include <QtGlobal>

// Whether the peer of a connected socket has closed its end (or reset it), even while bytes
// it sent before closing still wait to be read. False when it cannot tell.
bool peerHasClosed(qintptr descriptor);

#endif // SOCKETSTATE_H
