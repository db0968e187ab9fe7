/*
 * Runs a pseudo-terminal pair in raw mode: this side reads and writes the master, while clients
 * open the slave by its path. open() comes first and sets up the descriptors, then the notifiers
 * that announce from the event loop when the master can be read or written. read() and write() do
 * not wait; they return the number of bytes moved. On Linux, inotify events keep a count of the
 * clients.
 */
#include "pseudoterminal.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace
{
// Raw mode passes bytes unchanged, without echo, line editing or signal characters. VMIN 1 with
// VTIME 0 lets a blocking read return as soon as one byte is there.
bool makeRaw(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Reads errno, so no other call that may change it can come between the failure and this one.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}
} // namespace

PseudoTerminal::PseudoTerminal(QObject *parent) : QObject(parent) {}

PseudoTerminal::~PseudoTerminal()
{
    // The notifiers go first, so that none watches a descriptor already closed.
    readNotifier_.reset();
    writeNotifier_.reset();
    inotifyNotifier_.reset();
    for (int fd : {inotify_, slave_, master_})
        if (fd >= 0)
            ::close(fd);
}

bool PseudoTerminal::open(QString *error)
{
    // After a failure the descriptors opened so far stay in their members, and the destructor
    // closes them.
    const auto fail = [&](const char *what) {
        if (error)
            *error = systemError(what);
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return fail("posix_openpt");
    if (grantpt(master_) != 0)
        return fail("grantpt");
    if (unlockpt(master_) != 0)
        return fail("unlockpt");
    char name[128] = {};
    if (ptsname_r(master_, name, sizeof name) != 0)
        return fail("ptsname_r");
    slavePath_ = QString::fromLocal8Bit(name);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Held open by us: a client's close then never makes the master fail with EIO.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0)
        return fail("open slave");
    if (!makeRaw(slave_))
        return fail("tcsetattr");
    // Only the user who started us.
    if (fchmod(slave_, S_IRUSR | S_IWUSR) != 0)
        return fail("fchmod");
#ifdef __linux__
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch is added after our own open of the slave, which is therefore not counted as a
    // client. If it fails, open() still succeeds, only without the client count.
    if (inotify_ >= 0 &&
        inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0) {
        watching_ = true;
        inotifyNotifier_ = std::make_unique<QSocketNotifier>(inotify_, QSocketNotifier::Read);
        connect(inotifyNotifier_.get(), &QSocketNotifier::activated, this,
                &PseudoTerminal::readClientEvents);
    }
#endif
    readNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &PseudoTerminal::readable);
    writeNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Write);
    // Off until setWriteWanted(true): a master with room counts as writable, and the notifier
    // would keep firing with nothing to send.
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &PseudoTerminal::writable);
    return true;
}

void PseudoTerminal::readClientEvents()
{
#ifdef __linux__
    alignas(inotify_event) char buffer[4096];
    // Compared after all waiting events are read, so only a change between none and some is
    // announced: 0 to 1 is, 1 to 2 is not.
    const int before = clients_;
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_OPEN)
                ++clients_;
            // Kept at zero or above, should a close arrive whose open was not counted.
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE))
                clients_ = clients_ > 0 ? clients_ - 1 : 0;
            // Events differ in length: len bytes of name follow the fixed part.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if ((before > 0) != (clients_ > 0))
        emit clientsChanged();
#endif
}

// 0 means nothing to read or an error; the two are not told apart.
std::size_t PseudoTerminal::read(char *buffer, std::size_t size)
{
    const ssize_t n = ::read(master_, buffer, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t PseudoTerminal::write(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PseudoTerminal::setReadEnabled(bool enabled)
{
    if (readNotifier_)
        readNotifier_->setEnabled(enabled);
}

void PseudoTerminal::setWriteWanted(bool wanted)
{
    if (writeNotifier_)
        writeNotifier_->setEnabled(wanted);
}

void PseudoTerminal::reset()
{
    if (slave_ < 0)
        return;
    // What was written for the client and not read; what the client wrote stays for us.
    tcflush(slave_, TCIFLUSH);
    // Terminal settings outlast the client that changed them, so raw mode is set again for the
    // next one.
    makeRaw(slave_);
}
