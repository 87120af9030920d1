// The View menu: Clear Log, Save Log to File (byte for byte, and never losing
// the file it replaces), Clear Commandline Buffer.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>

#include "CommandHistory.h"
#include "FileSizeLimit.h"
#include "OrdinaryUser.h"
#include "RecordingUiServices.h"
#include "Transcript.h"
#include "ViewCommands.h"

using namespace parlanto;

namespace {

// A file that cannot be opened gives a marker text rather than an empty array, so a missing file
// is not mistaken for an empty one. clearedLogSavesEmptyFileOverExisting() depends on that
// difference.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

using test::FileSizeLimit;
using test::OrdinaryUser;

}  // namespace

// Each test, and each data row, gets fresh objects from init(), so none may count on entries,
// files or a save path left by another.
class TestViewCommands : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::RecordingUiServices> m_uiServices;
    std::unique_ptr<QListView> m_log;
    std::unique_ptr<QComboBox> m_command;
    std::unique_ptr<Transcript> m_transcript;
    std::unique_ptr<CommandHistory> m_history;
    std::unique_ptr<ViewCommands> m_view;

    QString logFolder() const { return m_dir->filePath(QStringLiteral("Logs")); }

    // Two entries, command and reply. The reply ends in a raw newline, which the saved file spells
    // as <LF>; idnFile() gives the matching 64 bytes.
    void addIdnExchange() {
        m_transcript->append_log_entry(EntryKind::OUT, "*IDN?");
        m_transcript->append_log_entry(EntryKind::IN,
                                       "Ostvale Instruments,DM-3065,OV000123,1.02\n");
    }

    // The saved file of the *IDN? exchange.
    static QByteArray idnFile() {
        return "<OUT>\t*IDN?\n<IN> \tOstvale Instruments,DM-3065,OV000123,1.02<LF>\n";
    }

    // Save Log to File through the menu, the dialog answering `path`.
    void saveThroughMenu(const QString &path,
                         FileDialogResult dialogResult = FileDialogResult::NewFile) {
        // The answer has to be queued before the menu command, which asks for it while it runs.
        // With nothing pending afterwards, the dialog really was opened.
        m_uiServices->expectFileDialog(dialogResult, path);
        m_view->cb_menu_view(ViewItem::SaveLog);
        QCOMPARE(m_uiServices->pendingFileDialogs(), 0);
    }

    // The files of `folder` other than the given ones: what a save left behind.
    QStringList strayFiles(const QString &folder, const QStringList &expected) const {
        // Hidden and system entries are listed too, since a temporary file may carry a leading
        // dot. Folders are not, so Logs does not count as stray.
        QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : expected)
            files.removeAll(name);
        return files;
    }

