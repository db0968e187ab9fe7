// SIGINT and SIGTERM as a Qt signal, delivered in the event loop: the program ends cleanly
// (links removed, reports written) instead of being killed. Nothing on platforms without them.
#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

#include <QObject>
#include <memory>

class QSocketNotifier;

class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

signals:
    void received(int signal);

private:
    void readPipe();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

#endif // STOPSIGNALS_H
