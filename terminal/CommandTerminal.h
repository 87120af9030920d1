// The terminal row of the main window: writing the command line to the open
// session, reading answers into the transcript, and the View menu.
#pragma once

#include <QPointer>
#include <QString>

#include "CommandHistory.h"
#include "ConnectionSettings.h"
#include "ResponseBuffer.h"
#include "Transcript.h"
#include "UiServices.h"
#include "VisaLibrary.h"

class QComboBox;
class QSpinBox;

namespace parlanto {

// The items of the View menu.
enum class ViewItem { ClearLog, SaveLog, ClearCommandBuffer };

// What the terminal works on.
struct TerminalContext {
    VisaLibrary &visa;
    SessionState &state;
    ConnectionSettings &settings;
    UiServices &ui;
    Transcript &transcript;
    CommandHistory &history;
    QComboBox *command;  // MAIN_COMMAND
    QSpinBox *bytes;     // MAIN_BYTES
    // Where Save Log to File starts.
    QString logFolder;
};

class CommandTerminal {
public:
    explicit CommandTerminal(TerminalContext context);

    // Enter in the command line, the Write and the Read buttons.
    int cb_command();
    int cb_write();
    int cb_read();
    // The View menu.
    void cb_menu_view(ViewItem item);

private:
    TerminalContext m_context;
};

}  // namespace parlanto
