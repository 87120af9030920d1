// The whole program started for a test as a user starts it: a throw-away
// user with no preferences yet, the strict recorder of message boxes and file
// dialogs, and the App; ended the way Exit ends it.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QTest>
#include <memory>

#include "App.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "TemporaryProfile.h"
#include "ui_MAIN.h"

namespace parlanto::test {

class RunningProgram {
    TemporaryProfile m_profile;  // in place before the program reads its preferences

public:
    RecordingUiServices ui;

    RunningProgram() : m_app(std::make_unique<App>(ui)) {
        m_startStatus = m_app->startUp(QStringLiteral("parlanto"));
    }
    ~RunningProgram() { stop(); }

    bool started() const { return m_startStatus == 0; }
    App &app() { return *m_app; }
    Ui::MAIN &menus() { return m_app->mainWindow()->ui(); }

    // Instrument > Connect: the Find Instrument dialog once it is the active
    // window, or null.
    QDialog *openFindInstrument() {
        menus().MENUMAIN_INSTR_CONNECT->trigger();
        QDialog *dialog = visiblePanel("FINDINSTR");
        return dialog && QTest::qWaitForWindowActive(dialog) ? dialog : nullptr;
    }

    // Exit and shutdown, and the windows deleted. True when every box and
    // dialog the test declared was shown.
    bool stop() {
        if (m_app)
            m_app->cb_menu_exit();
        return shutDown();
    }
    // The rest of the way out after a test chose Exit itself.
    bool shutDown() {
        if (m_app) {
            m_app->shutDown();
            m_app.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return ui.verifyAllShown();
    }

    // The throw-away user's folder, with its hives.
    const TemporaryProfile &profile() const { return m_profile; }

private:
    std::unique_ptr<App> m_app;
    int m_startStatus = -1;
};

}  // namespace parlanto::test
