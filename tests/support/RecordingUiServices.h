// UI services for tests: file dialogs are answered from a queue of expected
// requests, message boxes, beeps, wait-cursor changes, documents and help
// requests are recorded. A file dialog nobody expected fails the test.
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
        int command = 0;
        int data = 0;
    };

    // The next file dialog returns `result` (0 nothing chosen, 1 existing
    // file, 2 new file) and hands back `path`.
    void expectFileDialog(int result, const QString &path = {});
    // Expected file dialogs not yet asked for.
    int pendingFileDialogs() const { return int(m_fileAnswers.size()); }

    QList<Message> messages;
    QList<FileRequest> fileRequests;
    QList<QString> documents;
    QList<HelpRequest> helpRequests;
    QList<bool> waitCursorChanges;
    int beeps = 0;
    // What openDocument and showHelp report.
    bool documentOpens = true;

    void messageBox(const QString &title, const QString &text) override;
    int selectFile(const FileRequest &request, QString *path) override;
    void beep() override;
    void setWaitCursor(bool on) override;
    bool openDocument(const QString &documentOrUrl) override;
    int showHelp(const QString &helpFile, int command, int data) override;

private:
    struct FileAnswer {
        int result;
        QString path;
    };
    QList<FileAnswer> m_fileAnswers;
};

}  // namespace parlanto::test
