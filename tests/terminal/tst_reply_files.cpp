// Save Reply As and Save Block Data As on the transcript's context menu: the
// bytes read, or a block's data alone, written whole or not at all.
#include <cerrno>
#include <cstring>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "ContextMenu.h"
#include "OrdinaryUser.h"
#include "RecordingUiServices.h"
#include "ReplyFiles.h"
#include "Transcript.h"

using namespace parlanto;
using Form = BlockExtent::Form;

// Checks where find_block_data locates the data of a block inside a reply, then saves replies
// through the transcript's context menu and compares the files on disk. Each run gets its own
// temporary folder, recording UI, window, transcript and ReplyFiles, built in init and taken down
// in cleanup. Dialogs a save should raise are queued on the recording UI before the menu item is
// chosen, since they are answered while that choice is being carried out. The metatype declaration
// lets the block form be used as a test data column.
Q_DECLARE_METATYPE(BlockExtent::Form)

namespace {

QByteArray readFile(const QString &path) {
    QFile file(path);
    // The marker makes a missing file differ from an empty one in a failed comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

const QString kErrorTitle = QStringLiteral("Instrument Parlanto - Error");
const QString kSaveReply = QStringLiteral("Save &Reply As ...");
const QString kSaveData = QStringLiteral("Save &Block Data As ...");

}  // namespace

class TestReplyFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::RecordingUiServices> m_ui;
    std::unique_ptr<QWidget> m_window;
    // Not owned here: the layout gives the view to m_window, which deletes it.
    QListView *m_log = nullptr;
    std::unique_ptr<Transcript> m_transcript;
    std::unique_ptr<ReplyFiles> m_replies;

    // Row 0 a command, row 1 the reply `bytes`.
    void exchange(const QByteArray &bytes) {
        m_transcript->append_log_entry(EntryKind::OUT, ":DISP:DATA? PNG");
        // The length is passed along because a reply may contain zero bytes.
        m_transcript->append_log_entry(EntryKind::IN, bytes.constData(), size_t(bytes.size()));
        m_transcript->showNewestEntry();
    }

private slots:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_ui = std::make_unique<test::RecordingUiServices>();
        m_window = std::make_unique<QWidget>();
        m_log = new QListView;
        auto *layout = new QVBoxLayout(m_window.get());
        layout->addWidget(m_log);
        m_transcript = std::make_unique<Transcript>(m_log, nullptr);
        m_replies = std::make_unique<ReplyFiles>(*m_transcript, *m_ui, m_dir->path());
        // The hook looks up m_replies each time a menu opens, so m_replies has to exist for as
        // long as menus can be opened.
        m_transcript->setContextMenuHook(
            [this](QMenu &menu, int row) { m_replies->addMenuItems(menu, row); });
        m_window->resize(400, 300);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup() {
        // A test that failed halfway may leave its menu open, and it must not stay up into the
        // next test.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        // Users go before what they use: m_replies was built on the transcript and the UI, and the
        // transcript on the view inside m_window.
        m_replies.reset();
        m_transcript.reset();
        m_window.reset();
        QVERIFY(m_ui->verifyAllShown());
        m_ui.reset();
        m_dir.reset();
    }

    void findsBlock_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<Form>("form");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        // The length the header states: equal to length for Definite, more than length for Short,
        // and 0 for Indefinite, which states none.
        QTest::addColumn<int>("promised");