private slots:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("Logs")));
        m_uiServices = std::make_unique<test::RecordingUiServices>();
        m_log = std::make_unique<QListView>();
        m_command = std::make_unique<QComboBox>();
        m_command->setEditable(true);
        m_transcript = std::make_unique<Transcript>(m_log.get(), m_command.get());
        m_history = std::make_unique<CommandHistory>();
        m_history->attach(m_command.get());
        m_view =
            std::make_unique<ViewCommands>(*m_transcript, *m_history, *m_uiServices, logFolder());
    }
    void cleanup() {
        // Released in the reverse order of init(), so that no object outlives a widget or service
        // it was given. The folder goes only after the view that saves into it.
        m_view.reset();
        m_history.reset();
        m_transcript.reset();
        m_command.reset();
        m_log.reset();
        m_dir.reset();
        // Asked last, when the view is gone and can raise no more dialogs, but while the recorder
        // still exists.
        QVERIFY(m_uiServices->verifyAllShown());
        m_uiServices.reset();
    }

    void saveDialogStartsInLogFolderThenAtLastFile() {
        addIdnExchange();
        const QString first = QDir(logFolder()).filePath(QStringLiteral("first.log"));
        saveThroughMenu(first);
        QCOMPARE(m_uiServices->fileRequests.size(), 1);
        // The reference points into the recorder's list, and a second save adds to that list.
        // Hence the first request is examined completely before saveThroughMenu() runs again.
        const FileRequest &request = m_uiServices->fileRequests.first();
        QCOMPARE(request.mode, FileRequest::Mode::Save);
        QCOMPARE(request.title, QString("Instrument Parlanto - Save Log to File"));
        QCOMPARE(request.startPath, logFolder());
        QCOMPARE(request.defaultPattern, QString("*.log"));
        QCOMPARE(request.typeFilters, (QStringList{"Textfiles (*.txt)", "Textfiles (*.log)",
                                                   "Separated values (*.csv)"}));
        QVERIFY(!request.restrictExtension);
        QVERIFY(request.allowNewFolder);
        QCOMPARE(readFile(first), idnFile());

        const QString second = m_dir->filePath(QStringLiteral("second.txt"));
        saveThroughMenu(second);
        QCOMPARE(m_uiServices->fileRequests.last().startPath, first);
        QCOMPARE(m_view->savePath(), second);
        QCOMPARE(readFile(second), idnFile());
        QVERIFY(m_uiServices->messages.isEmpty());
    }

    void cancelledDialogWritesNothing() {
        addIdnExchange();
        saveThroughMenu(QString(), FileDialogResult::NoFile);
        QCOMPARE(m_view->savePath(), logFolder());
        QVERIFY(strayFiles(logFolder(), {}).isEmpty());
        QVERIFY(m_uiServices->messages.isEmpty());
    }

    void savedLinesForEveryKind() {
        m_transcript->append_log_entry(EntryKind::CTL, "Connect");
        m_transcript->append_log_entry(EntryKind::OUT, "");
        m_transcript->append_log_entry(EntryKind::ERR,
                                       "Timeout expired before operation completed.");
        // Bytes that would break the line format are spelled out: CR and LF by name, others as two
        // hex digits, so the tab becomes <09> and 0xB0 becomes <B0>. One entry thus stays one
        // line.
        m_transcript->append_log_entry(EntryKind::IN, "\t\xB0\r\n");
        // An entry whose kind is none of the four.
        m_transcript->model()->append(static_cast<EntryKind>(7), "odd");
        const QString path = m_dir->filePath(QStringLiteral("kinds.log"));
        QCOMPARE(m_view->save_log(path), 0);
        QCOMPARE(readFile(path), QByteArray("<CTL>\tConnect\n"
                                            "<OUT>\t\n"
                                            "<ERR>\tTimeout expired before operation completed.\n"
                                            "<IN> \t<09><B0><CR><LF>\n"
                                            "<?}\todd\n"));
    }

    // Replies far longer than a row shows are saved whole, byte for byte, while
    // the view shows them cut.
    void savesLongRepliesWhole() {
        // The bytes run from 0 to 255 again and again, so the reply holds zeros, control codes and
        // bytes above 127. Escaping makes it longer than kDisplayLimit, although its raw length
        // equals that limit.
        QByteArray waveform(kDisplayLimit, '\0');
        for (int i = 0; i < waveform.size(); ++i)
            waveform[i] = char(i & 0xff);
        m_log->resize(300, 200);
        m_log->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_log.get()));
        m_transcript->append_log_entry(EntryKind::OUT, "CURV?");
        // The length must be passed: the first byte is zero, and read as a C string this reply
        // would be empty.
        m_transcript->append_log_entry(EntryKind::IN, waveform.constData(),
                                       size_t(waveform.size()));
        // The pointer into the temporary array is good until the call returns. The expected text
        // below needs kDisplayLimit - 1 letters from this reply, so 300000 must not fall below
        // that.
        m_transcript->append_log_entry(EntryKind::IN, QByteArray(300000, 'a').constData());
        QTRY_COMPARE(m_log->currentIndex().row(), 2);
        m_log->viewport()->repaint();

        std::vector<char> shown(static_cast<size_t>(kDisplayLimit));
        // The expected text comes from the display escaper itself. A result of kDisplayLimit - 1
        // shows that it was cut at the limit, and the saved line holds this same cut form.
        const int n = escape_bytes_for_display(waveform.constData(), size_t(waveform.size()),
                                               shown.data(), kDisplayLimit);
        QCOMPARE(n, kDisplayLimit - 1);
        const QString path = m_dir->filePath(QStringLiteral("waveform.log"));
        QCOMPARE(m_view->save_log(path), 0);
        const QByteArray saved = readFile(path);
        const QByteArray expected = "<OUT>\tCURV?\n<IN> \t" + QByteArray(shown.data(), n) +
                                    "\n<IN> \t" + QByteArray(kDisplayLimit - 1, 'a') + "\n";
        QCOMPARE(saved.size(), expected.size());
        QVERIFY(saved == expected);
    }

    // Clear Log, then save: an empty file, also in place of an existing one,
    // which keeps its permissions.
    void clearedLogSavesEmptyFileOverExisting() {
        addIdnExchange();
        const QString path = m_dir->filePath(QStringLiteral("old.log"));
        QVERIFY(writeFile(path, "an older log\n"));
        QVERIFY(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        m_view->cb_menu_view(ViewItem::ClearLog);
        QCOMPARE(m_transcript->model()->count(), 0);
        saveThroughMenu(path, FileDialogResult::ExistingFile);
        QCOMPARE(readFile(path), QByteArray());
        // The mask drops the 0x0700 bits, which describe the user running the test and so vary.
        // For the owner, 0x6640 & 0x7077 leaves 0x6040, the value expected.
        QCOMPARE(QFile::permissions(path) & QFileDevice::Permissions(0x7077),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QVERIFY(strayFiles(m_dir->path(), {"old.log"}).isEmpty());
        QVERIFY(m_uiServices->messages.isEmpty());
    }

    void replacesExistingFile() {
        addIdnExchange();
        const QString path = m_dir->filePath(QStringLiteral("old.log"));
        // The 5000 old bytes outnumber the 64 new ones, so a save that wrote over the start of the
        // file without shortening it would leave a tail of x.
        QVERIFY(writeFile(path, QByteArray(5000, 'x')));
        saveThroughMenu(path, FileDialogResult::ExistingFile);
        QCOMPARE(readFile(path), idnFile());
        QVERIFY(m_uiServices->messages.isEmpty());
    }

    // A link stays a link; the file it names gets the new content.
    void savingThroughLinkReplacesItsTarget() {
        addIdnExchange();
        const QString target = m_dir->filePath(QStringLiteral("target.log"));
        const QString link = QDir(logFolder()).filePath(QStringLiteral("link.log"));
        QVERIFY(writeFile(target, "old\n"));
        QVERIFY(QFile::link(target, link));
        QCOMPARE(m_view->save_log(link), 0);
        // Moving a new file onto the link's own path would turn the link into a plain file, with
        // the target still holding "old".
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readFile(target), idnFile());
    }

    // Every failure shows the system's text, leaves the transcript and any
    // file at the path as they were, and leaves no temporary file behind.
    void failures_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("error");
        QTest::newRow("unwritable folder") << "folder" << EACCES;
        QTest::newRow("write fails half-way") << "size" << EFBIG;
        QTest::newRow("path is a folder") << "rename" << EISDIR;
        QTest::newRow("file is read-only") << "read-only" << EACCES;
    }
    void failures() {
        QFETCH(QString, failure);
        QFETCH(int, error);
        // 2000 exchanges of 64 bytes make a log of 128000 bytes, well past the limit of 4096 set
        // in the "size" row, and 4000 entries to count at the end.
        for (int i = 0; i < 2000; ++i)
            addIdnExchange();
        const QString folder = m_dir->filePath(QStringLiteral("target"));
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("target")));
        QString path = QDir(folder).filePath(QStringLiteral("kept.log"));
        const QByteArray old("the log saved before\n");
        QVERIFY(writeFile(path, old));

        // Open to everyone, so that an ordinary user reaches the folder.
        const QFileDevice::Permissions all = QFileDevice::Permissions(0x7777);
        QVERIFY(QFile::setPermissions(m_dir->path(), all));
        QVERIFY(QFile::setPermissions(folder, all));
        m_uiServices->expectMessageBox("Instrument Parlanto - Error", systemText(error));
        int result = 0;
        if (failure == "folder") {
            // Read and enter for owner and others alike, write for neither, so the row does not
            // depend on which of them the ordinary user is.
            QVERIFY(QFile::setPermissions(
                folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
            // Permission bits do not bind root, hence the ordinary user. The object lives only to
            // the end of this branch, so the permissions are restored after it is gone.
            OrdinaryUser user;
            result = m_view->save_log(path);
        } else if (failure == "size") {
            FileSizeLimit limit(4096);
            result = m_view->save_log(path);
        } else if (failure == "read-only") {
            // The folder stays writable, so swapping in a new file would succeed; the save must
            // refuse because of the file's own mode.
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadOther));
            OrdinaryUser user;
            result = m_view->save_log(path);
        } else {
            path = folder;
            result = m_view->save_log(path);
        }
        // Restored before any check below can return early: without write permission on the folder
        // its files could not be removed with the temporary directory.
        QVERIFY(
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QCOMPARE(result, error);
        QCOMPARE(m_uiServices->pendingMessageBoxes(), 0);
        QCOMPARE(readFile(QDir(folder).filePath(QStringLiteral("kept.log"))), old);
        QCOMPARE(strayFiles(folder, {"kept.log"}), QStringList());
        // With the folder itself as the path, a temporary file made beside it would land here, in
        // the parent.
        QCOMPARE(strayFiles(m_dir->path(), {}), QStringList());
        QCOMPARE(m_transcript->model()->count(), 4000);
    }

    void clearCommandlineBufferLeavesTranscript() {
        addIdnExchange();
        m_history->remember_command("*IDN?");
        m_history->remember_command("*RST");
        m_view->cb_menu_view(ViewItem::ClearCommandBuffer);
        QCOMPARE(m_history->count(), 0);
        QCOMPARE(m_command->count(), 0);
        QCOMPARE(m_transcript->model()->count(), 2);
    }

    // Clearing the log must not touch the remembered command, neither in the history nor in the
    // combo box.
    void clearLogLeavesHistory() {
        addIdnExchange();
        m_history->remember_command("*IDN?");
        m_view->cb_menu_view(ViewItem::ClearLog);
        QCOMPARE(m_transcript->model()->count(), 0);
        QCOMPARE(m_history->count(), 1);
        QCOMPARE(m_command->itemText(0), QString("*IDN?"));
    }

    // A million entries go out whole, one line each.
    void savesMillionEntries() {
        // i & 3 runs through the four kinds. The checks below tie 0 to IN, 1 to OUT and 3 to CTL,
        // since the last i, 999999, is 4 * 249999 + 3. The model takes the text as it is, with
        // "<LF>" already spelled out.
        for (int i = 0; i < 1000000; ++i)
            m_transcript->model()->append(EntryKind(i & 3), "MEAS:VOLT:DC? +1.234500E+00<LF>");
        const QString path = m_dir->filePath(QStringLiteral("million.log"));
        QCOMPARE(m_view->save_log(path), 0);
        const QByteArray saved = readFile(path);
        QCOMPARE(saved.count('\n'), 1000000);
        QVERIFY(saved.startsWith("<IN> \tMEAS:VOLT:DC? +1.234500E+00<LF>\n<OUT>\t"));
        QVERIFY(saved.endsWith("<CTL>\tMEAS:VOLT:DC? +1.234500E+00<LF>\n"));
    }
};

QTEST_MAIN(TestViewCommands)
#include "tst_view_commands.moc"
