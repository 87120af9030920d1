/*
 * Owns the state of one run, builds the features around it and drives start-up, event loop and
 * shutdown. run() calls startUp(), which opens the resource manager, creates the window and the
 * features, then loads the preferences and prepares the window with them. Menu items and buttons
 * go straight to a feature's callback, while File > Exit, the close box, log-out and the
 * termination signals meet in cb_menu_exit(). That captures the geometry and ends the loop, after
 * which shutDown() takes everything apart and saves.
 */
#include "App.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <cstdio>
#include <cstring>

#include "CommandTerminal.h"
#include "ConfigDialog.h"
#include "DeviceControl.h"
#include "ExitSignals.h"
#include "FindInstrPopup.h"
#include "HelpMenu.h"
#include "HelpTopics.h"
#include "MainWindow.h"
#include "ProductInfo.h"
#include "ResponseBuffer.h"
#include "SetupFileCommands.h"
#include "ui_MAIN.h"

namespace parlanto {

namespace {

const char kNoVisaText[] =
    "No NI-VISA library detected on your system!\n"
    "You have to install a NI-VISA library to run this program.\n"
    "See Online Help for details.";

}  // namespace

App::App(UiServices &ui, QObject *parent) : QObject(parent), m_ui(ui) {}

App::App(UiServices &ui, std::vector<std::string> visaCandidates, QObject *parent)
    : QObject(parent), m_ui(ui), m_visa(std::move(visaCandidates)) {}

App::~App() {
    // Covers an App destroyed without shutDown(): the preferences are then not stored, but the
    // previous signal handlers still come back.
    removeEndOfSession();
    m_exitSignals.reset();
}

// Needs m_window, whose widgets are handed out here. Each feature is made after those it is given:
// the transcript before the session, the session and the dialog before the setup files. A new
// feature needs its place in shutDown() as well.
void App::createFeatures() {
    Ui::MAIN &ui = m_window->ui();
    m_transcript = std::make_unique<Transcript>(ui.MAIN_LOG, ui.MAIN_COMMAND);
    m_configDialog = std::make_unique<ConfigDialog>(m_settings, m_state, m_window.get());
    const SessionContext session{m_visa, m_defaultRM,   m_state,   m_settings,
                                 m_ui,   *m_transcript, *m_window, *this};
    m_session = std::make_unique<SessionLifecycle>(session);
    m_deviceControl = std::make_unique<DeviceControl>(session);
    m_terminal = std::make_unique<CommandTerminal>(
        TerminalContext{m_visa, m_state, m_settings, m_ui, *m_transcript, m_commands,
                        ui.MAIN_COMMAND, ui.MAIN_BYTES, m_logFolder});
    m_setupFiles = std::make_unique<SetupFileCommands>(
        SetupContext{m_defaultRM, m_state, m_settings, *m_session, *m_configDialog, m_ui, *this,
                     m_searches, m_setupFolder});
    // The dialog and the setup commands need each other. The commands get the dialog when they are
    // made, and the dialog reaches them through hooks that look up m_setupFiles only when called.
    m_configDialog->setLoadSetupHook([this] { return m_setupFiles->load_setup_into_dialog(); });
    m_configDialog->setSaveSetupHook([this] { return m_setupFiles->save_setup_from_dialog(); });
    // Only the LAN dialog has a Help button.
    m_configDialog->setHelpHook([this](uint16_t) {
        m_ui.showHelp(m_helpFile, HelpCommand::Context, int(HelpTopic::LanInstruments));
    });
    m_help = std::make_unique<HelpMenu>(
        HelpContext{m_ui, m_visa, m_helpFile, m_licenseFile, m_window.get()});
    // OK stores the pattern and the chosen resource, then connects.
    auto chosen = [this](const char *pattern, const char *resource) {
        // snprintf cuts text that is too long for the field and still ends it with a zero byte;
        // the connection below uses the stored copy.
        std::snprintf(m_state.pattern, sizeof m_state.pattern, "%s", pattern);
        std::snprintf(m_state.resource, sizeof m_state.resource, "%s", resource);
        m_session->connect_to_resource(m_state.resource);
    };
    m_findInstr = std::make_unique<FindInstrPopup>(
        FindInstrPopupContext{m_visa,
                              m_ui,
                              m_searches,
                              dataFolder(),
                              m_helpFile,
                              QString::fromLatin1(product::kErrorTitle),
                              m_window.get(),
                              chosen,
                              {}});
}

int App::show_config_dialog(uint16_t type, std::function<int(int)> completion) {
    return m_configDialog->show_config_dialog(type, std::move(completion));
}

void App::show_find_instr_popup() {
    if (m_findInstr)
        m_findInstr->show_find_instr_popup();
}

QString App::dataFolder() {
    // Installed: the data folder as the installation placed it; in the build
    // tree: beside the program.
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString installed =
        programDir.absoluteFilePath(QStringLiteral(PARLANTO_DATA_FROM_BINDIR));
    // Both tests must hold, so a build folder that merely shares the installed folder's name still
    // counts as a build tree. With a relative path of ../share/parlanto, a program in /usr/bin
    // gives /usr/bin/../share/parlanto, which cleanPath shortens to /usr/share/parlanto.
    if (programDir.dirName() == QLatin1String(PARLANTO_INSTALL_BINDIR_NAME) &&
        QFileInfo(installed).isDir())
        return QDir::cleanPath(installed);
    return programDir.absolutePath();
}

int App::run(const QString &programName) {
    const int status = startUp(programName);
    if (status < 0)
        return status;
    // Tells cb_menu_exit() that there is a loop to end. An exit asked for during start-up finds
    // this false and sets only m_quitRequested; the test below then skips exec(), which would
    // otherwise wait for a request that has already passed.
    m_running = true;
    // Ends only through cb_menu_exit (or a nested loop's exit taking this one along).
    if (!m_quitRequested)
        QApplication::exec();
    m_running = false;
    shutDown();
    return 0;
}

int App::check_visa_library(ViSession *rm) {
    if (m_visa.viOpenDefaultRM(rm) == VI_SUCCESS)
        return 0;
    m_ui.beep();
    m_ui.messageBox(QString::fromLatin1(product::kErrorTitle), QString::fromLatin1(kNoVisaText));
    return -1;
}

void App::deriveFolders() {
    const QString programDir = QCoreApplication::applicationDirPath();
    // Qt names a documents folder even when there is none; one that does not
    // exist counts as unreadable, and nothing is created here.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty() || !QFileInfo(documents).isDir()) {
        m_setupFolder = programDir;
        m_logFolder = programDir;
    } else {
        const QDir docs(documents);
        m_setupFolder = docs.filePath(QStringLiteral("Ostvale/Instrument Parlanto"));
        m_logFolder = docs.filePath(QStringLiteral("Ostvale/Instrument Parlanto/Logs"));
    }
    m_helpFile = help_file_path(dataFolder());
    m_licenseFile = license_file_path(dataFolder());
}