        QTest::newRow("plain reply") << QByteArray("1.5\n") << Form::None << 0 << 0 << 0;
        QTest::newRow("empty") << QByteArray() << Form::None << 0 << 0 << 0;
        QTest::newRow("hash alone") << QByteArray("#") << Form::None << 0 << 0 << 0;
        QTest::newRow("no digit count") << QByteArray("#A12") << Form::None << 0 << 0 << 0;
        QTest::newRow("length not digits") << QByteArray("#2x5abc") << Form::None << 0 << 0 << 0;
        // The 4 calls for four length digits but only one arrived. Without a complete header this
        // is no block at all, not a short one.
        QTest::newRow("header cut off") << QByteArray("#41") << Form::None << 0 << 0 << 0;
        // After "#", the 1 says that one length digit follows, and that digit is 5. The data
        // therefore starts at 1 + 1 + 1 = 3 and runs for 5 bytes.
        QTest::newRow("definite") << QByteArray("#15HELLO") << Form::Definite << 3 << 5 << 5;
        QTest::newRow("definite, LF after")
            << QByteArray("#15HELLO\n") << Form::Definite << 3 << 5 << 5;
        QTest::newRow("definite, CR LF after")
            << QByteArray("#15HELLO\r\n") << Form::Definite << 3 << 5 << 5;
        // The length 06 covers "A\nB\nC\n", so the stated length ends the data and not the first
        // LF. Only the last LF is the reply's own line end.
        QTest::newRow("definite, LF inside the data")
            << QByteArray("#206A\nB\nC\n\n") << Form::Definite << 4 << 6 << 6;
        QTest::newRow("definite, empty") << QByteArray("#10\n") << Form::Definite << 3 << 0 << 0;
        QTest::newRow("nine digits")
            << QByteArray("#9000000003abc") << Form::Definite << 11 << 3 << 3;
        // Six header bytes are followed by 3 of the 1000 bytes stated, so length counts what
        // arrived.
        QTest::newRow("short") << QByteArray("#41000abc") << Form::Short << 6 << 3 << 1000;
        QTest::newRow("short, nothing arrived")
            << QByteArray("#3100") << Form::Short << 5 << 0 << 100;
        QTest::newRow("indefinite")
            << QByteArray("#0\x01\x02\n", 5) << Form::Indefinite << 2 << 2 << 0;
        QTest::newRow("indefinite, empty") << QByteArray("#0\n") << Form::Indefinite << 2 << 0 << 0;
        // With no length stated, only a final LF can mark the end of the data, so without it no
        // block is reported.
        QTest::newRow("indefinite without LF") << QByteArray("#0abc") << Form::None << 0 << 0 << 0;
    }
    void findsBlock() {
        QFETCH(QByteArray, reply);
        QFETCH(Form, form);
        QFETCH(int, offset);
        QFETCH(int, length);
        QFETCH(int, promised);
        const BlockExtent block =
            find_block_data(std::string_view(reply.constData(), size_t(reply.size())));
        QCOMPARE(block.form, form);
        // For None only the form is compared; the zeros in those rows are placeholders.
        if (form != Form::None) {
            QCOMPARE(block.offset, size_t(offset));
            QCOMPARE(block.length, size_t(length));
            QCOMPARE(block.promised, size_t(promised));
        }
    }

    void savesThroughContextMenu_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QByteArray>("saved");

        // The size is given because the text contains zero bytes. It also has CR and LF inside,
        // which must reach the file unchanged.
        const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        QTest::newRow("plain reply whole")
            << QByteArray("1.5\n") << kSaveReply << QByteArray("1.5\n");
        QTest::newRow("definite block whole") << QByteArray("#216") + png + "\n"
                                              << kSaveReply << QByteArray("#216") + png + "\n";
        QTest::newRow("definite block data") << QByteArray("#216") + png + "\n" << kSaveData << png;
        // The data contains LF bytes of its own, so only the last one may be taken as the end of
        // the block.
        QTest::newRow("indefinite block data") << QByteArray("#0") + png + "\n" << kSaveData << png;
    }
    void savesThroughContextMenu() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, item);
        QFETCH(QByteArray, saved);
        exchange(reply);
        const QString path = m_dir->filePath(QStringLiteral("screen.png"));
        m_ui->expectFileDialog(FileDialogResult::NewFile, path);
        test::chooseFromContextMenu(m_log, 1, item);
        QCOMPARE(m_ui->pendingFileDialogs(), 0);
        QCOMPARE(m_ui->fileRequests.last().mode, FileRequest::Mode::Save);
        QCOMPARE(m_ui->fileRequests.last().startPath, m_dir->path());
        QCOMPARE(readFile(path), saved);
        // Hidden files are listed too, so a temporary file left over from writing would be
        // noticed.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("screen.png")});
    }

    // Commands have no reply items; a plain reply no block item.
    void itemsOnlyWhereTheyApply() {
        exchange("1.5\n");
        QMenu *menu = test::openContextMenu(m_log, 0);
        QVERIFY(menu);
        QVERIFY(!test::menuItem(menu, kSaveReply));
        menu->close();
        menu = test::openContextMenu(m_log, 1);
        QVERIFY(menu);
        QVERIFY(test::menuItem(menu, kSaveReply));
        QVERIFY(!test::menuItem(menu, kSaveData));
        menu->close();
    }

    // A block that promised more than arrived: said so, no file asked for or written.
    void shortBlockIsNotSavedAsData() {
        // The header states 100000 bytes in six digits, and "PNG..." supplies 6.
        exchange("#6100000PNG...");
        m_ui->expectMessageBox(kErrorTitle,
                               QStringLiteral("The block header of this reply announces %1 bytes "
                                              "of data, but only %2 arrived. The data is not "
                                              "saved.")
                                   .arg(QLocale().toString(100000), QLocale().toString(6)));
        test::chooseFromContextMenu(m_log, 1, kSaveData);
        QCOMPARE(m_ui->pendingMessageBoxes(), 0);
        // The shortfall has to be reported before a file name is asked for.
        QCOMPARE(m_ui->fileRequests.size(), 0);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // An unwritable folder: the system's reason, the old file as it was.
    void unwritablePlaceKeepsOldFile() {
        exchange("#15HELLO\n");
        const QString folder = m_dir->filePath(QStringLiteral("locked"));
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("locked")));
        const QString path = QDir(folder).filePath(QStringLiteral("old.bin"));
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("the file saved before");
        }
        // Opens the temporary folder and the old file to everyone, so that only the missing write
        // permission on the locked folder can stop the save.
        const QFileDevice::Permissions all = QFileDevice::Permissions(0x7777);
        QVERIFY(QFile::setPermissions(m_dir->path(), all));
        QVERIFY(QFile::setPermissions(path, all));
        QVERIFY(QFile::setPermissions(
            folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        m_ui->expectFileDialog(FileDialogResult::ExistingFile, path);
        m_ui->expectMessageBox(kErrorTitle, QString::fromLocal8Bit(std::strerror(EACCES)));
        {
            // Permission bits do not hold back root, so the save runs under this object, which
            // lasts only for this block.
            test::OrdinaryUser user;
            test::chooseFromContextMenu(m_log, 1, kSaveData);
        }
        // Without write permission on the folder, the temporary directory could not delete old.bin
        // when it is removed.
        QVERIFY(
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(m_ui->pendingMessageBoxes(), 0);
        QCOMPARE(readFile(path), QByteArray("the file saved before"));
        // The refused save must not leave a partly written file beside the old one.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("old.bin")});
    }
};

QTEST_MAIN(TestReplyFiles)
#include "tst_reply_files.moc"
