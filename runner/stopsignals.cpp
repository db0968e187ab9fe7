/*
 * Turns SIGINT and SIGTERM into received() through a non-blocking pipe: the handler writes the
 * signal number as one byte, and a notifier wakes readPipe() to emit it. The pipe belongs to the
 * process and outlives the object.
 */
#include "stopsignals.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
int pipeEnds[2] = {-1, -1};

void onSignal(int signal)
{
    // Only what is safe in a signal handler: one write to the pipe.
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
}
} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    // A pipe left by an earlier object is used again.
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::readPipe);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

StopSignals::~StopSignals()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

void StopSignals::readPipe()
{
    unsigned char byte = 0;
    // Reads until the pipe is empty, so signals that came together are all emitted; the last read
    // fails instead of blocking.
    while (::read(pipeEnds[0], &byte, 1) == 1)
        emit received(byte);
}

#else

StopSignals::StopSignals(QObject *parent) : QObject(parent) {}
StopSignals::~StopSignals() = default;
void StopSignals::readPipe() {}

#endif
