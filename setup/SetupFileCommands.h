// The setup-file commands: File > Open Setup and Save Setup As, and the Load
// Setup and Save Setup buttons of the configuration dialogs. Each begins with
// a file dialog that starts from the one setup-folder path and replaces it
// with the file chosen.
#pragma once

#include <QString>
#include <string>

#include "ConfigDialog.h"
#include "SearchHistory.h"
#include "SessionLifecycle.h"
#include "UiServices.h"

namespace parlanto {

// The setup-file items of the File menu.
enum class FileItem { OpenSetup, SaveSetup };

// What the commands work on. Going online (the window refresh and the
// transcript entry with it) is the session's own operation.
struct SetupContext {
    // Read at each use: it may be opened after the context is made.
    const ViSession &defaultRm;
    SessionState &state;
    ConnectionSettings &settings;
    SessionLifecycle &session;
    ConfigDialog &config;
    UiServices &ui;
    ConnectDialogs &dialogs;
    SearchHistory &searches;
    // Where the next setup-file dialog starts: the setup folder, then the
    // last file chosen by any of the four commands.
    QString &setupFolder;
};

class SetupFileCommands {
public:
    explicit SetupFileCommands(SetupContext context);

    // Open Setup calls open_config, Save Setup As store_config.
    void cb_menu_file(FileItem item);

    // Reads a setup file into both records. Offline it connects to the file's
    // instrument without a dialog, or, when that cannot be done, opens the
    // Find Instrument dialog with the file's pattern first (the file's values
    // stay in the records). Online it applies the file's settings to the open
    // session if the file was written for the same interface type. A file
    // that cannot be read, another type or a refused attribute puts both
    // records back as they were.
    void open_config();
    // Writes SessionState and ConnectionSettings to a chosen file. A write
    // that fails shows the system's reason in the error box and leaves an
    // existing file as it was.
    void store_config();

    // Load Setup: the chosen file's settings into ConnectionSettings, then
    // the open configuration dialog refreshed. Returns 0 or a negative status.
    int load_setup_into_dialog();
    // Save Setup: the dialog's values into ConnectionSettings, then the file
    // written (a failure reported as by store_config). Returns 0 or a
    // negative status.
    int save_setup_from_dialog();

    // The file dialogs' titles and pattern.
    static constexpr char kLoadTitle[] = "Load Connection Setup File";
    static constexpr char kSaveTitle[] = "Save Connection Setup File";
    static constexpr char kPattern[] = "*.cfg";

private:
    // The file dialog. True with the chosen path (also the new setup-folder
    // path); false when nothing was chosen.
    bool chooseFile(FileRequest::Mode mode, std::string *path);
    // write_setup_file, and the error box when it fails; returns its status.
    int writeFile(const std::string &path);
    void openOffline();
    void findInstrumentWithPattern();

    SetupContext m_context;
};

}  // namespace parlanto
