// Keys typed at random moments, as a keyboard would: a thread of its own posts a key press
// and release to the window every 40 to 160 ms, and notes the moment just before posting.
#ifndef KEYPOSTER_H
#define KEYPOSTER_H

#include <QCoreApplication>
#include <QInputDevice>
#include <QKeyEvent>
#include <QPointer>
#include <QWindow>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace bench
{

class KeyPoster
{
public:
    // Asks for the next key (its Qt key and text) and notes the moment; a key of 0 skips this
    // moment, an empty text stops.
    static constexpr int Skip = 0;
    using NextKey = std::function<std::pair<int, QString>()>;

    KeyPoster(QWindow *window, NextKey next) : m_window(window), m_next(std::move(next)) {}
    ~KeyPoster() { stop(); }

    void start()
    {
        // A key event asks for the keyboard device, made on first use: it must be made here,
        // in the thread the application lives in.
        QInputDevice::primaryKeyboard();
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> pause(40, 160);
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            if (m_stop)
                break;
            const auto [key, text] = m_next();
            if (text.isEmpty())
                break;
            if (key == Skip)
                continue;
            // postEvent is safe from any thread; the window routes the key as the window
            // system's would, to the focus widget or the form.
            QCoreApplication::postEvent(m_window,
                                        new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
            QCoreApplication::postEvent(
                m_window, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
        }
    }

    QWindow *m_window;
    NextKey m_next;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace bench

#endif // KEYPOSTER_H
