#include "parentwatch.h"

#include <QSocketNotifier>

#ifdef TAVRIK_HAVE_PTY
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace
{
#ifdef __linux__
// The parent-death signal: one the program has no other use for, whose handler only wakes
// the event loop, which then looks at the parent.
constexpr int ParentDeathSignal = SIGUSR2;
int wakeEnds[2] = {-1, -1};

void onParentDeathSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeEnds[1], &byte, 1);
    errno = saved;
}
#endif
} // namespace

ParentWatch::ParentWatch(QObject *parent) : QObject(parent), parent_(::getppid())
{
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &ParentWatch::look);
}

ParentWatch::~ParentWatch()
{
#ifdef __linux__
    if (!notifier_)
        return;
    ::prctl(PR_SET_PDEATHSIG, 0);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(ParentDeathSignal, &action, nullptr);
    notifier_.reset();
    for (int &fd : wakeEnds) {
        ::close(fd);
        fd = -1;
    }
#endif
}

bool ParentWatch::start()
{
#ifdef __linux__
    if (!notifier_ && wakeEnds[0] < 0 && ::pipe(wakeEnds) == 0) {
        for (int fd : wakeEnds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        notifier_ = std::make_unique<QSocketNotifier>(wakeEnds[0], QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
            char bytes[16];
            while (::read(wakeEnds[0], bytes, sizeof bytes) > 0) {
            }
            look();
        });
        struct sigaction action = {};
        action.sa_handler = onParentDeathSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(ParentDeathSignal, &action, nullptr);
        ::prctl(PR_SET_PDEATHSIG, ParentDeathSignal);
    }
#endif
    timer_.start();
    // The parent may have ended before the signal was asked for.
    QMetaObject::invokeMethod(this, &ParentWatch::look, Qt::QueuedConnection);
    return true;
}

void ParentWatch::look()
{
    // An orphan gets a new parent: init, or a subreaper.
    if (gone_ || ::getppid() == parent_)
        return;
    gone_ = true;
    timer_.stop();
    emit parentGone();
}
#else
ParentWatch::ParentWatch(QObject *parent) : QObject(parent) {}
ParentWatch::~ParentWatch() = default;
bool ParentWatch::start()
{
    return false;
}
void ParentWatch::look() {}
#endif
