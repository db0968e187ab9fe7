#include "portlinks.h"

#include "inputfile.h"
#include "linkframing.h"
#include "loglines.h"
#include "socketstate.h"

#include <QHostAddress>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <deque>
#include <random>

#ifdef TAVRIK_HAVE_PTY
#include "pseudoterminal.h"
#endif

// One port's link to its client. What it reads goes to onBytes; a client that goes away
// calls onGone.
class PortLink
{
public:
    std::function<void(std::string_view)> onBytes;
    std::function<void()> onGone;

    virtual ~PortLink() = default;
    virtual bool open(QString *error) = 0;
    virtual QString describe() const = 0;
    virtual bool connected() const = 0;
    // Sends bytes to a connected client, or drops and counts them when more than
    // OutQueue::DefaultLimit bytes already wait.
    virtual void send(const QByteArray &bytes) = 0;
    // Reading on or off; on again reads what waits at once.
    virtual void setReading(bool on) = 0;
    // Bytes waiting to reach the client.
    virtual std::size_t waiting() const = 0;
    // Drops the connected client at once, as a line that hangs up (onGone follows); what it
    // sent and was not read yet is lost with it.
    virtual void hangUp() = 0;
    // Each write on its way at once, never held back to join the next (TCP's Nagle): for a
    // line whose pieces and pace must reach the client as sent.
    virtual void setLowDelay(bool) {}

    TextLoss takeLoss() { return std::exchange(loss_, TextLoss{}); }

protected:
    // Read size: raw texts are each one read, so they stay within one refresh's budget.
    explicit PortLink(bool raw) : readSize_(raw ? DeliveryBudget - 2 : 16 * 1024) {}

    void countLoss(std::size_t bytes)
    {
        ++loss_.texts;
        loss_.bytes += bytes;
    }

    std::size_t readSize_;
    bool reading_ = true;

private:
    TextLoss loss_;
};

namespace
{

#ifdef TAVRIK_HAVE_PTY
class PtyLink : public PortLink
{
public:
    PtyLink(bool raw, LinkFolder &folder, QString name)
        : PortLink(raw), folder_(folder), name_(std::move(name))
    {
    }

    bool open(QString *error) override { return start(error); }

    QString describe() const override
    {
        const QString slave = pty_ ? pty_->slavePath() : QStringLiteral("no pseudo-terminal");
        return linkPath_.isEmpty() ? slave
                                   : QStringLiteral("%1 (linked as %2)").arg(slave, linkPath_);
    }

    bool connected() const override { return pty_ && pty_->clientPresent(); }

    void send(const QByteArray &bytes) override
    {
        if (!pty_)
            return;
        if (!out_.empty()) {
            if (!out_.push(bytes))
                countLoss(static_cast<std::size_t>(bytes.size()));
            return;
        }
        const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const std::size_t written = pty_->write(view);
        if (written < view.size()) {
            out_.push(bytes.mid(static_cast<qsizetype>(written)));
            pty_->setWriteWanted(true);
        }
    }

    void setReading(bool on) override
    {
        reading_ = on;
        if (!pty_)
            return;
        pty_->setReadEnabled(on);
        if (on)
            readAll();
    }

    std::size_t waiting() const override { return out_.size(); }

    void hangUp() override
    {
        // Closing the master hangs the client's side up: its reads end and its writes fail.
        // A new pseudo-terminal takes the stable path for the next client.
        out_.clear();
        // Closed now; the object goes once the event loop is back (this may run inside one of
        // its signals).
        pty_->disconnect();
        pty_->close();
        pty_.release()->deleteLater();
        if (QString why; !start(&why))
            printNotice(
                QStringLiteral("%1: no new pseudo-terminal after the hang-up: %2").arg(name_, why));
        if (onGone)
            onGone();
    }

private:
    bool start(QString *error)
    {
        auto pty = std::make_unique<PseudoTerminal>();
        if (!pty->open(error))
            return false;
        pty_ = std::move(pty);
        linkPath_ = folder_.link(name_, pty_->slavePath());
        QObject::connect(pty_.get(), &PseudoTerminal::readable, [this] { readAll(); });
        QObject::connect(pty_.get(), &PseudoTerminal::writable, [this] { writeQueued(); });
        QObject::connect(pty_.get(), &PseudoTerminal::clientsChanged, [this] {
            if (pty_->clientPresent())
                return;
            // What the client wrote before it left counts, paused or not (the system holds
            // a few KiB at most); its unfinished line then ends with it.
            readAll(Drain::Everything);
            // Nothing kept for a later client: neither what we queued nor what the system
            // holds for it.
            out_.clear();
            pty_->setWriteWanted(false);
            pty_->reset();
            if (onGone)
                onGone();
        });
        pty_->setReadEnabled(reading_);
        return true;
    }

