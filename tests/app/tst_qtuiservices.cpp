// The program's own message box: a VISA description or a file name that looks like
// markup is shown as typed. Its file dialogs: where they start, the Load button,
// and the one extension a setup-file dialog takes.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "QtUiServices.h"

using parlanto::FileDialogResult;
using parlanto::FileRequest;

namespace {

// What a test saw of a file dialog while it was up.
struct DialogSeen {
    QString directory;
    QString acceptText;
    QStringList boxes;  // texts of the dialog's own warnings
    bool stayedOpen = false;
};

// Runs selectFile and, once the dialog is up, types `name` into its file-name
// field and accepts it (or, with an empty name, only looks and cancels). A
// warning the dialog shows is recorded and closed; a dialog that stays open
// after that is cancelled.
FileDialogResult runFileDialog(const FileRequest &request, const QString &name, QString *path,
                               DialogSeen *seen) {
    parlanto::QtUiServices ui;
    QTimer poll;
    int step = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen->boxes << box->text();
            box->accept();
            return;
        }
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return;
        if (step++ == 0) {
            seen->directory = dialog->directory().absolutePath();
            auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            QPushButton *accept = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
            if (buttons && !accept)
                accept = buttons->button(QDialogButtonBox::Save);
            if (accept)
                seen->acceptText = accept->text().remove(QLatin1Char('&'));
        }
        if (step > 1 || name.isEmpty()) {
            seen->stayedOpen = step > 1;
            poll.stop();
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
            return;
        }
        if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            edit->setText(name);
        // From the dialog's own loop, so that a warning it shows runs there too.
        QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
    });
    poll.start(10);
    return ui.selectFile(request, path);
}

FileRequest setupRequest(FileRequest::Mode mode, const QString &start) {
    FileRequest request;
    request.mode = mode;
    request.title = mode == FileRequest::Mode::Load ? QStringLiteral("Load Connection Setup File")
                                                    : QStringLiteral("Save Connection Setup File");
    request.startPath = start;
    request.defaultPattern = QStringLiteral("*.cfg");
    request.restrictExtension = true;
    return request;
}

bool touch(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

}  // namespace

