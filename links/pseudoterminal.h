// A pseudo-terminal as a port link (POSIX only): the master side is ours, the slave side is
// the device a client opens (picocom, socat, pyserial...). The slave is in raw mode, put
// back in raw mode before every write if a client changed it (so that echo never sends the
// terminal's own output back as input), mode 0600, and held open by us so that reads never fail
// after a client leaves; whether a client has it open is followed through inotify (Linux) on its
// path, one inotify descriptor for all pseudo-terminals of the program, so the event loop polls one
// more descriptor, not one per port.
#ifndef PSEUDOTERMINAL_H
#define PSEUDOTERMINAL_H

#include <QObject>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

class QSocketNotifier;

class PseudoTerminal : public QObject
{
    Q_OBJECT

public:
    explicit PseudoTerminal(QObject *parent = nullptr);
    ~PseudoTerminal() override;

    // Opens a new pseudo-terminal. False with *error set when the system gives none.
    bool open(QString *error);

    // The slave's path, such as /dev/pts/4.
    QString slavePath() const { return slavePath_; }

    // Whether a client has the slave open. Where the system cannot tell (no inotify), a
    // client is taken to be there.
    bool clientPresent() const { return clients_ > 0 || !watching_; }

    // Reads what the client wrote, at most size bytes; 0 when nothing is there.
    std::size_t read(char *buffer, std::size_t size);
    // Writes what the master takes now, returns how much (maybe 0). The slave is made raw
    // again first if a client changed its settings.
    std::size_t write(std::string_view bytes);

    // Reading on or off (off leaves the client's bytes in the system's buffer).
    void setReadEnabled(bool enabled);
    // Asks for writable() once the master takes more.
    void setWriteWanted(bool wanted);

    // Drops what waits in the system's buffer for the client and puts the slave back in raw
    // mode: for the next client, after the last one left.
    void reset();
    // Closes both sides now, which hangs up a client that has the slave open (its reads end,
    // its writes fail); the object may go later (deleteLater), even from one of its signals.
    void close();

signals:
    void readable();
    void writable();
    void clientsChanged();

private:
    friend class ClientWatcher;
    // A client opened (+1) or closed (-1) the slave.
    void clientEvent(int change);

    int master_ = -1;
    int slave_ = -1;
    int watch_ = -1; // the inotify watch of the slave's path
    bool watching_ = false;
    int clients_ = 0;
    QString slavePath_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
};

#endif // PSEUDOTERMINAL_H
