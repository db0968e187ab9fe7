// The recording of every port's traffic (--record DIR): DIR/com1.log, DIR/com2.log and
// DIR/int.log, appended to, one line per message:
//
//   2026-12-15T13:46:21.123+01:00 > OUT 2 ON
//   2026-12-15T13:46:21.125+01:00 < OK
//
// local time with milliseconds and UTC offset, a mark (">" received by the terminal, "<"
// transmitted by it, "!" a notice of the link such as lost bytes), a blank, and the text in
// UTF-8 (from code page 1250), control bytes, the backslash and the five bytes code page 1250
// leaves undefined (0x81 0x83 0x88 0x90 0x98) written as \xNN so that each message stays one
// line and reads back unambiguously. Every line is flushed as written.
//
// The files are opened without following a symbolic link and only when they are regular
// files; a folder other users may write to is refused unless it is sticky.
#ifndef RECORDING_H
#define RECORDING_H

#include "options.h"

#include <QFile>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <string_view>

class Recording
{
public:
    enum class Mark : char { Received = '>', Transmitted = '<', Notice = '!' };

    // Creates the folder if missing and opens the three files for appending. False with
    // *error set (one line) when it cannot, or when the folder or a file is refused.
    bool open(const QString &directory, QString *error);
    bool isOpen() const { return open_; }

    // One message. A write error (a full disk) is reported once on stderr, by program;
    // recording then stops and the program goes on.
    void write(int port, Mark mark, std::string_view text);
    // Stops the recording, with one notice on stderr, once one of its files (or the folder)
    // was removed while the program runs: called once a second.
    void checkFiles();

    // Where the time stamps come from, in milliseconds since the epoch: the program's own
    // clock when it runs in virtual time; empty (the default) is the system clock.
    void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

    // The time stamp of a line written now, or at a moment (milliseconds since the epoch).
    static QByteArray timeStamp();
    static QByteArray timeStamp(qint64 unixMilliseconds);

private:
    std::function<qint64()> clock_;
    std::array<std::unique_ptr<QFile>, LinkPortCount> files_;
    std::array<QString, LinkPortCount> paths_;
    bool open_ = false;
    bool failed_ = false;
};

#endif // RECORDING_H
