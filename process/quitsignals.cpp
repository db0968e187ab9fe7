/*
 * Carries termination signals to QCoreApplication::quit() through a pipe kept in file-scope
 * variables, since a handler gets no object pointer. The constructor opens the pipe, attaches the
 * notifier and only then installs the handlers; the destructor undoes this in reverse.
 */
#include "quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef TAVRIK_HAVE_PTY
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
int pipeEnds[2] = {-1, -1};
constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int)
{
    // write may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}
} // namespace

QuitOnSignals::QuitOnSignals(QObject *parent) : QObject(parent)
{
    // With a pipe already open, a second object keeps a null notifier_, so its destructor leaves
    // the first one's handlers alone.
    if (pipeEnds[0] >= 0 || ::pipe(pipeEnds) != 0)
        return;
    for (int fd : pipeEnds) {
        // Without O_NONBLOCK the handler could hang on a full pipe, and the drain loop below on an
        // empty one.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [] {
        char bytes[16];
        while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : Signals)
        sigaction(signal, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals()
{
    if (!notifier_)
        return;
    // A signal from now on ends the program the default way.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (int signal : Signals)
        sigaction(signal, &action, nullptr);
    notifier_.reset();
    for (int &fd : pipeEnds) {
        ::close(fd);
        // Lets a later object open the pipe again.
        fd = -1;
    }
}
#else
QuitOnSignals::QuitOnSignals(QObject *parent) : QObject(parent) {}
QuitOnSignals::~QuitOnSignals() = default;
#endif
