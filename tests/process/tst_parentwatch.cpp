// The watch on the parent, inside the process: on Linux the parent-death signal is armed
// while it watches, so that a parent's end is seen at once rather than at the next look a
// second later; its handler keeps it from ending the program; the watch's end disarms it.
#include "parentwatch.h"

#include <QSignalSpy>
#include <QTest>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif

class TestParentWatch : public QObject
{
    Q_OBJECT

private slots:
    void armsTheParentDeathSignalWhileItWatches();
};

void TestParentWatch::armsTheParentDeathSignalWhileItWatches()
{
#ifndef __linux__
    QSKIP("the parent-death signal is Linux's");
#else
    const auto armed = [] {
        int signal = -1;
        return ::prctl(PR_GET_PDEATHSIG, &signal) == 0 ? signal : -1;
    };
    QCOMPARE(armed(), 0);
    {
        ParentWatch watch;
        QSignalSpy gone(&watch, &ParentWatch::parentGone);
        QVERIFY(watch.start());
        const int signal = armed();
        QVERIFY2(signal > 0, qPrintable(QString::number(signal)));
        struct sigaction action = {};
        QCOMPARE(sigaction(signal, nullptr, &action), 0);
        QVERIFY(action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
        // The signal is only a prompt to look (it also comes when the thread that started
        // this process ends): the parent is still there, so nothing is reported.
        QCOMPARE(::raise(signal), 0);
        QTest::qWait(50);
        QCOMPARE(gone.count(), 0);
    }
    QCOMPARE(armed(), 0);
#endif
}

QTEST_GUILESS_MAIN(TestParentWatch)
#include "tst_parentwatch.moc"
