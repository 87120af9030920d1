#include "QtUiServices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "HelpTopics.h"

namespace parlanto {

namespace {

QWidget *dialogParent(QWidget *configured) {
    return configured ? configured : QApplication::activeWindow();
}

}  // namespace

void QtUiServices::messageBox(const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok,
                    dialogParent(m_parent.data()));
    // Status descriptions and file names are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

FileDialogResult QtUiServices::selectFile(const FileRequest &request, QString *path) {
    QFileDialog dialog(dialogParent(m_parent.data()), request.title);
    dialog.setAcceptMode(request.mode == FileRequest::Mode::Save ? QFileDialog::AcceptSave
                                                                 : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.mode == FileRequest::Mode::Save ? QFileDialog::AnyFile
                                                               : QFileDialog::ExistingFile);
    // A file in an existing folder is offered by name; a folder that does not
    // exist yet (the setup folder before the first save) falls back to the
    // dialog's own choice, its name not taken for a file name.
    const QFileInfo start(request.startPath);
    if (start.isDir()) {
        dialog.setDirectory(start.absoluteFilePath());
    } else if (!request.startPath.isEmpty() && start.dir().exists()) {
        dialog.setDirectory(start.dir());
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
    const QString chosen = dialog.selectedFiles().constFirst();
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
