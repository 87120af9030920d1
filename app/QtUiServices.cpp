#include "QtUiServices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QStyle>
#include <QUrl>

#include "HelpTopics.h"

namespace parlanto {

namespace {

QWidget *dialogParent(QWidget *configured) {
    return configured ? configured : QApplication::activeWindow();
}

// The path a link or a relative name leads to, as far as it exists.
QString resolved(const QString &path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool insideFolder(const QString &path, const QString &folder) {
    return path == folder ||
           path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Kernel file systems: a dialog listing them may read files that never end.
bool forbiddenStart(const QString &path) {
    const QString real = resolved(path);
    for (const char *folder : {"/proc", "/sys", "/dev"}) {
        if (insideFolder(real, QLatin1String(folder)))
            return true;
    }
    return false;
}

bool usableFolder(const QString &path) {
    return !path.isEmpty() && QFileInfo(path).isDir() && !forbiddenStart(path);
}

// A file dialog that takes only names with the extension its request
// restricts it to: another extension or none gets it appended before the
// dialog's own checks (the question before replacing a file, the check that
// a file to load exists) look at the name.
class RestrictedFileDialog : public QFileDialog {
public:
    RestrictedFileDialog(QWidget *parent, const FileRequest &request)
        : QFileDialog(parent, request.title), m_request(request) {}

    void accept() override {
        const QStringList files = selectedFiles();
        auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (edit && files.size() == 1 && !QFileInfo(files.constFirst()).isDir()) {
            // Into the field itself: selectFile leaves a field with the focus alone.
            const QFileInfo taken(m_request.restrictedPath(files.constFirst()));
            if (taken.filePath() != files.constFirst())
                edit->setText(taken.absolutePath() == directory().absolutePath()
                                  ? taken.fileName()
                                  : taken.filePath());
        }
        QFileDialog::accept();
    }

private:
    const FileRequest &m_request;
};

}  // namespace

QString file_dialog_start(const QString &requested, const QString &documents, const QString &home) {
    if (!requested.isEmpty() && !forbiddenStart(requested)) {
        const QFileInfo start(requested);
        if (start.exists())
            return requested;
        // Not there: a new file's name is offered in its folder; a name
        // without extension is a folder not made yet, and its folder is taken.
        if (start.dir().exists())
            return start.suffix().isEmpty() ? start.absolutePath() : requested;
        // The program's folders inside the documents folder may not be made yet.
        if (usableFolder(documents)) {
            const QString docs = resolved(documents);
            for (QString above = QDir::cleanPath(start.absoluteFilePath());
                 insideFolder(above, docs) && above != docs;) {
                above = QFileInfo(above).absolutePath();
                if (usableFolder(above))
                    return above;
            }
        }
    }
    if (usableFolder(documents))
        return documents;
    if (usableFolder(home))
        return home;
    return QDir::rootPath();
}

int message_box_title_width(const QString &title, const QStyle *style, const QFont &font) {
    // Window managers draw titles in a bold face, beside the window's icon
    // and its buttons (close, maximise, minimise), each about as wide as the
    // title bar is high; one more of those is left for the frame and gaps.
    QFont bold = font;
    bold.setBold(true);
    constexpr int kTitleBarSquares = 5;
    return QFontMetrics(bold).horizontalAdvance(title) +
           kTitleBarSquares * style->pixelMetric(QStyle::PM_TitleBarHeight);
}

void QtUiServices::messageBox(const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok,
                    dialogParent(m_parent.data()));
    // Status descriptions and file names are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    // A short text would make the box narrower than its title, which the
    // title bar then cuts ("Instrum... - Error"): a row as wide as the title
    // needs keeps it whole.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        grid->addItem(new QSpacerItem(message_box_title_width(title, box.style(), box.font()), 0,
                                      QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

FileDialogResult QtUiServices::selectFile(const FileRequest &request, QString *path) {
    RestrictedFileDialog dialog(dialogParent(m_parent.data()), request);
    const bool save = request.mode == FileRequest::Mode::Save;
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!save)
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("&Load"));
    // A file in an existing folder is offered by name; a folder that does not
    // exist yet (the setup folder before the first save) gives way to the
    // nearest one that does, never to the process's working folder.
    const QFileInfo start(file_dialog_start(
        request.startPath, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
        QDir::homePath()));
    if (start.isDir()) {
        dialog.setDirectory(start.absoluteFilePath());
    } else {
        dialog.setDirectory(start.absolutePath());
        dialog.selectFile(start.fileName());
    }
    QStringList filters = request.typeFilters;
    if (!request.defaultPattern.isEmpty())
        filters.prepend(request.defaultPattern);
    if (!request.restrictExtension)
        filters.append(QStringLiteral("All files (*)"));
    dialog.setNameFilters(filters);
    dialog.setOption(QFileDialog::ReadOnly, !request.allowNewFolder);
    if (request.mode == FileRequest::Mode::Save && request.defaultPattern.startsWith("*."))
        dialog.setDefaultSuffix(request.defaultPattern.mid(2));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return FileDialogResult::NoFile;
    const QString chosen = request.restrictedPath(dialog.selectedFiles().constFirst());
    if (path)
        *path = chosen;
    return QFileInfo::exists(chosen) ? FileDialogResult::ExistingFile : FileDialogResult::NewFile;
}

void QtUiServices::beep() {
    QApplication::beep();
}

void QtUiServices::setWaitCursor(bool on) {
    if (on == m_waitCursor)
        return;
    m_waitCursor = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

bool QtUiServices::openDocument(const QString &documentOrUrl) {
    const QUrl url = QFileInfo::exists(documentOrUrl) ? QUrl::fromLocalFile(documentOrUrl)
                                                      : QUrl::fromUserInput(documentOrUrl);
    return QDesktopServices::openUrl(url);
}

int QtUiServices::showHelp(const QString &helpFile, HelpCommand command, int data) {
    // The help pages are HTML, opened in the desktop's browser; a page that is
    // not there opens nothing.
    const QString page = help_page_for(helpFile, command, data);
    if (page.isEmpty())
        return -1;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(page)) ? 0 : -1;
}

}  // namespace parlanto
