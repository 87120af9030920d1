#include "App.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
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
#include <cstring>

#include "ConfigDialog.h"
#include "ExitSignals.h"
#include "MainWindow.h"
#include "ProductInfo.h"
#include "ui_MAIN.h"

namespace parlanto {

namespace {

constexpr int kCommandMaxLength = CommandHistory::kSlotSize - 1;
constexpr int kBytesMaximum = 204800;

const char kNoVisaText[] =
    "No NI-VISA library detected on your system!\n"
    "You have to install a NI-VISA library to run this program.\n"
    "See Online Help for details.";

}  // namespace

App::App(UiServices &ui, QObject *parent) : QObject(parent), m_ui(ui) {}

App::App(UiServices &ui, std::vector<std::string> visaCandidates, QObject *parent)
    : QObject(parent), m_ui(ui), m_visa(std::move(visaCandidates)) {}

App::~App() {
    removeEndOfSession();
    m_exitSignals.reset();
}

void App::createSessionParts() {
    Ui::MAIN &ui = m_window->ui();
    m_transcript = std::make_unique<Transcript>(ui.MAIN_LOG, ui.MAIN_COMMAND);
    m_configDialog = std::make_unique<ConfigDialog>(m_settings, m_state, m_window.get());
    m_session = std::make_unique<SessionLifecycle>(SessionContext{
        m_visa, m_defaultRM, m_state, m_settings, m_ui,
        [this](const char *text) { append_log_entry(EntryKind::CTL, text); },
        [this] { update_main_window(); },
        [this](uint16_t type, std::function<int(int)> completion) {
            return m_configDialog->show_config_dialog(type, std::move(completion));
        },
        [this] { show_find_instr_popup(); }});
}

QString App::dataFolder() {
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString installed = programDir.absoluteFilePath(QStringLiteral("../share/parlanto"));
    if (programDir.dirName() == QLatin1String("bin") && QFileInfo(installed).isDir())
        return QDir::cleanPath(installed);
    return programDir.absolutePath();
}

int App::run(const QString &programName) {
    const int status = startUp(programName);
    if (status < 0)
        return status;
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
    const QDir data(dataFolder());
    m_helpFile = data.filePath(QStringLiteral("OnlineHelp/index.html"));
    m_licenseFile = data.filePath(QStringLiteral("License.rtf"));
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

    m_window = std::make_unique<MainWindow>();
    m_window->setPanelCallback([this](int event) { cb_Panel(event); });
    createSessionParts();
    connectMenu();

    load_preferences(m_geometry, m_commands, m_searches, m_settings);
    write_standard_data_to_registry(programName);
    setup_main_panel();
    m_window->show();
    m_started = true;
    return 0;
}

void App::shutDown() {
    if (!m_started)
        return;
    m_started = false;
    if (m_state.online == 1)
        disconnect_session();
    m_commands.attach(nullptr);
    m_session.reset();
    m_configDialog.reset();
    m_transcript.reset();
    m_window.reset();
    removeEndOfSession();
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
    if (!QFontInfo(fixed).fixedPitch())
        fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui.MAIN_LOG->setFont(fixed);
    ui.MAIN_COMMAND->setFont(fixed);

    m_window->measureHeights();
    m_window->setMinimumSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    m_window->applyGeometry(m_geometry);
    m_window->setWindowTitle(QString::fromLatin1(product::kName));

    QComboBox *command = ui.MAIN_COMMAND;
    command->setEditable(true);
    // Enter must not add items: the list holds exactly the history.
    command->setInsertPolicy(QComboBox::NoInsert);
    command->setMaxCount(CommandHistory::kSlots);
    command->lineEdit()->setMaxLength(kCommandMaxLength);
    auto *completer = new QCompleter(command->model(), command);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    command->setCompleter(completer);

    m_commands.attach(command);
    m_commands.fill_history_list();
    command->setCurrentIndex(-1);
    command->clearEditText();

    ui.MAIN_BYTES->setRange(1, kBytesMaximum);
    ui.MAIN_BYTES->setValue(kBytesMaximum);

    m_session->reset_session_state();

    update_main_window();
    return m_window->layout_main_panel();
}

int App::update_main_window() {
    if (!m_window)
        return 0;
    Ui::MAIN &ui = m_window->ui();
    const bool online = m_state.online == 1;
    if (online) {
        const QString alias =
            QString::fromLatin1(m_state.alias, qsizetype(strnlen(m_state.alias, kResourceSize)));
        m_window->setWindowTitle(QStringLiteral("%1 - Instrument Parlanto").arg(alias));
    } else {
        m_window->setWindowTitle(QStringLiteral("<OFFLINE> - Instrument Parlanto"));
    }

    ui.MENUMAIN_FILE_SAVE->setEnabled(online);
    ui.MENUMAIN_INSTR_CONNECT->setEnabled(!online);
    ui.MENUMAIN_INSTR_DISCONNECT->setEnabled(online);
    ui.MENUMAIN_INSTR_SETUP->setEnabled(online);
    ui.MENUMAIN_TOOLS_4882->setEnabled(online);
    ui.MENUMAIN_TOOLS_4882->menuAction()->setEnabled(online);

    ui.MAIN_COMMAND->setEnabled(online);
    ui.MAIN_WRITE->setEnabled(online);
    ui.MAIN_READ->setEnabled(online);
    ui.MAIN_BYTES->setEnabled(online);
    return 0;
}

int App::cb_Panel(int event) {
    switch (event) {
        case MainWindow::EventClose:
            cb_menu_exit();
            break;
        case MainWindow::EventPanelSize:
            if (m_window)
                m_window->layout_main_panel();
            break;
        default:
            break;
    }
    return 0;
}

void App::connectMenu() {
    Ui::MAIN &ui = m_window->ui();
    auto route = [this](QAction *action, void (App::*callback)(QAction *)) {
        connect(action, &QAction::triggered, this,
                [this, action, callback] { (this->*callback)(action); });
    };
    route(ui.MENUMAIN_FILE_OPEN, &App::cb_menu_file);
    route(ui.MENUMAIN_FILE_SAVE, &App::cb_menu_file);
    connect(ui.MENUMAIN_FILE_EXIT, &QAction::triggered, this, &App::cb_menu_exit);
    for (QAction *a :
         {ui.MENUMAIN_INSTR_CONNECT, ui.MENUMAIN_INSTR_DISCONNECT, ui.MENUMAIN_INSTR_SETUP})
        route(a, &App::cb_menu_instr);
    for (QAction *a :
         {ui.MENUMAIN_VIEW_CLEARLOG, ui.MENUMAIN_VIEW_SAVELOG, ui.MENUMAIN_VIEW_CLEARCMD})
        route(a, &App::cb_menu_view);
    for (QAction *a :
         {ui.MENUMAIN_TOOLS_4882_TRIGGER, ui.MENUMAIN_TOOLS_4882_STB, ui.MENUMAIN_TOOLS_4882_CLEAR})
        route(a, &App::cb_menu_4882);
    for (QAction *a :
         {ui.MENUMAIN_TOOLS_4882_REN_ASSERT, ui.MENUMAIN_TOOLS_4882_REN_ASSERT_LLO,
          ui.MENUMAIN_TOOLS_4882_REN_DEASSERT, ui.MENUMAIN_TOOLS_4882_REN_DEASSERT_GTL})
        route(a, &App::cb_menu_RENCtrl);
    for (QAction *a : {ui.MENUMAIN_HELP_CONTENTS, ui.MENUMAIN_HELP_WEBSITE,
                       ui.MENUMAIN_HELP_LICENSE, ui.MENUMAIN_HELP_ABOUT})
        route(a, &App::cb_menu_help);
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

void App::cb_menu_file(QAction *) {}
void App::cb_menu_instr(QAction *item) {
    if (!m_window || !m_session)
        return;
    Ui::MAIN &ui = m_window->ui();
    if (item == ui.MENUMAIN_INSTR_CONNECT)
        m_session->cb_menu_instr(InstrumentItem::Connect);
    else if (item == ui.MENUMAIN_INSTR_DISCONNECT)
        m_session->cb_menu_instr(InstrumentItem::Disconnect);
    else if (item == ui.MENUMAIN_INSTR_SETUP)
        m_session->cb_menu_instr(InstrumentItem::Setup);
}
void App::cb_menu_view(QAction *) {}
void App::cb_menu_4882(QAction *) {}
void App::cb_menu_RENCtrl(QAction *) {}
void App::cb_menu_help(QAction *) {}

void App::disconnect_session() {
    if (m_session)
        m_session->disconnect_session();
}

int App::append_log_entry(EntryKind kind, const char *text) {
    return m_transcript ? m_transcript->append_log_entry(kind, text) : -1;
}

void App::show_find_instr_popup() {
    // The Find Instrument dialog is not part of the program yet.
}

void App::cb_menu_exit() {
    if (m_state.online == 1)
        disconnect_session();
    if (m_window)
        m_window->captureGeometry(m_geometry);
    m_quitRequested = true;
    if (m_running)
        QCoreApplication::exit(0);
}

}  // namespace parlanto