    enum class Drain { WhileReading, Everything };
    void readAll(Drain drain = Drain::WhileReading)
    {
        std::string buffer(readSize_, '\0');
        while (pty_ && (reading_ || drain == Drain::Everything)) {
            const std::size_t n = pty_->read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            onBytes(std::string_view(buffer.data(), n));
        }
    }

    void writeQueued()
    {
        while (!out_.empty()) {
            const std::string_view front = out_.front();
            const std::size_t written = pty_->write(front);
            out_.pop(written);
            if (written < front.size())
                return;
        }
        pty_->setWriteWanted(false);
    }

    LinkFolder &folder_;
    QString name_;
    std::unique_ptr<PseudoTerminal> pty_;
    QString linkPath_;
    OutQueue out_;
};
#endif

// Reading and writing shared by the TCP and serial links, through a QIODevice whose own
// buffers hold what waits.
void readDevice(QIODevice &device, std::size_t readSize, const bool &reading,
                const std::function<void(std::string_view)> &onBytes)
{
    std::string buffer(readSize, '\0');
    while (reading) {
        const qint64 n = device.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (n <= 0)
            break;
        onBytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

class TcpLink : public PortLink
{
public:
    TcpLink(bool raw, const LinkSpec &link) : PortLink(raw), spec_(link) {}
    ~TcpLink() override
    {
        // The server's sockets go with it; they must not call back into a link half gone.
        for (QTcpSocket *socket : server_.findChildren<QTcpSocket *>())
            socket->disconnect();
    }

    bool open(QString *error) override
    {
        if (!server_.listen(QHostAddress(spec_.address), spec_.tcpPort)) {
            if (error)
                *error = QStringLiteral("cannot listen on %1:%2: %3")
                             .arg(spec_.address)
                             .arg(spec_.tcpPort)
                             .arg(server_.errorString());
            return false;
        }
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
        return true;
    }

    QString describe() const override
    {
        const QHostAddress address = server_.serverAddress();
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + address.toString() + u']'
                                 : address.toString();
        return QStringLiteral("TCP %1:%2").arg(host).arg(server_.serverPort());
    }

    bool connected() const override { return client_ != nullptr; }

    void send(const QByteArray &bytes) override
    {
        if (!client_)
            return;
        if (!fitsUnderLimit(static_cast<std::size_t>(client_->bytesToWrite()),
                            static_cast<std::size_t>(bytes.size()), OutQueue::DefaultLimit)) {
            countLoss(static_cast<std::size_t>(bytes.size()));
            return;
        }
        client_->write(bytes);
    }

    void setReading(bool on) override
    {
        reading_ = on;
        if (on && client_)
            readDevice(*client_, readSize_, reading_, onBytes);
    }

    std::size_t waiting() const override
    {
        return client_ ? static_cast<std::size_t>(client_->bytesToWrite()) : 0;
    }

    void hangUp() override
    {
        if (!client_)
            return;
        QTcpSocket *socket = std::exchange(client_, nullptr);
        socket->disconnect();
        // What the line delivered before it hung up still goes out; what the client sent and
        // was not read went with the line. Then the connection ends.
        socket->flush();
        socket->readAll();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A client that never takes the rest is not waited for long.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        socket->disconnectFromHost();
        if (onGone)
            onGone();
        if (next_)
            adopt(std::exchange(next_, nullptr));
    }

    void setLowDelay(bool on) override
    {
        lowDelay_ = on;
        if (client_)
            client_->setSocketOption(QAbstractSocket::LowDelayOption, on ? 1 : 0);
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            // Qt stops taking bytes from the system once this much waits unread.
            socket->setReadBufferSize(64 * 1024);
            if (!client_) {
                adopt(socket);
                continue;
            }
            // One client at a time. A client that has closed its end is leaving even if Qt
            // has not read that end yet (a client that reconnects at once is usually seen
            // before its own close): the new one waits until the old one's last bytes are
            // in, then takes over.
            if (!next_ && peerHasClosed(client_->socketDescriptor())) {
                next_ = socket;
                continue;
            }
            socket->write("busy\r\n");
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
        }
    }

    void adopt(QTcpSocket *socket)
    {
        client_ = socket;
        if (lowDelay_)
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] {
            if (reading_ && client_)
                readDevice(*client_, readSize_, reading_, onBytes);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            if (socket == client_)
                leave();
        });
        // What it sent while it waited, and maybe its leaving too.
        if (reading_)
            readDevice(*socket, readSize_, reading_, onBytes);
        if (socket == client_ && socket->state() == QAbstractSocket::UnconnectedState)
            leave();
    }

