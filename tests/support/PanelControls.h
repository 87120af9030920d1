// Finding a control of an open panel by its control name: the widget's
// objectName is the panel's name, an underscore and the control's name
// (USBCONF_TMO_VALUE).
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLatin1String>
#include <QString>

namespace parlanto::test {

// The control, or null when there is no panel or no such control.
template <class W>
W *panelControl(QDialog *panel, const char *name) {
    return panel ? panel->findChild<W *>(
                       QStringLiteral("%1_%2").arg(panel->objectName(), QLatin1String(name)))
                 : nullptr;
}

// The visible top-level panel of that name (FINDINSTR), as a user finds a
// window; null when none shows.
inline QDialog *visiblePanel(const char *name) {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return qobject_cast<QDialog *>(w);
    }
    return nullptr;
}

}  // namespace parlanto::test
