// What the window tests on a real X server share: the lamp colours, xdotool for real X
// events, and a log's lines as text.
#ifndef X11WINDOW_H
#define X11WINDOW_H

#include "transmitlog.h"

#include <QColor>
#include <QProcess>
#include <QStringList>
#include <QTest>

inline const QColor Green(0, 255, 0);
inline const QColor Red(255, 0, 0);

// Runs xdotool; positions are inside the window's client area, at 253, 21 on a bare X server.
inline void xdotool(const QStringList &args)
{
    QProcess process;
    process.start("xdotool", args);
    QVERIFY2(process.waitForFinished(10000) && process.exitCode() == 0,
             qPrintable("xdotool " + args.join(' ') + ": " + process.readAllStandardError()));
}

inline QStringList lines(const TransmitLog &log)
{
    QStringList out;
    for (qsizetype i = 0; i < log.store().lineCount(); ++i)
        out << QString::fromLatin1(log.store().line(i));
    return out;
}

#endif // X11WINDOW_H
