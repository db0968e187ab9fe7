// A fresh front panel over the stand-in library, with its timer stopped so that a test
// drives the ticks itself and a clock it sets.
#ifndef PANELFIXTURE_H
#define PANELFIXTURE_H

#include "emul1.h"
#include "standin.h"
#include "ui_emul1.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <memory>

struct Panel {
    std::uint32_t ticks = 0;
    std::unique_ptr<TForm1> form;

    Panel()
    {
        form = std::make_unique<TForm1>();
        form->timer().stop();
        form->setBlinkClock([this] { return ticks; });
    }
    Ui::TForm1 &ui() const { return form->form(); }
    void tick() { form->Timer1Timer(); }
    QString line(int i) const { return ui().disp->document()->findBlockByNumber(i).text(); }
    // Shown and active, so that keys take Qt's real route through the window.
    bool showActive()
    {
        form->show();
        form->activateWindow();
        return QTest::qWaitForWindowActive(form.get());
    }
};

// A fresh panel over a reset stand-in, shown and active, with the start-up calls forgotten;
// null if the window could not be made active.
inline std::unique_ptr<Panel> shownPanel()
{
    standin::reset();
    auto panel = std::make_unique<Panel>();
    if (!panel->showActive())
        return nullptr;
    standin::clearCalls();
    return panel;
}

// Whether keys go to the terminal: no control of the window holds the focus.
inline bool keyboardWithTerminal(const Panel &panel)
{
    return QApplication::focusWidget() == nullptr ||
           QApplication::focusWidget() == panel.form.get();
}

// The key codes that reached the library, in order.
inline QList<int> sentKeys()
{
    QList<int> codes;
    for (const standin::Call &call : standin::calls(standin::Call::Key))
        for (unsigned char c : call.text)
            codes << c;
    return codes;
}

#endif // PANELFIXTURE_H
