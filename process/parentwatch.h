// Tells a server that the process which started it has ended, so that it does not run on
// orphaned. On Linux the kernel's parent-death signal reports it at once; everywhere the
// parent is also looked at once a second. The parent is the process that started this one:
// on Linux the signal also comes when the parent's thread that started us ends while the
// parent lives on, so the signal is only a prompt to look. POSIX only: elsewhere start()
// refuses.
#ifndef PARENTWATCH_H
#define PARENTWATCH_H

#include <QObject>
#include <QTimer>
#include <memory>

class QSocketNotifier;

class ParentWatch : public QObject
{
    Q_OBJECT

public:
    // Notes the parent: create it early, before the parent could have ended.
    explicit ParentWatch(QObject *parent = nullptr);
    ~ParentWatch() override;

    // Starts watching, and reports a parent that has ended already (from the event loop).
    // False where the platform cannot tell.
    bool start();

signals:
    // Once, when the parent has ended.
    void parentGone();

private:
    void look();

    qint64 parent_ = 0;
    QTimer timer_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool gone_ = false;
};

#endif // PARENTWATCH_H
