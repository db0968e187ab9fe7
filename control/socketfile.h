// What is at the path a Unix control socket is to take, without following a link there, and
// whether a socket there is one nobody listens on: only such a socket may be replaced. The
// system calls stay in socketfile.cpp (POSIX; elsewhere local sockets have no file).
#ifndef SOCKETFILE_H
#define SOCKETFILE_H

#include <QString>

enum class SocketPathState {
    Missing,   // nothing there
    Dead,      // a socket that refuses connections: nobody listens
    Listening, // a socket that takes connections, or may be slow to (its queue is full)
    Unknown,   // a socket that cannot be tried (no permission)
    NotSocket, // a file, folder, link, FIFO or device
};

// what, for NotSocket and Unknown: a short description ("a FIFO", "a symbolic link").
SocketPathState socketPathState(const QString &path, QString *what);

// Removes the socket at path, not following a link and removing nothing that is not a socket.
bool removeSocketFile(const QString &path);

#endif // SOCKETFILE_H
