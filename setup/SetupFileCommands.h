// The setup-file commands: File > Open Setup and Save Setup As, and the Load
// Setup and Save Setup buttons of the configuration dialogs.
#pragma once

#include <QString>

#include "ConfigDialog.h"
#include "LogSink.h"
#include "SearchHistory.h"
#include "SessionLifecycle.h"
#include "UiServices.h"
#include "WindowRefresh.h"

namespace parlanto {

// The setup-file items of the File menu.
enum class FileItem { OpenSetup, SaveSetup };

// What the commands work on.
struct SetupContext {
    SessionLifecycle &session;
    ConfigDialog &config;
    UiServices &ui;
    LogSink &log;
    WindowRefresh &window;
    ConnectDialogs &dialogs;
    SearchHistory &searches;
    // Where the file dialogs start.
    QString setupFolder;
};

class SetupFileCommands {
public:
    explicit SetupFileCommands(SetupContext context);

    void cb_menu_file(FileItem item);

private:
    SetupContext m_context;
};

}  // namespace parlanto
