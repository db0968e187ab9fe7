#include "socketstate.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

bool peerHasClosed(qintptr descriptor)
{
    if (descriptor < 0)
        return false;
#ifdef POLLRDHUP
    // Linux tells of the peer's close at once, even behind unread bytes.
    pollfd entry{static_cast<int>(descriptor), POLLRDHUP, 0};
    if (poll(&entry, 1, 0) != 1)
        return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    // Elsewhere only with nothing left to read: a peek then sees the end.
    char byte;
#ifdef Q_OS_WIN
    const int n = recv(static_cast<SOCKET>(descriptor), &byte, 1, MSG_PEEK);
#else
    const auto n = recv(static_cast<int>(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
#endif
    return n == 0;
#endif
}