int App::startUp(const QString &programName) {
    // A Qt application has one task-bar entry per top-level window: the main
    // window's, so nothing is needed for the toolkit's own button.
    if (check_visa_library(&m_defaultRM) < 0)
        return -1;
    // Hooked before anything is written, so that a signal arriving during
    // start-up still ends the run through Exit once the loop runs.
    installEndOfSession();

    deriveFolders();

    m_window = std::make_unique<MainWindow>(m_state);
    m_window->setPanelCallback([this](int event) { cb_Panel(event); });
    createFeatures();
    connectControls();

    // Fills the members in place, after the features were given some of them. It has to precede
    // setup_main_panel(), which applies the geometry and lists the command history.
    load_preferences(m_geometry, m_commands, m_searches, m_settings);
    write_standard_data_to_registry(programName);
    setup_main_panel();
    m_window->show();
    // Set last, so shutDown() acts only on a complete start-up and never saves preferences that
    // were not loaded.
    m_started = true;
    return 0;
}

void App::shutDown() {
    if (!m_started)
        return;
    m_started = false;
    // cb_menu_exit() disconnects by itself; this catches a loop that ended another way. It must
    // happen while m_session and the window still exist.
    if (m_state.online == 1)
        m_session->disconnect_session();
    m_commands.attach(nullptr);
    // Exact reverse of the creation order, so that nothing a feature was built from disappears
    // before it.
    m_findInstr.reset();
    m_help.reset();
    m_setupFiles.reset();
    m_terminal.reset();
    m_deviceControl.reset();
    m_session.reset();
    m_configDialog.reset();
    m_transcript.reset();
    m_window.reset();
    removeEndOfSession();
    // The window is gone by now: m_geometry holds what cb_menu_exit() captured, or the loaded
    // values if it never ran.
    save_preferences(m_geometry, m_commands, m_searches, m_settings);
    // Only now may a signal end the process the ordinary way again.
    m_exitSignals.reset();
}

