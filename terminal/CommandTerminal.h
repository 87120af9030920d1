// The terminal row of the main window: the command line, Write, Read and
// Bytes. Writes the typed command (after backslash-escape translation) to the
// open instrument session, reads answers into the one response buffer and
// reports both, and every failure, in the transcript. Also the View menu.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "CommandHistory.h"
#include "ConnectionSettings.h"
#include "ReplyFiles.h"
#include "ResponseBuffer.h"
#include "Transcript.h"
#include "UiServices.h"
#include "ViewCommands.h"
#include "VisaLibrary.h"

class QComboBox;
class QKeyEvent;
class QSpinBox;

namespace parlanto {

// What the terminal works on.
struct TerminalContext {
    VisaLibrary &visa;
    SessionState &state;
    ConnectionSettings &settings;
    UiServices &ui;
    Transcript &transcript;
    CommandHistory &history;
    QComboBox *command;  // MAIN_COMMAND; null without a window
    QSpinBox *bytes;     // MAIN_BYTES; null reads the largest count
    // Where Save Log to File starts.
    QString logFolder;
};

// Copies `text` (NUL-terminated) into `out`, turning a backslash and the
// character after it into one byte: \\ \a \b \f \n \r \t \v (lower case only);
// any other character after a backslash gives '?' and is consumed; a final
// backslash gives 0x00 and ends the translation. `out` needs room for
// strlen(text) bytes (the result is never longer). Returns the number of
// bytes produced, the 0x00 of a final backslash included.
int translate_escapes(const char *text, char *out);

// Makes `command` the command line: an editable field of at most 250
// characters whose list holds the history (Enter never adds to it), with
// inline completion from the list that ignores letter case.
void prepare_command_line(QComboBox *command);

class CommandTerminal : public QObject {
    Q_OBJECT
public:
    // Watches the command line for Enter. The command line keeps exactly what
    // was typed: its own Enter and focus-out handling would otherwise replace
    // the text with a history entry that differs only in letter case.
    explicit CommandTerminal(TerminalContext context, QObject *parent = nullptr);
    ~CommandTerminal() override;

    // Enter with no modifier sends the command line; every other key is
    // ignored. The key press is left to the command line. Returns 0.
    int cb_command(const QKeyEvent &event);
    // Write: sends the command line. Returns 0.
    int cb_write();
    // Read: one read of the Bytes count. Returns 0.
    int cb_read();
    // The View menu.
    void cb_menu_view(ViewItem item);

    // Writes the command line's text; after a successful write the text moves
    // to the top of the history and the focus to the command line. Returns
    // the write status (negative when there is no command line).
    int send_command(ViUInt32 count);
    // Logs `text` as typed (OUT), writes its translation and, with auto-query
    // on and a '?' anywhere in `text`, reads at once (then returns 0). A
    // failed write flushes the output buffer and logs the VISA description
    // (ERR). Returns the write status.
    ViStatus write_command(const char *text, ViUInt32 count);
    // One read of at most `count` bytes (never more than kResponseBufferSize)
    // into the response buffer; what arrived becomes an IN entry (also after
    // a failure, possibly empty), every byte of it shown; a failure then an
    // ERR entry. Returns 0.
    int read_response(ViUInt32 count);
    // Shows (true) or hides the wait cursor. Calls nest: the cursor changes
    // only at the outermost, so one operation (a query's write and read)
    // shows it once.
    void show_busy(bool busy);

    // Up (+1) and Down (-1) in the command line, as in a shell: Up steps from
    // the newest entry back through older ones, Down forward again and past
    // the newest back to the text that was being typed. After a send the
    // line shows the newest entry, so Up goes on to the one before it.
    void browse_history(int step);

    // The data of the last read, NUL-terminated; valid until the next operation.
    const char *responseBuffer() const { return m_response.get(); }
    ViewCommands &viewCommands() { return m_view; }
    // Save Reply As and Save Block Data As on the transcript's context menu.
    ReplyFiles &replyFiles() { return m_replies; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ViUInt32 bytesCount() const;
    void logStatus(ViStatus status);
    bool handleHistoryKey(const QKeyEvent &event);

    TerminalContext m_context;
    QPointer<QComboBox> m_command;
    QPointer<QSpinBox> m_bytes;
    // kResponseBufferSize bytes and the terminating zero.
    std::unique_ptr<char[]> m_response;
    ViewCommands m_view;
    ReplyFiles m_replies;
    int m_busyDepth = 0;
    // The history entry the command line shows while browsing; -1 for text
    // of the user's own. That text is kept (m_draft) while an entry is shown;
    // after a send there is none: the line shows the newest entry.
    int m_browse = -1;
    std::optional<QString> m_draft;
};

}  // namespace parlanto
