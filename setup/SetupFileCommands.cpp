#include "SetupFileCommands.h"

#include <QFile>
#include <cstring>

#include "ProductInfo.h"
#include "SetupFile.h"

namespace parlanto {

namespace {

const char kTypeMismatchText[] =
    "The setup file type does not fit to the connected instrument.\n\n"
    "Select another setup file or close the connection to the\n"
    "current instrument before loading this setup file.";

}  // namespace

SetupFileCommands::SetupFileCommands(SetupContext context) : m_context(std::move(context)) {}

void SetupFileCommands::cb_menu_file(FileItem item) {
    switch (item) {
        case FileItem::OpenSetup:
            open_config();
            break;
        case FileItem::SaveSetup:
            store_config();
            break;
    }
}

bool SetupFileCommands::chooseFile(FileRequest::Mode mode, std::string *path) {
    FileRequest request;
    request.mode = mode;
    request.title = QString::fromLatin1(mode == FileRequest::Mode::Save ? kSaveTitle : kLoadTitle);
    request.startPath = m_context.setupFolder;
    request.defaultPattern = QString::fromLatin1(kPattern);
    request.restrictExtension = true;
    request.allowNewFolder = false;
    QString chosen;
    if (m_context.ui.selectFile(request, &chosen) == FileDialogResult::NoFile || chosen.isEmpty())
        return false;
    // Setup files are ".cfg" files whatever name was typed: a save never
    // writes a file that Open Setup would not offer, a load never reads one.
    chosen = request.restrictedPath(chosen);
    m_context.setupFolder = chosen;
    *path = QFile::encodeName(chosen).toStdString();
    return true;
}

void SetupFileCommands::open_config() {
    SessionState &state = m_context.state;
    ConnectionSettings &settings = m_context.settings;
    const SessionState savedState = state;
    const ConnectionSettings savedSettings = settings;
    auto restore = [&] {
        state = savedState;
        settings = savedSettings;
    };

    std::string path;
    if (!chooseFile(FileRequest::Mode::Load, &path))
        return;
    uint16_t fileType = 0;
    const SetupOutputs out{state.pattern, state.resource, &fileType, &settings};
    if (read_setup_file(path, out, m_context.ui) < 0) {
        restore();
        return;
    }
    if (state.online != 1) {
        openOffline();
        return;
    }

    if (fileType != state.type) {
        restore();
        m_context.ui.messageBox(QString::fromLatin1(product::kErrorTitle),
                                QString::fromLatin1(kTypeMismatchText));
        return;
    }
    const ViStatus status = m_context.session.apply_settings_for_type();
    if (status < 0) {
        // The attributes set before the refused one stay in effect.
        restore();
        m_context.session.show_visa_error(m_context.defaultRm, status);
    }
}

void SetupFileCommands::openOffline() {
    SessionLifecycle &session = m_context.session;
    // The file's type item plays no part: the resource name tells the type.
    // No error box on this path: the Find Instrument dialog offers the
    // file's pattern instead.
    if (session.parse_resource(m_context.state.resource) < 0 || session.go_online() < 0)
        findInstrumentWithPattern();
}

void SetupFileCommands::findInstrumentWithPattern() {
    m_context.searches.remember(m_context.state.pattern);
    m_context.dialogs.show_find_instr_popup();
}

void SetupFileCommands::store_config() {
    std::string path;
    if (chooseFile(FileRequest::Mode::Save, &path))
        writeFile(path);
}

int SetupFileCommands::writeFile(const std::string &path) {
    int error = 0;
    const int status = write_setup_file(path, m_context.state, m_context.settings, &error);
    // A save the user asked for that fails is never passed over as done.
    if (status < 0)
        m_context.ui.messageBox(QString::fromLatin1(product::kErrorTitle),
                                QString::fromLocal8Bit(std::strerror(error)));
    return status;
}

int SetupFileCommands::load_setup_into_dialog() {
    std::string path;
    if (!chooseFile(FileRequest::Mode::Load, &path))
        return 0;
    SetupOutputs out;
    out.settings = &m_context.settings;
    const int status = read_setup_file(path, out, m_context.ui);
    if (status < 0)
        return status;
    return m_context.config.fill_config_dialog();
}

int SetupFileCommands::save_setup_from_dialog() {
    std::string path;
    if (!chooseFile(FileRequest::Mode::Save, &path))
        return 0;
    const int status = m_context.config.read_config_dialog();
    if (status < 0)
        return status;
    return writeFile(path);
}

}  // namespace parlanto
