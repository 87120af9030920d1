// Typing as a user types: each key goes where a keyboard's keys go, to the
// open menu, else to the active window's focus widget (or the window).
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>

namespace parlanto::test {

inline void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget *target = QApplication::activePopupWidget();
    if (!target) {
        QWidget *window = QApplication::activeWindow();
        QVERIFY2(window, "no window takes the key");
        target = window->focusWidget() ? window->focusWidget() : window;
    }
    QTest::keyClick(target, key, modifiers);
}

}  // namespace parlanto::test
