// UI services for tests. Strict: a message box must be declared with
// expectMessageBox and a file dialog with expectFileDialog before it shows; an
// undeclared one, or one that differs from the declaration, fails the running
// test at once, and a declared one that never showed fails it when
// verifyAllShown() runs (at the latest when the recorder is destroyed).
// Beeps, wait-cursor changes, documents and help requests are recorded.
#pragma once

#include <QList>
#include <QString>

#include "UiServices.h"

namespace parlanto::test {

class RecordingUiServices : public UiServices {
public:
    struct Message {
        QString title;
        QString text;
    };
    struct HelpRequest {
        QString helpFile;
        HelpCommand command = HelpCommand::Contents;
        int data = 0;
    };

    RecordingUiServices() = default;
    RecordingUiServices(const RecordingUiServices &) = default;
    RecordingUiServices &operator=(const RecordingUiServices &) = default;
    ~RecordingUiServices() override;

    // The next message box shows exactly this title and text.
    void expectMessageBox(const QString &title, const QString &text);
    // The next file dialog returns `result` and hands back `path`.
    void expectFileDialog(FileDialogResult result, const QString &path = {});
    // Declared boxes and file dialogs not shown yet.
    int pendingMessageBoxes() const { return int(m_expectedBoxes.size()); }
    int pendingFileDialogs() const { return int(m_fileAnswers.size()); }
    // Fails the running test for every declaration not used, then forgets them.
    // Returns true when nothing was pending.
    bool verifyAllShown();

    // Every message box shown, in order.
    QList<Message> messages;
    QList<FileRequest> fileRequests;
    QList<QString> documents;
    QList<HelpRequest> helpRequests;
    QList<bool> waitCursorChanges;
    int beeps = 0;
    // What openDocument and showHelp report.
    bool documentOpens = true;

    void messageBox(const QString &title, const QString &text) override;
    FileDialogResult selectFile(const FileRequest &request, QString *path) override;
    void beep() override;
    void setWaitCursor(bool on) override;
    bool openDocument(const QString &documentOrUrl) override;
    int showHelp(const QString &helpFile, HelpCommand command, int data) override;

private:
    struct FileAnswer {
        FileDialogResult result;
        QString path;
    };
    QList<Message> m_expectedBoxes;
    QList<FileAnswer> m_fileAnswers;
};

}  // namespace parlanto::test