    void leave()
    {
        QTcpSocket *socket = std::exchange(client_, nullptr);
        // What the client sent before it left still counts, paused or not (Qt holds 64 KiB
        // at most).
        const bool drain = true;
        readDevice(*socket, readSize_, drain, onBytes);
        socket->deleteLater();
        if (onGone)
            onGone();
        if (next_)
            adopt(std::exchange(next_, nullptr));
    }

    LinkSpec spec_;
    QTcpServer server_;
    QTcpSocket *client_ = nullptr; // owned by server_ (its child) until deleteLater
    QTcpSocket *next_ = nullptr;   // connected while client_ was leaving; owned by server_
    bool lowDelay_ = false;
};

class SerialLink : public PortLink
{
public:
    SerialLink(bool raw, const LinkSpec &link, QString portName)
        : PortLink(raw), spec_(link), portName_(std::move(portName))
    {
        retry_.setInterval(1000);
        QObject::connect(&retry_, &QTimer::timeout, [this] { tryOpen(); });
        QObject::connect(&port_, &QSerialPort::readyRead, [this] {
            if (reading_)
                readDevice(port_, readSize_, reading_, onBytes);
        });
        QObject::connect(
            &port_, &QSerialPort::errorOccurred, [this](QSerialPort::SerialPortError e) {
                // An unplugged device gives a resource error; the far end of a pseudo-terminal
                // pair that closed gives read errors, again and again until closed.
                const bool gone = e == QSerialPort::ResourceError || e == QSerialPort::ReadError ||
                                  e == QSerialPort::WriteError;
                if (gone && port_.isOpen()) {
                    printNotice(QStringLiteral("%1: serial port %2 went away (%3); trying again "
                                               "every second")
                                    .arg(portName_, spec_.device, port_.errorString()));
                    reported_ = true;
                    port_.close();
                    if (onGone)
                        onGone();
                    retry_.start();
                }
            });
    }

    ~SerialLink() override { port_.disconnect(); }

    bool open(QString *) override
    {
        port_.setPortName(spec_.device);
        port_.setReadBufferSize(64 * 1024);
        tryOpen();
        return true;
    }

    QString describe() const override
    {
        return QStringLiteral("serial port %1, %2 bit/s").arg(spec_.device).arg(spec_.speed);
    }

    bool connected() const override { return port_.isOpen(); }

    void send(const QByteArray &bytes) override
    {
        if (!port_.isOpen())
            return;
        if (!fitsUnderLimit(static_cast<std::size_t>(port_.bytesToWrite()),
                            static_cast<std::size_t>(bytes.size()), OutQueue::DefaultLimit)) {
            countLoss(static_cast<std::size_t>(bytes.size()));
            return;
        }
        port_.write(bytes);
    }

    void setReading(bool on) override
    {
        reading_ = on;
        if (on && port_.isOpen())
            readDevice(port_, readSize_, reading_, onBytes);
    }

    std::size_t waiting() const override
    {
        return port_.isOpen() ? static_cast<std::size_t>(port_.bytesToWrite()) : 0;
    }

