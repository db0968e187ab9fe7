#include "focusbeforekeys.h"

#include <QCoreApplication>
#include <cstdint>
#include <qpa/qwindowsysteminterface.h>

namespace
{
// The X protocol's event code of a key press, in the low 7 bits of an event's first byte (the
// high bit marks an event sent by a client).
constexpr std::uint8_t XKeyPress = 2;
} // namespace

FocusBeforeKeys::FocusBeforeKeys()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installNativeEventFilter(this);
}

bool FocusBeforeKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto responseType = *static_cast<const std::uint8_t *>(message);
    if ((responseType & 0x7f) == XKeyPress && QWindowSystemInterface::windowSystemEventsQueued())
        // Activation, focus and geometry changes only: queued mouse and key events keep their
        // turn after this key, as Qt would deliver them anyway.
        QWindowSystemInterface::flushWindowSystemEvents(QEventLoop::ExcludeUserInputEvents);
    return false;
}
