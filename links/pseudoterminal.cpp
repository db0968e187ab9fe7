/*
 * Opens a pseudo-terminal pair and turns activity on it into Qt signals, without ever blocking the
 * event loop. open() creates both ends and the socket notifiers; from then on the notifiers
 * announce readable() and writable(), and the owner answers with read() and write() on the master.
 * On Linux one shared inotify watcher sees opens and closes of each slave path and passes them to
 * clientEvent(), which keeps the count of clients. The slave descriptor kept here serves to read
 * and restore the line settings, which a client may change at any moment.
 */
#include "pseudoterminal.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace
{
// Raw mode with the client's speed and stop bits kept.
termios rawFrom(termios settings)
{
    cfmakeraw(&settings);
    // A client's blocking read returns as soon as one byte is there, with no timeout.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return settings;
}

bool makeRaw(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    const termios raw = rawFrom(settings);
    return tcsetattr(fd, TCSANOW, &raw) == 0;
}

// Puts the slave back in raw mode when a client changed it (stty sane turns echo on, and the
// terminal's own output would come back as host input). Whether it is raw: the flags
// cfmakeraw sets, compared as a whole.
void keepRaw(int fd)
{
    termios now{};
    if (tcgetattr(fd, &now) != 0)
        return;
    const termios raw = rawFrom(now);
    // The target is derived from the current settings, so a client that changes only its speed or
    // stop bits causes no tcsetattr. Of the control characters only VMIN and VTIME matter: the
    // others have no effect with canonical mode, signals and flow control off.
    if (now.c_iflag != raw.c_iflag || now.c_oflag != raw.c_oflag || now.c_lflag != raw.c_lflag ||
        now.c_cflag != raw.c_cflag || now.c_cc[VMIN] != raw.c_cc[VMIN] ||
        now.c_cc[VTIME] != raw.c_cc[VTIME])
        tcsetattr(fd, TCSANOW, &raw);
}

#ifdef __linux__
constexpr std::uint32_t ClientEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
#endif
} // namespace

#ifdef __linux__
// The one inotify descriptor of the program's pseudo-terminals; it exists while one of them
// is watched.
class ClientWatcher
{
public:
    // Returns the watch descriptor, or -1 when inotify gives none. The shared instance is created
    // for the first watch, and dropped again if that first watch fails, so that no idle descriptor
    // stays in the event loop.
    static int watch(const char *path, PseudoTerminal *pty)
    {
        if (!instance) {
            const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd < 0)
                return -1;
            instance = new ClientWatcher(fd);
        }
        const int wd = inotify_add_watch(instance->fd_, path, ClientEvents);
        if (wd >= 0)
            instance->watched_[wd] = pty;
        else if (instance->watched_.empty())
            drop();
        return wd;
    }

    static void unwatch(int wd)
    {
        // A descriptor that is not in the map is ignored. Removing the last one deletes the
        // instance, and a later watch() starts a new one.
        if (!instance || instance->watched_.erase(wd) == 0)
            return;
        inotify_rm_watch(instance->fd_, wd);
        if (instance->watched_.empty())
            drop();
    }

private:
    explicit ClientWatcher(int fd) : fd_(fd), notifier_(fd, QSocketNotifier::Read)
    {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readEvents(); });
    }
    ~ClientWatcher() { ::close(fd_); }

    static void drop()
    {
        delete instance;
        instance = nullptr;
    }

    void readEvents()
    {
        alignas(inotify_event) char buffer[4096];
        // Reads until the non-blocking descriptor has no more events, since one activation may
        // stand for several of them.
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // Events have variable length: the header is followed by len bytes of name. With
                // no names a header takes 16 bytes, so a read of 48 bytes gives events at 0, 16
                // and 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const auto it = watched_.find(event->wd);
                // Events queued before unwatch(), and the one inotify_rm_watch itself adds, carry
                // a descriptor that is no longer in the map.
                if (it == watched_.end())
                    continue;
                if (event->mask & IN_OPEN)
                    it->second->clientEvent(+1);
                if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE))
                    it->second->clientEvent(-1);
            }
        }
    }

    static inline ClientWatcher *instance = nullptr;
    int fd_;
    QSocketNotifier notifier_;
    std::map<int, PseudoTerminal *> watched_;
};
#endif

namespace
{
// Reads errno, so it must be called straight after the failing call, before another one can change
// it.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}
} // namespace

PseudoTerminal::PseudoTerminal(QObject *parent) : QObject(parent) {}

PseudoTerminal::~PseudoTerminal()
{
    // The notifiers go before their descriptor is closed, so that the event loop does not poll a
    // closed number.
    readNotifier_.reset();
    writeNotifier_.reset();
    close();
}

void PseudoTerminal::close()
{
    // Only disabled here, not deleted: close() may run inside a signal that one of these notifiers
    // set off.
    if (readNotifier_)
        readNotifier_->setEnabled(false);
    if (writeNotifier_)
        writeNotifier_->setEnabled(false);
#ifdef __linux__
    // Unwatched before the slave is closed, so that our own close is not counted as a client's.
    if (watching_)
        ClientWatcher::unwatch(watch_);
    watching_ = false;
#endif
    // Setting each descriptor to -1 lets the destructor call close() again after an explicit call.
    for (int *fd : {&slave_, &master_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

bool PseudoTerminal::open(QString *error)
{
    // Descriptors opened before the failure stay in the members, and close() or the destructor
    // releases them.
    const auto fail = [&](const char *what) {
        if (error)
            *error = systemError(what);
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return fail("posix_openpt");
    // The slave can be opened only after both grantpt and unlockpt.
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
    // The watch starts after our own open of the slave, so clients_ counts other openers only. If
    // it fails, watching_ stays false and clientPresent() answers true.
    watch_ = ClientWatcher::watch(name, this);
    watching_ = watch_ >= 0;
#endif
    readNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &PseudoTerminal::readable);
    writeNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Write);
    // Off until setWriteWanted(true): a master with room is writable all the time and would wake
    // the event loop without pause.
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &PseudoTerminal::writable);
    return true;
}

// Signals only when the count leaves or reaches zero: 0 to 1 emits, 1 to 2 and back to 1 does not,
// 1 to 0 does. The floor at zero absorbs the close of a client that was there before the watch
// began.
void PseudoTerminal::clientEvent(int change)
{
    const int before = clients_;
    clients_ = std::max(0, clients_ + change);
    if ((before > 0) != (clients_ > 0))
        emit clientsChanged();
}

std::size_t PseudoTerminal::read(char *buffer, std::size_t size)
{
    const ssize_t n = ::read(master_, buffer, size);
    // Nothing to read and a failed read both give 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t PseudoTerminal::write(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    // Checked before every write, since echo acts on what we write.
    keepRaw(slave_);
    // May take only part: if 1000 of 5000 bytes fit, it returns 1000 and the caller keeps the
    // other 4000. A full buffer or an error gives 0.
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
    makeRaw(slave_);
}
