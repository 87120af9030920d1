#include "RecordingUiServices.h"

#include <QTest>

namespace parlanto::test {

void RecordingUiServices::expectFileDialog(int result, const QString &path) {
    m_fileAnswers.append({result, path});
}

void RecordingUiServices::messageBox(const QString &title, const QString &text) {
    messages.append({title, text});
}

int RecordingUiServices::selectFile(const FileRequest &request, QString *path) {
    fileRequests.append(request);
    if (m_fileAnswers.isEmpty()) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected file dialog \"%1\"").arg(request.title)),
                     __FILE__, __LINE__);
        return 0;
    }
    const FileAnswer answer = m_fileAnswers.takeFirst();
    if (path && answer.result != 0)
        *path = answer.path;
    return answer.result;
}

void RecordingUiServices::beep() {
    ++beeps;
}

void RecordingUiServices::setWaitCursor(bool on) {
    waitCursorChanges.append(on);
}

bool RecordingUiServices::openDocument(const QString &documentOrUrl) {
    documents.append(documentOrUrl);
    return documentOpens;
}

int RecordingUiServices::showHelp(const QString &helpFile, int command, int data) {
    helpRequests.append({helpFile, command, data});
    return documentOpens ? 0 : -1;
}

}  // namespace parlanto::test