class TestQtUiServices : public QObject {
    Q_OBJECT

private slots:
    void messageBoxShowsPlainText_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("tags") << "Cannot open <b>C:\\setups\\a.cfg</b>";
        QTest::newRow("entity and line break") << "A &amp; B<br>second";
        QTest::newRow("rich text start") << "<html><i>Timeout</i> expired.</html>";
    }

    void messageBoxShowsPlainText() {
        QFETCH(QString, text);
        parlanto::QtUiServices ui;
        QString shownText;
        Qt::TextFormat format = Qt::AutoText;
        QTimer poll;
        // The box runs its own loop; look at it once it is up, then close it.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll.stop();
            if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
                shownText = label->text();
                format = label->textFormat();
            }
            box->accept();
        });
        poll.start(10);
        ui.messageBox(QStringLiteral("Instrument Parlanto - Error"), text);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shownText, text);
    }

    // A box with a short text is still as wide as a title bar needs to show
    // the whole title ("Instrument Parlanto - Error", not "Instrum... - Error").
    void boxKeepsWholeTitle_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("short text") << "Instrument Parlanto - Error"
                                    << "Setup file corrupted.";
        QTest::newRow("one letter") << "Instrument Parlanto - Error"
                                    << "x";
        QTest::newRow("scan title") << "Find Instrument - Error"
                                    << "No space left on device";
    }
    void boxKeepsWholeTitle() {
        QFETCH(QString, title);
        QFETCH(QString, text);
        parlanto::QtUiServices ui;
        int width = 0;
        int needed = 0;
        QString shownTitle;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            poll.stop();
            width = box->width();
            needed = parlanto::message_box_title_width(title, box->style(), box->font());
            shownTitle = box->windowTitle();
            box->accept();
        });
        poll.start(10);
        ui.messageBox(title, text);
        QCOMPARE(shownTitle, title);
        QFont bold = QApplication::font();
        bold.setBold(true);
        QVERIFY(needed > QFontMetrics(bold).horizontalAdvance(title));
        QVERIFY2(width >= needed,
                 qPrintable(QString("%1 px wide, %2 needed").arg(width).arg(needed)));
    }

    // Where a dialog starts: the folder asked for when it exists, else the
    // nearest one above it inside the documents folder, else the documents
    // folder, else home; never in a kernel file system.
    void fileDialogStart_data() {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("documents");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("start");
        // (t) is a temporary folder holding home/Documents/Ostvale/Instrument Parlanto/Setups,
        // home/elsewhere and a link home/kernel to /proc.
        const QString docs = "(t)/home/Documents";
        const QString program = docs + "/Ostvale/Instrument Parlanto";
        QTest::newRow("existing folder") << program << docs << "(t)/home" << program;
        QTest::newRow("file in an existing folder")
            << program + "/bench.cfg" << docs << "(t)/home" << program + "/bench.cfg";
        QTest::newRow("logs folder not made yet")
            << program + "/Logs" << docs << "(t)/home" << program;
        QTest::newRow("file in a folder not made yet")
            << program + "/Logs/2024/a.log" << docs << "(t)/home" << program;
        QTest::newRow("program folder not made yet")
            << "(t)/home/Documents/Other/Instrument" << docs << "(t)/home" << docs;
        QTest::newRow("missing folder outside the documents")
            << "(t)/gone/a.cfg" << docs << "(t)/home" << docs;
        QTest::newRow("no start asked") << "" << docs << "(t)/home" << docs;
        QTest::newRow("no documents folder") << "(t)/gone/deeper"
                                             << "(t)/home/NoDocuments"
                                             << "(t)/home"
                                             << "(t)/home";
        QTest::newRow("new file in a folder outside the documents")
            << "(t)/home/elsewhere/new.log" << docs << "(t)/home"
            << "(t)/home/elsewhere/new.log";
        QTest::newRow("folder not made yet outside the documents")
            << "(t)/home/elsewhere/Logs" << docs << "(t)/home"
            << "(t)/home/elsewhere";
        QTest::newRow("/proc") << "/proc" << docs << "(t)/home" << docs;
        QTest::newRow("a process's folder") << "/proc/self/fd" << docs << "(t)/home" << docs;
        QTest::newRow("/sys") << "/sys/kernel" << docs << "(t)/home" << docs;
        QTest::newRow("/dev") << "/dev" << docs << "(t)/home" << docs;
        QTest::newRow("/dev, a file") << "/dev/null" << docs << "(t)/home" << docs;
        QTest::newRow("link to /proc") << "(t)/home/kernel" << docs << "(t)/home" << docs;
        QTest::newRow("documents in /proc") << "/proc/1"
                                            << "/proc"
                                            << "(t)/home"
                                            << "(t)/home";
        QTest::newRow("nothing left") << "/proc/1"
                                      << "/proc"
                                      << "/dev"
                                      << "/";
        QTest::newRow("a folder beside /proc") << "(t)/home/elsewhere" << docs << "(t)/home"
                                               << "(t)/home/elsewhere";
    }
    void fileDialogStart() {
        QFETCH(QString, requested);
        QFETCH(QString, documents);
        QFETCH(QString, home);
        QFETCH(QString, start);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("home/Documents/Ostvale/Instrument Parlanto/Setups"));
        QVERIFY(QDir(dir.path()).mkpath("home/elsewhere"));
        QVERIFY(QFile::link("/proc", dir.filePath("home/kernel")));
        for (QString *text : {&requested, &documents, &home, &start})
            text->replace("(t)", dir.path());
        QCOMPARE(parlanto::file_dialog_start(requested, documents, home), start);
    }

    // The dialog itself starts there: a setup folder not made yet gives way
    // to the documents folder, not to the process's working folder.
    void fileDialogOpensInNearestFolder() {
        QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath("Documents"));
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        const QString oldCwd = QDir::currentPath();
        QDir::setCurrent(QStringLiteral("/"));
        DialogSeen seen;
        QString path;
        const FileDialogResult result =
            runFileDialog(setupRequest(FileRequest::Mode::Save,
                                       home.filePath("Documents/Ostvale/Instrument Parlanto")),
                          QString(), &path, &seen);
        QDir::setCurrent(oldCwd);
        qputenv("HOME", oldHome);
        if (!oldConfig.isNull())
            qputenv("XDG_CONFIG_HOME", oldConfig);
        QCOMPARE(result, FileDialogResult::NoFile);
        QCOMPARE(seen.directory, QDir(home.filePath("Documents")).absolutePath());
    }

    // Setup files: the Load dialog's button says "Load"; whatever name is
    // typed, the file taken has the extension ".cfg", and a file to load
    // must exist under that name.
    void setupFileDialog_data() {
        QTest::addColumn<bool>("load");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("taken");  // empty: nothing taken
        QTest::addColumn<bool>("warned");
        QTest::newRow("save, another extension") << false << "plain.txt"
                                                 << "plain.txt.cfg" << false;
        QTest::newRow("save, no extension") << false << "bench"
                                            << "bench.cfg" << false;
        QTest::newRow("save, a dot in the name") << false << "bench-2.5V"
                                                 << "bench-2.5V.cfg" << false;
        QTest::newRow("save, .cfg") << false << "new.cfg"
                                    << "new.cfg" << false;
        QTest::newRow("load, .cfg") << true << "gpib.cfg"
                                    << "gpib.cfg" << false;
        QTest::newRow("load, .CFG") << true << "UPPER.CFG"
                                    << "UPPER.CFG" << false;
        QTest::newRow("load, a .txt file") << true << "gpib.txt"
                                           << "" << true;
        QTest::newRow("load, no extension") << true << "gpib"
                                            << "gpib.cfg" << false;
    }
    void setupFileDialog() {
        QFETCH(bool, load);
        QFETCH(QString, typed);
        QFETCH(QString, taken);
        QFETCH(bool, warned);
        QTemporaryDir dir;
        for (const char *name : {"gpib.cfg", "UPPER.CFG", "gpib.txt"})
            QVERIFY(touch(dir.filePath(QLatin1String(name))));
        DialogSeen seen;
        QString path;
        const FileDialogResult result = runFileDialog(
            setupRequest(load ? FileRequest::Mode::Load : FileRequest::Mode::Save, dir.path()),
            typed, &path, &seen);
        QCOMPARE(seen.acceptText, load ? QString("Load") : QString("Save"));
        QCOMPARE(seen.boxes.size(), warned ? 1 : 0);
        if (taken.isEmpty()) {
            QCOMPARE(result, FileDialogResult::NoFile);
            QVERIFY(seen.stayedOpen);
            QVERIFY2(seen.boxes.value(0).contains("gpib.txt.cfg"), qPrintable(seen.boxes.value(0)));
        } else {
            QCOMPARE(path, dir.filePath(taken));
            QCOMPARE(result, QFile::exists(path) ? FileDialogResult::ExistingFile
                                                 : FileDialogResult::NewFile);
        }
    }
};

QTEST_MAIN(TestQtUiServices)
#include "tst_qtuiservices.moc"
