#include "portlinks.h"

#include "inputfile.h"
#include "linkframing.h"
#include "loglines.h"
#include "socketstate.h"

#include <QHostAddress>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <deque>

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

    bool open(QString *error) override
    {
        if (!pty_.open(error))
            return false;
        linkPath_ = folder_.link(name_, pty_.slavePath());
        QObject::connect(&pty_, &PseudoTerminal::readable, [this] { readAll(); });
        QObject::connect(&pty_, &PseudoTerminal::writable, [this] { writeQueued(); });
        QObject::connect(&pty_, &PseudoTerminal::clientsChanged, [this] {
            if (pty_.clientPresent())
                return;
            // What the client wrote before it left counts, paused or not (the system holds
            // a few KiB at most); its unfinished line then ends with it.
            readAll(Drain::Everything);
            // Nothing kept for a later client: neither what we queued nor what the system
            // holds for it.
            out_.clear();
            pty_.setWriteWanted(false);
            pty_.reset();
            if (onGone)
                onGone();
        });
        return true;
    }

    QString describe() const override
    {
        return linkPath_.isEmpty()
                   ? pty_.slavePath()
                   : QStringLiteral("%1 (linked as %2)").arg(pty_.slavePath(), linkPath_);
    }

    bool connected() const override { return pty_.clientPresent(); }

    void send(const QByteArray &bytes) override
    {
        if (!out_.empty()) {
            if (!out_.push(bytes))
                countLoss(static_cast<std::size_t>(bytes.size()));
            return;
        }
        const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const std::size_t written = pty_.write(view);
        if (written < view.size()) {
            out_.push(bytes.mid(static_cast<qsizetype>(written)));
            pty_.setWriteWanted(true);
        }
    }

    void setReading(bool on) override
    {
        reading_ = on;
        pty_.setReadEnabled(on);
        if (on)
            readAll();
    }

private:
    enum class Drain { WhileReading, Everything };
    void readAll(Drain drain = Drain::WhileReading)
    {
        std::string buffer(readSize_, '\0');
        while (reading_ || drain == Drain::Everything) {
            const std::size_t n = pty_.read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            onBytes(std::string_view(buffer.data(), n));
        }
    }

    void writeQueued()
    {
        while (!out_.empty()) {
            const std::string_view front = out_.front();
            const std::size_t written = pty_.write(front);
            out_.pop(written);
            if (written < front.size())
                return;
        }
        pty_.setWriteWanted(false);
    }

    LinkFolder &folder_;
    QString name_;
    PseudoTerminal pty_;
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
    LinkSpec spec;
    std::unique_ptr<PortLink> link;
    HostQueue queue;
    bool linkReading = true; // as last told to the link
    std::size_t transmittedThisRefresh = 0;
    std::uint64_t droppedNuls = 0;
    TextLoss hostLoss; // host texts dropped at the host queue's hard limit

    // Counts what the queue dropped, for the next report.
    void takeQueueLosses()
    {
        droppedNuls += queue.takeDroppedNuls();
        const TextLoss lost = queue.takeLoss();
        hostLoss.texts += lost.texts;
        hostLoss.bytes += lost.bytes;
    }
};

PortLinks::PortLinks(Deliver deliver, QObject *parent)
    : QObject(parent), deliver_(std::move(deliver))
{
    for (auto &port : ports_)
        port = std::make_unique<Port>();
    reportTimer_.setInterval(1000);
    connect(&reportTimer_, &QTimer::timeout, this, &PortLinks::reportCounts);
}

PortLinks::~PortLinks()
{
    reportCounts();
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
    }
    reportTimer_.start();
    return true;
}

QString PortLinks::describe(int port) const
{
    if (port < 0 || port >= LinkPortCount || !ports_[port]->link)
        return {};
    const Port &p = *ports_[port];
    return p.spec.raw ? p.link->describe() + QStringLiteral(", raw") : p.link->describe();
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
    if (p.link && p.link->connected())
        p.link->send(frameTransmitted(text));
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
    for (int i = 0; i < LinkPortCount; ++i)
        deliverWithinBudget(i);
}

void PortLinks::deliverWithinBudget(int port)
{
    Port &p = *ports_[port];
    // Even with nothing to hand on: the queue then decides whether to read again.
    if (!backlog_)
        p.queue.deliver([&](const QByteArray &text) {
            recording_.write(port, Recording::Mark::Received,
                             std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
            deliver_(port, text.constData());
        });
    followQueue(port);
}

void PortLinks::followQueue(int port)
{
    Port &p = *ports_[port];
    const bool wanted = p.queue.reading();
    if (!p.link || wanted == p.linkReading)
        return;
    // Set first: turning reading on reads at once, which may turn it off again.
    p.linkReading = wanted;
    p.link->setReading(wanted);
}

void PortLinks::bytesArrived(int port, std::string_view bytes)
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
        const TextLoss loss = p.link->takeLoss();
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