    void hangUp() override
    {
        if (!port_.isOpen())
            return;
        // Closing drops DTR, which is how a modem is told to hang up.
        port_.clear();
        port_.close();
        printNotice(QStringLiteral("%1: serial port %2 closed for the hang-up; opening it again "
                                   "in a second")
                        .arg(portName_, spec_.device));
        reported_ = true;
        if (onGone)
            onGone();
        retry_.start();
    }

private:
    void tryOpen()
    {
        if (port_.open(QIODevice::ReadWrite) && port_.setBaudRate(spec_.speed) &&
            port_.setDataBits(QSerialPort::Data8) && port_.setParity(QSerialPort::NoParity) &&
            port_.setStopBits(QSerialPort::OneStop) &&
            port_.setFlowControl(QSerialPort::NoFlowControl)) {
            retry_.stop();
            if (reported_)
                printNotice(QStringLiteral("%1: serial port %2 open").arg(portName_, spec_.device));
            reported_ = false;
            return;
        }
        if (!reported_)
            printNotice(QStringLiteral("%1: cannot open serial port %2 (%3); trying again every "
                                       "second")
                            .arg(portName_, spec_.device, port_.errorString()));
        reported_ = true;
        port_.close();
        retry_.start();
    }

    LinkSpec spec_;
    QString portName_;
    QSerialPort port_;
    QTimer retry_;
    bool reported_ = false;
};

} // namespace

struct PortLinks::Port {
    explicit Port(int index) : rx(index, 0), tx(index, 1) {}

    LinkSpec spec;
    std::unique_ptr<PortLink> link;
    HostQueue queue;
    bool linkReading = true; // as last told to the link
    std::size_t transmittedThisRefresh = 0;
    std::uint64_t droppedNuls = 0;
    TextLoss hostLoss; // host texts dropped at the host queue's hard limit
    TextLoss lineLoss; // texts for the client dropped while its line held 8 MiB

    // The line: its conditions (with the seed in use), each direction, the hang-up at a
    // moment, and what happened on it.
    LineConditions line;
    std::uint64_t seed = 0;
    LineDirection rx;
    LineDirection tx;
    bool hangupAtArmed = false;
    qint64 hangupAt = 0;
    std::uint64_t hangups = 0;
    bool lineUsed = false; // conditions were set at some time: counted at the end
    bool hangingUp = false;

    bool lineActive() const { return hangupAtArmed || !rx.passesThrough() || !tx.passesThrough(); }

    // Counts what the queue dropped, for the next report.
    void takeQueueLosses()
    {
        droppedNuls += queue.takeDroppedNuls();
        const TextLoss lost = queue.takeLoss();
        hostLoss.texts += lost.texts;
        hostLoss.bytes += lost.bytes;
    }
};