int App::setup_main_panel() {
    Ui::MAIN &ui = m_window->ui();
    // Courier New where it is installed, else the desktop's fixed-pitch font.
    QFont fixed(QStringLiteral("Courier New"));
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setFixedPitch(true);
    // QFontInfo describes the font actually matched, not the one asked for, so a proportional
    // substitute for a missing Courier New is noticed here.
    if (!QFontInfo(fixed).fixedPitch())
        fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui.MAIN_LOG->setFont(fixed);
    ui.MAIN_COMMAND->setFont(fixed);

    // Measured after the fonts are set, since they affect the height of the command row, and
    // before applyGeometry(), whose size change can already start a layout that uses both heights.
    m_window->measureHeights();
    m_window->setMinimumSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    m_window->applyGeometry(m_geometry);
    m_window->setWindowTitle(QString::fromLatin1(product::kName));

    QComboBox *command = ui.MAIN_COMMAND;
    prepare_command_line(command);

    m_commands.attach(command);
    m_commands.fill_history_list();
    // Qt selects the first entry added to an empty combo box, which would leave an old command in
    // the input line.
    command->setCurrentIndex(-1);
    command->clearEditText();

    // The range comes first because a spin box clamps its value: with Qt's default maximum of 99,
    // a larger value set earlier would end up as 99.
    ui.MAIN_BYTES->setRange(1, kResponseBufferSize);
    ui.MAIN_BYTES->setValue(kResponseBufferSize);

    m_session->reset_session_state();

    m_window->update_main_window();
    return m_window->layout_main_panel();
}

int App::cb_Panel(int event) {
    switch (event) {
        case MainWindow::EventClose:
            cb_menu_exit();
            break;
        // The layout enlarges a panel that is too small, for example from 200 to the minimum of
        // 276 wide, which can send this event again; the nested call then returns at once because
        // m_inLayout is set.
        case MainWindow::EventPanelSize:
            if (m_window)
                m_window->layout_main_panel();
            break;
        default:
            break;
    }
    return 0;
}

