/*
 * Takes the place of the user interface in tests: calls are recorded for the test to inspect, and
 * nothing is shown. Message boxes and file dialogs must also be declared beforehand, and are
 * matched in the order of declaration; an undeclared one fails the test when it comes, and one
 * that never came fails it in verifyAllShown(), at the latest from the destructor.
 */
#include "RecordingUiServices.h"

#include <QTest>

namespace parlanto::test {

namespace {

void fail(const QString &why) {
    // The reported location is this line whichever test is running, so the message itself has to
    // identify the box or dialog.
    QTest::qFail(qPrintable(why), __FILE__, __LINE__);
}

}  // namespace

RecordingUiServices::~RecordingUiServices() {
    verifyAllShown();
}

void RecordingUiServices::expectMessageBox(const QString &title, const QString &text) {
    m_expectedBoxes.append({title, text});
}

void RecordingUiServices::expectFileDialog(FileDialogResult result, const QString &path) {
    m_fileAnswers.append({result, path});
}

bool RecordingUiServices::verifyAllShown() {
    const bool clean = m_expectedBoxes.isEmpty() && m_fileAnswers.isEmpty();
    for (const Message &box : std::as_const(m_expectedBoxes))
        fail(QStringLiteral("message box \"%1\" (\"%2\") was declared but not shown")
                 .arg(box.title, box.text));
    for (const FileAnswer &answer : std::as_const(m_fileAnswers))
        fail(QStringLiteral("a file dialog was declared but not shown (answer \"%1\")")
                 .arg(answer.path));
    // Emptied so that a later call, such as the destructor's, does not report the same
    // declarations twice.
    m_expectedBoxes.clear();
    m_fileAnswers.clear();
    return clean;
}

void RecordingUiServices::messageBox(const QString &title, const QString &text) {
    // Recorded before the check, so unexpected boxes are listed too.
    messages.append({title, text});
    if (m_expectedBoxes.isEmpty()) {
        fail(QStringLiteral("unexpected message box \"%1\": \"%2\"").arg(title, text));
        return;
    }
    // Used up even on a mismatch: with A and B declared, showing X and then B gives one failure,
    // not two.
    const Message expected = m_expectedBoxes.takeFirst();
    if (expected.title != title || expected.text != text)
        fail(QStringLiteral("message box \"%1\": \"%2\" shown where \"%3\": \"%4\" was declared")
                 .arg(title, text, expected.title, expected.text));
}

FileDialogResult RecordingUiServices::selectFile(const FileRequest &request, QString *path) {
    fileRequests.append(request);
    if (m_fileAnswers.isEmpty()) {
        fail(QStringLiteral("unexpected file dialog \"%1\"").arg(request.title));
        return FileDialogResult::NoFile;
    }
    const FileAnswer answer = m_fileAnswers.takeFirst();
    // With NoFile the caller's path stays untouched; a null path is accepted.
    if (path && answer.result != FileDialogResult::NoFile)
        *path = answer.path;
    return answer.result;
}

void RecordingUiServices::beep() {
    ++beeps;
}

void RecordingUiServices::setWaitCursor(bool on) {
    // Keeps the whole sequence, so a test can check that each "on" was followed by an "off".
    waitCursorChanges.append(on);
}

bool RecordingUiServices::openDocument(const QString &documentOrUrl) {
    documents.append(documentOrUrl);
    return documentOpens;
}

int RecordingUiServices::showHelp(const QString &helpFile, HelpCommand command, int data) {
    helpRequests.append({helpFile, command, data});
    // documentOpens decides here as well as in openDocument().
    return documentOpens ? 0 : -1;
}

}  // namespace parlanto::test
