#include "ViewCommands.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "CommandHistory.h"
#include "ProductInfo.h"
#include "Transcript.h"

namespace parlanto {

namespace {

// Labels of the saved file, five characters each, in kind order.
const char *const kFileLabels[kEntryKindCount] = {"<IN> ", "<OUT>", "<ERR>", "<CTL>"};
const char kUnknownLabel[] = "<?}";

// Lines are gathered and written in blocks of this size.
constexpr size_t kBlockSize = size_t(1) << 20;

// Writes all of `data`; returns 0 or the system error number.
int writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= size_t(written);
    }
    return 0;
}

int writeLines(int fd, const TranscriptModel &model) {
    std::vector<char> block;
    block.reserve(kBlockSize);
    auto add = [&block](const char *data, size_t size) {
        block.insert(block.end(), data, data + size);
    };
    for (int row = 0; row < model.count(); ++row) {
        const int kind = static_cast<int>(model.kind(row));
        const char *label = kind >= 0 && kind < kEntryKindCount ? kFileLabels[kind] : kUnknownLabel;
        const std::string_view text = model.text(row);
        add(label, std::strlen(label));
        block.push_back('\t');
        add(text.data(), text.size());
        block.push_back('\n');
        if (block.size() >= kBlockSize) {
            if (const int error = writeAll(fd, block.data(), block.size())) {
                return error;
            }
            block.clear();
        }
    }
    return writeAll(fd, block.data(), block.size());
}

// Creates a new, empty file in `folder` that no one else has opened; returns
// its descriptor (or -1 with errno set) and its name in *name.
int createTemporaryFile(const QByteArray &folder, QByteArray *name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        *name = folder + "/.parlanto-log-" +
                QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".part";
        // 0666 less the umask, as for any new file.
        const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int write_log_file(const TranscriptModel &model, const QString &path) {
    // A symbolic link stays a link: the file it names is the one replaced.
    QFileInfo info(path);
    QString target = path;
    if (info.isSymLink()) {
        target = info.exists() ? info.canonicalFilePath() : info.symLinkTarget();
    }
    const QByteArray file = QFile::encodeName(QFileInfo(target).absoluteFilePath());
    const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());

    struct stat old = {};
    const bool exists = ::stat(file.constData(), &old) == 0 && S_ISREG(old.st_mode);
    if (exists) {
        // A file the user may not change stays as it is, whatever its folder allows.
        const int probe = ::open(file.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (probe < 0) {
            return errno;
        }
        ::close(probe);
    }
    QByteArray temporary;
    const int fd = createTemporaryFile(folder, &temporary);
    if (fd < 0) {
        return errno;
    }
    if (exists) {
        // The replacement keeps the permissions of the file it replaces.
        ::fchmod(fd, old.st_mode & 07777);
    }
    int error = writeLines(fd, model);
    // On disk before it takes the old file's place, so a crash cannot leave
    // an empty file behind.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.constData(), file.constData()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.constData());
        return error;
    }
    // The new name is on disk only once the folder is flushed too.
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return 0;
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
    m_savePath = chosen;
    save_log(chosen);
}

int ViewCommands::save_log(const QString &path) {
    m_ui.setWaitCursor(true);
    const int error = write_log_file(*m_transcript.model(), path);
    m_ui.setWaitCursor(false);
    if (error != 0) {
        m_ui.messageBox(QString::fromLatin1(product::kErrorTitle),
                        QString::fromLocal8Bit(std::strerror(error)));
    }
    return error;
}

}  // namespace parlanto
