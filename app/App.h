// The program's context and composition root: everything Parlanto keeps for
// one run, start-up in its fixed order, the wiring of the menu items and
// buttons to the features that handle them, Exit, and the shutdown that
// stores the preferences. No globals: a test can build and destroy it
// repeatedly.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "CommandHistory.h"
#include "ConnectionSettings.h"
#include "Preferences.h"
#include "SearchHistory.h"
#include "SessionLifecycle.h"
#include "Transcript.h"
#include "UiServices.h"
#include "VisaLibrary.h"
#include "WindowGeometry.h"

namespace parlanto {

class CommandTerminal;
class ConfigDialog;
class DeviceControl;
class ExitSignals;
class FindInstrPopup;
class HelpMenu;
class MainWindow;
class SetupFileCommands;

class App : public QObject, private ConnectDialogs {
    Q_OBJECT
public:
    // Binds the VISA library from the environment and the default search order.
    explicit App(UiServices &ui, QObject *parent = nullptr);
    // Binds only these VISA library candidates.
    App(UiServices &ui, std::vector<std::string> visaCandidates, QObject *parent = nullptr);
    ~App() override;

    // Start-up, event loop and shutdown; returns the exit status (0, or -1
    // when start-up fails). A QApplication must exist.
    int run(const QString &programName);
    // Start-up up to showing the main window. Returns 0, or -1 when no VISA
    // library is usable (after telling the user; nothing shown, nothing stored).
    int startUp(const QString &programName);
    // After the event loop: disconnects, discards the window, stores the
    // preferences. Only after a successful startUp().
    void shutDown();

    // Opens the default resource manager session into *rm; 0, or -1 after
    // beeping and showing the message.
    int check_visa_library(ViSession *rm);
    // Prepares the main window once; returns the status of the first failing
    // step (the Qt steps cannot fail, so 0).
    int setup_main_panel();
    // Panel events of MAIN: close leads to Exit, a size change to the layout.
    int cb_Panel(int event);
    // File > Exit, the close box, the end of the desktop session and the
    // termination signals: disconnect, capture the geometry, end the loop.
    void cb_menu_exit();

    // True once Exit has asked the event loop to end.
    bool quitRequested() const { return m_quitRequested; }

    UiServices &ui() { return m_ui; }
    VisaLibrary &visa() { return m_visa; }
    ViSession defaultRM() const { return m_defaultRM; }
    MainWindow *mainWindow() const { return m_window.get(); }
    // Valid between startUp() and shutDown().
    Transcript *transcript() const { return m_transcript.get(); }
    ConfigDialog *configDialog() const { return m_configDialog.get(); }
    SessionLifecycle *sessionLifecycle() const { return m_session.get(); }
    DeviceControl *deviceControl() const { return m_deviceControl.get(); }
    CommandTerminal *commandTerminal() const { return m_terminal.get(); }
    SetupFileCommands *setupFileCommands() const { return m_setupFiles.get(); }
    HelpMenu *helpMenu() const { return m_help.get(); }
    FindInstrPopup *findInstrPopup() const { return m_findInstr.get(); }
    ConnectionSettings &connectionSettings() { return m_settings; }
    SessionState &sessionState() { return m_state; }
    WindowGeometry &windowGeometry() { return m_geometry; }
    CommandHistory &commandHistory() { return m_commands; }
    SearchHistory &searchHistory() { return m_searches; }
    const QString &setupFolder() const { return m_setupFolder; }
    const QString &logFolder() const { return m_logFolder; }
    const QString &helpFile() const { return m_helpFile; }
    const QString &licenseFile() const { return m_licenseFile; }

    // Where icons, help pages and the licence live: next to the executable in
    // a build tree, <prefix>/share/parlanto in an installed tree.
    static QString dataFolder();

public slots:
    // The desktop session is ending (log-out, shut-down; commitDataRequest):
    // the same Exit as a close of the main window. Connected from start-up
    // until the window is discarded.
    void endOfSession();

private:
    void deriveFolders();
    // The features, each with its own callbacks, and the wiring of the
    // window's menu items and buttons to them.
    void createFeatures();
    void connectControls();
    // The dialogs the session opens when connecting.
    int show_config_dialog(uint16_t type, std::function<int(int)> completion) override;
    void show_find_instr_popup() override;
    void installEndOfSession();
    void removeEndOfSession();

    UiServices &m_ui;
    VisaLibrary m_visa;
    ViSession m_defaultRM = VI_NULL;
    ConnectionSettings m_settings;
    SessionState m_state;
    WindowGeometry m_geometry;
    CommandHistory m_commands;
    SearchHistory m_searches;
    QString m_setupFolder;
    QString m_logFolder;
    QString m_helpFile;
    QString m_licenseFile;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<Transcript> m_transcript;
    std::unique_ptr<ConfigDialog> m_configDialog;
    std::unique_ptr<SessionLifecycle> m_session;
    std::unique_ptr<DeviceControl> m_deviceControl;
    std::unique_ptr<CommandTerminal> m_terminal;
    std::unique_ptr<SetupFileCommands> m_setupFiles;
    std::unique_ptr<HelpMenu> m_help;
    std::unique_ptr<FindInstrPopup> m_findInstr;
    std::unique_ptr<ExitSignals> m_exitSignals;
    bool m_started = false;
    bool m_running = false;
    bool m_quitRequested = false;
};

}  // namespace parlanto
