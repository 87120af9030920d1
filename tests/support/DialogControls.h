// Driving the open configuration dialog in tests: its controls by the name
// after the panel prefix ("TMO_VALUE" of "ASRLCONF_TMO_VALUE"), a click on one
// of its buttons, and running what the event loop already holds.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QPushButton>
#include <QTest>

#include "PanelControls.h"

namespace parlanto::test {

// The control `name` of `dialog`, or null (also when there is no dialog).
template <class W>
W *dialogControl(QDialog *dialog, const char *name) {
    return panelControl<W>(dialog, name);
}

// Clicks the button `name` of `dialog`; false when there is no such button.
inline bool clickDialogButton(QDialog *dialog, const char *name) {
    QPushButton *button = dialogControl<QPushButton>(dialog, name);
    if (!button)
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

// Delivers every event and queued call already posted, and those they post in
// turn, so a test can show that nothing more happens without a fixed wait.
inline void flushPostedEvents() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace parlanto::test
