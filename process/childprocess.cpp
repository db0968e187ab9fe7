#include "childprocess.h"

#include <QProcess>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

void killWithThisProcess([[maybe_unused]] QProcess &child)
{
#ifdef __linux__
    // Runs in the child between fork and exec: only async-signal-safe calls. The signal is
    // tied to the thread that forks, which for QProcess is the one that lives as long as this
    // process (its main thread). A parent that ended before the signal was asked for is
    // seen at once.
    child.setChildProcessModifier([parent = ::getpid()] {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
    });
#endif
}