void App::connectControls() {
    Ui::MAIN &ui = m_window->ui();
    // Every menu item of MENUMAIN and the feature callback that handles it.
    const std::pair<QAction *, std::function<void()>> menu[] = {
        {ui.MENUMAIN_FILE_OPEN, [this] { m_setupFiles->cb_menu_file(FileItem::OpenSetup); }},
        {ui.MENUMAIN_FILE_SAVE, [this] { m_setupFiles->cb_menu_file(FileItem::SaveSetup); }},
        {ui.MENUMAIN_FILE_EXIT, [this] { cb_menu_exit(); }},
        {ui.MENUMAIN_INSTR_CONNECT, [this] { m_session->cb_menu_instr(InstrumentItem::Connect); }},
        {ui.MENUMAIN_INSTR_DISCONNECT,
         [this] { m_session->cb_menu_instr(InstrumentItem::Disconnect); }},
        {ui.MENUMAIN_INSTR_SETUP, [this] { m_session->cb_menu_instr(InstrumentItem::Setup); }},
        {ui.MENUMAIN_VIEW_CLEARLOG, [this] { m_terminal->cb_menu_view(ViewItem::ClearLog); }},
        {ui.MENUMAIN_VIEW_SAVELOG, [this] { m_terminal->cb_menu_view(ViewItem::SaveLog); }},
        {ui.MENUMAIN_VIEW_CLEARCMD,
         [this] { m_terminal->cb_menu_view(ViewItem::ClearCommandBuffer); }},
        {ui.MENUMAIN_TOOLS_4882_TRIGGER,
         [this] { m_deviceControl->cb_menu_4882(Control4882Item::Trigger); }},
        {ui.MENUMAIN_TOOLS_4882_STB,
         [this] { m_deviceControl->cb_menu_4882(Control4882Item::ReadStb); }},
        {ui.MENUMAIN_TOOLS_4882_CLEAR,
         [this] { m_deviceControl->cb_menu_4882(Control4882Item::Clear); }},
        {ui.MENUMAIN_TOOLS_4882_REN_ASSERT,
         [this] { m_deviceControl->cb_menu_RENCtrl(RenItem::Assert); }},
        {ui.MENUMAIN_TOOLS_4882_REN_ASSERT_LLO,
         [this] { m_deviceControl->cb_menu_RENCtrl(RenItem::AssertLlo); }},
        {ui.MENUMAIN_TOOLS_4882_REN_DEASSERT,
         [this] { m_deviceControl->cb_menu_RENCtrl(RenItem::Deassert); }},
        {ui.MENUMAIN_TOOLS_4882_REN_DEASSERT_GTL,
         [this] { m_deviceControl->cb_menu_RENCtrl(RenItem::DeassertGtl); }},
        {ui.MENUMAIN_HELP_CONTENTS, [this] { m_help->cb_menu_help(HelpItem::Contents); }},
        {ui.MENUMAIN_HELP_WEBSITE, [this] { m_help->cb_menu_help(HelpItem::Website); }},
        {ui.MENUMAIN_HELP_LICENSE, [this] { m_help->cb_menu_help(HelpItem::License); }},
        {ui.MENUMAIN_HELP_ABOUT, [this] { m_help->cb_menu_help(HelpItem::About); }},
    };
    // connect() keeps its own copy of each handler, so the table may vanish when this function
    // returns. The handlers look up the feature pointers when called, not now.
    for (const auto &[action, handler] : menu)
        connect(action, &QAction::triggered, this, handler);

    // The terminal row's buttons. Enter in the command line belongs to the
    // terminal (cb_command), which watches its own line.
    connect(ui.MAIN_WRITE, &QPushButton::clicked, this, [this] { m_terminal->cb_write(); });
    connect(ui.MAIN_READ, &QPushButton::clicked, this, [this] { m_terminal->cb_read(); });
}

void App::installEndOfSession() {
    // Log-out and the termination signals take the Exit path, so the
    // preferences are stored then too.
    connect(qApp, &QGuiApplication::commitDataRequest, this, &App::endOfSession);
    m_exitSignals = std::make_unique<ExitSignals>([this] { cb_Panel(MainWindow::EventClose); });
}

void App::removeEndOfSession() {
    if (qApp)
        disconnect(qApp, &QGuiApplication::commitDataRequest, this, &App::endOfSession);
    // Ignored rather than restored: a second signal must not cut the final save short.
    if (m_exitSignals)
        m_exitSignals->ignore();
}

void App::endOfSession() {
    cb_Panel(MainWindow::EventClose);
}

void App::cb_menu_exit() {
    if (m_state.online == 1 && m_session)
        m_session->disconnect_session();
    // Must be taken here, because shutDown() discards the window before it saves.
    if (m_window)
        m_window->captureGeometry(m_geometry);
    m_quitRequested = true;
    if (m_running)
        QCoreApplication::exit(0);
}

}  // namespace parlanto
