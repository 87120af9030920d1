/*
 * Carries out the View menu's commands, of which saving the log is the longest path:
 * cb_menu_view() leads to a file dialog, save_log() runs the write under save_file(), and
 * write_log_file() hands writeLines() to replace_file_at() as the filler of the new file. Errors
 * travel back along this path as system error numbers, 0 meaning success, and become a message box
 * in save_file(). The chosen path is kept as the start of the next dialog.
 */
#include "ViewCommands.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "CommandHistory.h"
#include "ProductInfo.h"
#include "Transcript.h"
#include "replacefile.h"

namespace parlanto {

namespace {

// Lines are gathered and written in blocks of this size.
constexpr size_t kBlockSize = size_t(1) << 20;

int writeLines(int fd, const TranscriptModel &model) {
    std::vector<char> block;
    block.reserve(kBlockSize);
    for (int row = 0; row < model.count(); ++row) {
        append_log_line(model, row, block);
        // The test follows the append, so a block may pass 1 MiB by part of a line; what is below
        // the limit after the last row goes out in the final write.
        if (block.size() >= kBlockSize) {
            if (const int error = platform::write_all(fd, block.data(), block.size())) {
                return error;
            }
            block.clear();
        }
    }
    return platform::write_all(fd, block.data(), block.size());
}

}  // namespace

int write_log_file(const TranscriptModel &model, const QString &path) {
    return replace_file_at(path, [&model](int fd) { return writeLines(fd, model); });
}

int replace_file_at(const QString &path, const std::function<int(int fd)> &fill) {
    // A symbolic link stays a link: the file it names is the one replaced.
    QFileInfo info(path);
    QString target = path;
    if (info.isSymLink()) {
        // canonicalFilePath() follows a chain of links to its end but is empty when the target is
        // missing; symLinkTarget() then says where the new file belongs.
        target = info.exists() ? info.canonicalFilePath() : info.symLinkTarget();
    }
    const QByteArray file = QFile::encodeName(QFileInfo(target).absoluteFilePath());

    struct stat old = {};
    // A regular file hands on its permission bits, so 0100640 & 07777 passes 0640; for a new file,
    // or a path that is not a regular file, -1 is passed.
    const bool exists = ::stat(file.constData(), &old) == 0 && S_ISREG(old.st_mode);
    if (exists) {
        // A file the user may not change stays as it is, whatever its folder allows.
        const int probe = ::open(file.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (probe < 0) {
            return errno;
        }
        ::close(probe);
    }
    // The replacement keeps the permissions of the file it replaces.
    return platform::replace_file(file.toStdString(), fill, exists ? int(old.st_mode & 07777) : -1);
}

ViewCommands::ViewCommands(Transcript &transcript, CommandHistory &history, UiServices &ui,
                           QString logFolder)
    : m_transcript(transcript), m_history(history), m_ui(ui), m_savePath(std::move(logFolder)) {}

void ViewCommands::cb_menu_view(ViewItem item) {
    switch (item) {
        case ViewItem::ClearLog:
            m_transcript.model()->clear();
            break;
        case ViewItem::SaveLog:
            saveLogToFile();
            break;
        case ViewItem::ClearCommandBuffer:
            m_history.clear_history();
            break;
    }
}

void ViewCommands::saveLogToFile() {
    FileRequest request;
    request.mode = FileRequest::Mode::Save;
    request.title = QStringLiteral("Instrument Parlanto - Save Log to File");
    request.startPath = m_savePath;
    request.defaultPattern = QStringLiteral("*.log");
    request.typeFilters =
        QStringList{QStringLiteral("Textfiles (*.txt)"), QStringLiteral("Textfiles (*.log)"),
                    QStringLiteral("Separated values (*.csv)")};
    request.restrictExtension = false;
    request.allowNewFolder = true;
    QString chosen;
    if (m_ui.selectFile(request, &chosen) == FileDialogResult::NoFile) {
        return;
    }
    // Stored before the write, so the next dialog starts here even if saving fails; a cancelled
    // dialog has returned above and leaves the old path.
    m_savePath = chosen;
    save_log(chosen);
}

int ViewCommands::save_log(const QString &path) {
    return save_file(m_ui, [this, &path] { return write_log_file(*m_transcript.model(), path); });
}

int save_file(UiServices &ui, const std::function<int()> &write) {
    ui.setWaitCursor(true);
    const int error = write();
    // Reset before the message box, which would otherwise wait for the user under the wait cursor.
    ui.setWaitCursor(false);
    if (error != 0) {
        ui.messageBox(QString::fromLatin1(product::kErrorTitle),
                      QString::fromLocal8Bit(std::strerror(error)));
    }
    return error;
}

}  // namespace parlanto
