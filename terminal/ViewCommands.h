// The View menu: Clear Log, Save Log to File and Clear Commandline Buffer,
// acting on the transcript and the command history. All three work whether
// or not a session is open.
#pragma once

#include <functional>

#include <QString>

#include "UiServices.h"

namespace parlanto {

class CommandHistory;
class Transcript;
class TranscriptModel;

// The items of the View menu.
enum class ViewItem { ClearLog, SaveLog, ClearCommandBuffer };

// Writes the transcript to `path`, one line "%s\t%s\n" per entry: the
// five-character label of its kind ("<IN> ", "<OUT>", "<ERR>", "<CTL>",
// "<?}" for an unknown kind) and its text as shown. The lines go to a new
// file in the same folder (unnamed until it is complete), which replaces
// `path` only once everything is written and flushed to disk; on any failure
// nothing new is left and a file already at `path` stays as it was. Returns 0
// or the system error number.
int write_log_file(const TranscriptModel &model, const QString &path);

// Replaces the file at `path` with what `fill` writes to a new file
// (platform::replace_file): a link stays a link, the file replaced keeps its
// permissions, and a file the user may not change stays as it is. Returns 0
// or the system error number.
int replace_file_at(const QString &path, const std::function<int(int fd)> &fill);

// Runs `write` (returns 0 or a system error number) under the wait cursor;
// when it fails, shows the system's description of the error in the error
// box. Returns what `write` returned.
int save_file(UiServices &ui, const std::function<int()> &write);

class ViewCommands {
public:
    // Save Log to File starts in `logFolder`, then at the last file chosen.
    ViewCommands(Transcript &transcript, CommandHistory &history, UiServices &ui,
                 QString logFolder);

    void cb_menu_view(ViewItem item);

    // Saves the transcript to `path`; when that fails, shows the system's
    // description of the error in the error box. Returns 0 or the system
    // error number.
    int save_log(const QString &path);

    // Where the next Save Log to File dialog starts.
    const QString &savePath() const { return m_savePath; }

private:
    void saveLogToFile();

    Transcript &m_transcript;
    CommandHistory &m_history;
    UiServices &m_ui;
    QString m_savePath;
};

}  // namespace parlanto
