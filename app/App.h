// The program's context: everything Parlanto keeps for one run, start-up in
// its fixed order, the main window's callbacks, and the shutdown that stores
// the preferences. No globals: a test can build and destroy it repeatedly.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "CommandHistory.h"
#include "ConnectionSettings.h"
#include "Preferences.h"
#include "SessionLifecycle.h"
#include "Transcript.h"
#include "UiServices.h"
#include "VisaLibrary.h"
#include "WindowGeometry.h"

class QAction;

namespace parlanto {

class ConfigDialog;
class ExitSignals;
class MainWindow;

class App : public QObject {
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
    // Title, menu dimming and command controls from SessionState. Returns 0.
    int update_main_window();
    // Panel events of MAIN: close leads to Exit, a size change to the layout.
    int cb_Panel(int event);

    // Menu callbacks of MENUMAIN; `item` is the triggered action.
    void cb_menu_file(QAction *item);
    void cb_menu_instr(QAction *item);
    void cb_menu_view(QAction *item);
    void cb_menu_4882(QAction *item);
    void cb_menu_RENCtrl(QAction *item);
    void cb_menu_help(QAction *item);
    // File > Exit, the close box, the end of the desktop session and the
    // termination signals: disconnect, capture the geometry, end the loop.
    void cb_menu_exit();

    // Closes the open instrument session (Go To Local first when configured).
    void disconnect_session();
    // Appends a transcript entry; 0, or a negative status when it was dropped.
    int append_log_entry(EntryKind kind, const char *text);
    // Opens the Find Instrument dialog.
    void show_find_instr_popup();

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
    void createSessionParts();
    void connectMenu();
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
    std::unique_ptr<ExitSignals> m_exitSignals;
    bool m_started = false;
    bool m_running = false;
    bool m_quitRequested = false;
};

}  // namespace parlanto