namespace
{

qint64 steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A seed for a link that was given none: printed with the link, so a run can be repeated.
std::uint64_t chosenSeed()
{
    std::random_device device;
    return device();
}

QString byteText(unsigned char byte)
{
    QString text = QStringLiteral("0x%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    text[1] = u'x';
    if (byte >= 0x21 && byte <= 0x7E && byte != '\\')
        text += QStringLiteral(" '%1'").arg(QLatin1Char(static_cast<char>(byte)));
    return text;
}

const char *directionName(int direction)
{
    return direction == 0 ? "rx" : "tx";
}

QString countsText(const char *direction, const LineDirection::Counts &c)
{
    return QStringLiteral("%1 %2 bytes in, %3 out, %4 lost, %5 damaged, %6 cut")
        .arg(QLatin1String(direction))
        .arg(c.bytes)
        .arg(c.delivered)
        .arg(c.lost)
        .arg(c.damaged)
        .arg(c.cut);
}

} // namespace

PortLinks::PortLinks(Deliver deliver, QObject *parent)
    : QObject(parent), deliver_(std::move(deliver))
{
    for (int i = 0; i < LinkPortCount; ++i) {
        ports_[i] = std::make_unique<Port>(i);
        Port &p = *ports_[i];
        for (int direction = 0; direction < 2; ++direction) {
            LineDirection::Handlers handlers;
            if (direction == 0) {
                handlers.deliver = [this, i](const QByteArray &piece) {
                    arrived(i, std::string_view(piece.constData(),
                                                static_cast<std::size_t>(piece.size())));
                };
                handlers.end = [this, i] { endOfClient(i); };
            } else {
                handlers.deliver = [this, i](const QByteArray &piece) {
                    Port &port = *ports_[i];
                    if (port.link && port.link->connected())
                        port.link->send(piece);
                };
            }
            handlers.hangup = [this, i, direction] {
                hangUp(
                    i,
                    QStringLiteral("after %1 bytes %2")
                        .arg((direction == 0 ? ports_[i]->line.rx : ports_[i]->line.tx).hangupAfter)
                        .arg(direction == 0 ? QStringLiteral("from the host")
                                            : QStringLiteral("to the host")));
            };
            handlers.fault = [this, i, direction](const LineDirection::Fault &fault) {
                recordLine(i, fault.lost ? QStringLiteral("%1 byte %2 lost: %3")
                                               .arg(QLatin1String(directionName(direction)))
                                               .arg(fault.position)
                                               .arg(byteText(fault.before))
                                         : QStringLiteral("%1 byte %2 damaged: %3 -> %4 (bit %5)")
                                               .arg(QLatin1String(directionName(direction)))
                                               .arg(fault.position)
                                               .arg(byteText(fault.before), byteText(fault.after))
                                               .arg(fault.bit));
            };
            handlers.delayed = [this, i, direction](std::size_t bytes, qint64 ms) {
                recordLine(i, QStringLiteral("%1 %2 bytes delayed %3 ms")
                                  .arg(QLatin1String(directionName(direction)))
                                  .arg(bytes)
                                  .arg(ms));
            };
            (direction == 0 ? p.rx : p.tx).setHandlers(std::move(handlers));
        }
    }
    reportTimer_.setInterval(1000);
    connect(&reportTimer_, &QTimer::timeout, this, &PortLinks::reportCounts);
}

PortLinks::~PortLinks()
{
    reportCounts();
    printLineCounts();
    // The links go before the folder that names them.
    for (auto &port : ports_)
        port->link.reset();
}

bool PortLinks::open(const LinkOptions &options, QString *error)
{
    if (!options.recordDirectory.isEmpty() && !recording_.open(options.recordDirectory, error))
        return false;

    bool anyPty = false;
    for (const LinkSpec &spec : options.links)
        anyPty = anyPty || spec.kind == LinkKind::Pty;
    if (anyPty && !LinkFolder::baseFolder().isEmpty()) {
        QString why;
        if (!folder_.take(&why))
            printNotice(QStringLiteral("no stable link paths: %1").arg(why));
    }

    for (int i = 0; i < LinkPortCount; ++i) {
        Port &port = *ports_[i];
        port.spec = options.links[i];
        port.queue = HostQueue(port.spec.raw);
        switch (port.spec.kind) {
        case LinkKind::None:
            break;
        case LinkKind::Pty:
#ifdef TAVRIK_HAVE_PTY
            port.link = std::make_unique<PtyLink>(port.spec.raw, folder_, portKey(i));
#endif
            break;
        case LinkKind::Serial:
            port.link = std::make_unique<SerialLink>(port.spec.raw, port.spec, portTitle(i));
            break;
        case LinkKind::Tcp:
            port.link = std::make_unique<TcpLink>(port.spec.raw, port.spec);
            break;
        }
        if (port.spec.kind != LinkKind::Pty)
            folder_.removeStale(portKey(i));
        if (!port.link)
            continue;
        port.link->onBytes = [this, i](std::string_view bytes) { bytesArrived(i, bytes); };
        port.link->onGone = [this, i] { clientGone(i); };
        QString why;
        if (!port.link->open(&why)) {
            if (error)
                *error = QStringLiteral("--%1 %2: %3").arg(portKey(i), linkText(port.spec), why);
            return false;
        }
        port.seed = port.spec.line.seed.value_or(chosenSeed());
        if (port.spec.line.any())
            applyLine(i, port.spec.line, true);
        else
            port.line.seed = port.seed;
    }
    reportTimer_.start();
    return true;
}

QString PortLinks::describe(int port) const
{
    if (port < 0 || port >= LinkPortCount || !ports_[port]->link)
        return {};
    const Port &p = *ports_[port];
    QString text = p.link->describe();
    if (p.spec.raw)
        text += QStringLiteral(", raw");
    if (p.line.any())
        text += QStringLiteral(", line ") + lineConditionsText(p.line, p.line.random());
    return text;
}

QStringList PortLinks::startLines() const
{
    QStringList lines;
    for (int port = 0; port < LinkPortCount; ++port) {
        const QString where = describe(port);
        lines.append(portTitle(port) + QStringLiteral(": ") +
                     (where.isEmpty() ? QStringLiteral("no link") : where));
    }
    return lines;
}

LinkFolder *PortLinks::instanceFolder(QString *error)
{
    if (folder_.folder().isEmpty() && !folder_.take(error))
        return nullptr;
    return &folder_;
}

bool PortLinks::clientConnected(int port) const
{
    return port >= 0 && port < LinkPortCount && ports_[port]->link &&
           ports_[port]->link->connected();
}

std::size_t PortLinks::waitingBytes(int port) const
{
    return port >= 0 && port < LinkPortCount ? ports_[port]->queue.pendingBytes() : 0;
}

qint64 PortLinks::lineNow() const
{
    return lineClock_ ? lineClock_() : steadyMilliseconds();
}

bool PortLinks::setLine(int port, const LineConditions &conditions, LineChange how, QString *error)
{
    if (port < 0 || port >= LinkPortCount || !ports_[port]->link) {
        if (error)
            *error = QStringLiteral("%1 has no link: start the program with --%2 LINK")
                         .arg(port >= 0 && port < LinkPortCount ? portKey(port) : QString(),
                              port >= 0 && port < LinkPortCount ? portKey(port) : QString());
        return false;
    }
    applyLine(port, conditions, how == LineChange::Set);
    return true;
}

void PortLinks::applyLine(int port, const LineConditions &given, bool fresh)
{
    Port &p = *ports_[port];
    const LineConditions before = p.line;
    const qint64 now = lineNow();
    // A seed given restarts the draws; the link's own runs on otherwise.
    const bool reseed = fresh ? given.seed.has_value() : given.seed != before.seed;
    if (given.seed)
        p.seed = *given.seed;
    LineConditions conditions = given;
    conditions.seed = p.seed;
    p.line = conditions;
    p.lineUsed = p.lineUsed || conditions.any();
    p.rx.setConditions(conditions.rx, p.seed, fresh, reseed, now);
    p.tx.setConditions(conditions.tx, p.seed, fresh, reseed, now);
    if (fresh || conditions.hangupAtMs != before.hangupAtMs) {
        p.hangupAtArmed = conditions.hangupAtMs >= 0;
        p.hangupAt = now + conditions.hangupAtMs;
    }
    if (p.link)
        p.link->setLowDelay(conditions.any());
    // The seed with the faults it draws, or when it was given.
    const QString text = lineConditionsText(conditions, conditions.random() || given.seed);
    recordLine(port, !conditions.any() ? QStringLiteral("cleared")
                     : fresh           ? QStringLiteral("set: ") + text
                                       : QStringLiteral("changed: ") + text);
    followQueue(port);
}

PortLinks::LineState PortLinks::line(int port) const
{
    LineState state;
    if (port < 0 || port >= LinkPortCount)
        return state;
    const Port &p = *ports_[port];
    state.conditions = p.line;
    state.rx = p.rx.counts();
    state.tx = p.tx.counts();
    state.hangups = p.hangups;
    state.rxHeld = p.rx.heldBytes();
    state.txHeld = p.tx.heldBytes();
    return state;
}

bool PortLinks::hangUp(int port, const QString &cause, QString *error)
{
    if (port < 0 || port >= LinkPortCount || !ports_[port]->link) {
        if (error)
            *error = QStringLiteral("%1 has no link to hang up")
                         .arg(port >= 0 && port < LinkPortCount ? portKey(port) : QString());
        return false;
    }
    Port &p = *ports_[port];
    const std::size_t cut = p.rx.discard() + p.tx.discard();
    ++p.hangups;
    p.lineUsed = true;
    const bool connected = p.link->connected();
    // The unfinished line ends here, as when a client leaves; what the client sent and was
    // not read yet went with the line.
    endOfClient(port);
    if (connected) {
        p.hangingUp = true;
        p.link->hangUp();
        p.hangingUp = false;
    }
    QString text = QStringLiteral("hung up (%1)").arg(cause);
    if (!connected)
        text += QStringLiteral("; no client was connected");
    if (cut > 0)
        text += QStringLiteral("; %1 bytes on the line lost").arg(cut);
    if (p.spec.kind == LinkKind::Pty)
        text += QStringLiteral("; now %1").arg(p.link->describe());
    printNotice(portTitle(port) + QStringLiteral(": line ") + text);
    recordLine(port, text);
    followQueue(port);
    return true;
}

void PortLinks::recordLine(int port, const QString &text)
{
    if (recording_.isOpen())
        recording_.write(port, Recording::Mark::Notice,
                         (QStringLiteral("line ") + text).toUtf8().toStdString());
}

void PortLinks::received(int port, std::string_view text)
{
    recording_.write(port, Recording::Mark::Received, text);
}

void PortLinks::transmitted(int port, std::string_view text)
{
    if (port < 0 || port >= LinkPortCount || text.empty())
        return;
    Port &p = *ports_[port];
    p.transmittedThisRefresh += text.size();
    if (recording_.isOpen())
        forEachLogLine(text, [&](std::string_view line, std::size_t) {
            recording_.write(port, Recording::Mark::Transmitted, line);
        });
    if (!p.link || !p.link->connected())
        return;
    const QByteArray bytes = frameTransmitted(text);
    if (p.tx.passesThrough()) {
        p.link->send(bytes);
        return;
    }
    // What the line holds for the client counts in its out queue's 8 MiB.
    const auto size = static_cast<std::size_t>(bytes.size());
    if (!fitsUnderLimit(p.tx.heldBytes() + p.link->waiting(), size, OutQueue::DefaultLimit)) {
        ++p.lineLoss.texts;
        p.lineLoss.bytes += size;
        return;
    }
    p.tx.push(std::string_view(bytes.constData(), size), lineNow());
}

void PortLinks::pumpLine(int port, qint64 now)
{
    Port &p = *ports_[port];
    if (p.hangupAtArmed && now >= p.hangupAt) {
        p.hangupAtArmed = false;
        hangUp(port, QStringLiteral("at %1 ms").arg(p.line.hangupAtMs));
    }
    p.rx.pump(now);
    p.tx.pump(now);
}

void PortLinks::deliverPending()
{
    // A snapshot fuller than one refresh's deliveries can fill shows the library has more
    // queued: it gets nothing new until that is out.
    backlog_ = false;
    for (auto &port : ports_) {
        backlog_ = backlog_ || snapshotShowsBacklog(port->transmittedThisRefresh);
        port->transmittedThisRefresh = 0;
        port->queue.newRefresh();
    }
    bool anyLine = false;
    for (auto &port : ports_)
        anyLine = anyLine || port->lineActive();
    if (anyLine) {
        const qint64 now = lineNow();
        for (int i = 0; i < LinkPortCount; ++i)
            if (ports_[i]->lineActive())
                pumpLine(i, now);
    }
    for (int i = 0; i < LinkPortCount; ++i)
        deliverWithinBudget(i);
}

void PortLinks::deliverWithinBudget(int port)
{
    Port &p = *ports_[port];
    // Even with nothing to hand on: the queue then decides whether to read again.
    if (!backlog_ && !held_)
        p.queue.deliver([&](const QByteArray &text) {
            recording_.write(
                port, Recording::Mark::Received,
                std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
            deliver_(port, text.constData());
        });
    followQueue(port);
}

void PortLinks::followQueue(int port)
{
    Port &p = *ports_[port];
    // A slow line holds the host's bytes back in the system's buffers, as a real one would.
    const bool lineRoom = p.rx.passesThrough() ||
                          (p.rx.waitingBytes() < LineWaitLimit && p.rx.heldBytes() < LineHeldLimit);
    const bool wanted = p.queue.reading() && lineRoom;
    if (!p.link || wanted == p.linkReading)
        return;
    // Set first: turning reading on reads at once, which may turn it off again.
    p.linkReading = wanted;
    p.link->setReading(wanted);
}

void PortLinks::bytesArrived(int port, std::string_view bytes)
{
    Port &p = *ports_[port];
    // What a client sent before its line hung up went with the line.
    if (p.hangingUp)
        return;
    if (p.rx.passesThrough()) {
        arrived(port, bytes);
        return;
    }
    p.rx.push(bytes, lineNow());
    followQueue(port);
    if (wake_ && !p.rx.empty())
        wake_();
}

std::optional<qint64> PortLinks::lineDueIn() const
{
    std::optional<qint64> due;
    const qint64 now = lineNow();
    for (const auto &p : ports_) {
        if (!p->rx.empty() || !p->tx.empty())
            return 0;
        if (p->hangupAtArmed)
            due = std::min(due.value_or(p->hangupAt - now), std::max<qint64>(0, p->hangupAt - now));
    }
    return due;
}

void PortLinks::arrived(int port, std::string_view bytes)
{
    Port &p = *ports_[port];
    p.queue.arrived(bytes);
    p.takeQueueLosses();
    // At once, while this refresh's budget lasts: the answer then comes with the next
    // snapshot.
    deliverWithinBudget(port);
}

void PortLinks::clientGone(int port)
{
    Port &p = *ports_[port];
    // Nothing kept for a later client.
    p.tx.discard();
    if (p.hangingUp)
        return;
    // The client's unfinished line ends once its last bytes are past the line.
    if (p.rx.passesThrough())
        endOfClient(port);
    else
        p.rx.pushEnd(lineNow());
}

void PortLinks::endOfClient(int port)
{
    Port &p = *ports_[port];
    p.queue.clientGone();
    p.takeQueueLosses();
    followQueue(port);
}

void PortLinks::reportCounts()
{
    recording_.checkFiles();
    for (int i = 0; i < LinkPortCount; ++i) {
        Port &p = *ports_[i];
        if (p.droppedNuls > 0) {
            const QString text =
                QStringLiteral("%1: %2 NUL byte(s) from the host dropped (a text cannot hold them)")
                    .arg(portTitle(i))
                    .arg(p.droppedNuls);
            printNotice(text);
            recording_.write(i, Recording::Mark::Notice, text.toLatin1().toStdString());
            p.droppedNuls = 0;
        }
        if (p.hostLoss.texts > 0) {
            const QString text =
                QStringLiteral("%1: %2 line(s), %3 bytes, from the host dropped: %4 were "
                               "waiting for the terminal")
                    .arg(portTitle(i))
                    .arg(p.hostLoss.texts)
                    .arg(p.hostLoss.bytes)
                    .arg(byteSizeText(p.queue.hardLimit()));
            printNotice(text);
            recording_.write(i, Recording::Mark::Notice, text.toLatin1().toStdString());
            p.hostLoss = {};
        }
        if (!p.link)
            continue;
        TextLoss loss = p.link->takeLoss();
        loss.texts += p.lineLoss.texts;
        loss.bytes += p.lineLoss.bytes;
        p.lineLoss = {};
        if (loss.texts == 0)
            continue;
        const QString text = QStringLiteral("%1: %2 text(s), %3 bytes, not sent to the client: "
                                            "more than 8 MiB were waiting for it")
                                 .arg(portTitle(i))
                                 .arg(loss.texts)
                                 .arg(loss.bytes);
        printNotice(text);
        recording_.write(i, Recording::Mark::Notice, text.toLatin1().toStdString());
    }
}

void PortLinks::printLineCounts()
{
    for (int i = 0; i < LinkPortCount; ++i) {
        const Port &p = *ports_[i];
        if (!p.lineUsed)
            continue;
        const QString text =
            QStringLiteral("line counts: %1; %2; %3 hang-up(s)")
                .arg(countsText("rx", p.rx.counts()), countsText("tx", p.tx.counts()))
                .arg(p.hangups);
        printNotice(portTitle(i) + QStringLiteral(" ") + text);
        recordLine(i, text.mid(5));
    }
}
