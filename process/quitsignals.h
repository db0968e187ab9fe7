// Ends the event loop on SIGINT, SIGTERM and SIGHUP, so that a program killed that way still
// cleans up (its links, its lock) as at a normal exit. The signal handler only writes a byte
// to a pipe; the event loop reads it and quits. POSIX only; elsewhere it does nothing.
#ifndef QUITSIGNALS_H
#define QUITSIGNALS_H

#include <QObject>
#include <memory>

class QSocketNotifier;

class QuitOnSignals : public QObject
{
    Q_OBJECT

public:
    // One per program, created after the application object.
    explicit QuitOnSignals(QObject *parent = nullptr);
    ~QuitOnSignals() override;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

#endif // QUITSIGNALS_H
