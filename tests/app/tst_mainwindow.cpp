// The running program's main window: start-up state, command controls,
// layout and geometry, the ways out, all through the real VISA binding.
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#include "App.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "RecordingUiServices.h"
#include "TemporaryProfile.h"
#include "Transcript.h"
#include "ui_MAIN.h"

using namespace parlanto;

// Runs a complete App inside the test process and checks what its main window shows, how it lays
// itself out and what it leaves in the preference store. init() gives each test and each data row
// a new temporary profile, start() builds and starts an App on it, and cleanup() stops whatever is
// still running. Some tests stop the App and start another on the same profile, so that the second
// run reads what the first one stored. Whatever a run should find, such as a hive, a documents
// folder or an application font, must be in place before start(). Tests that need an online window
// only set the session state through setOnline() and open no instrument.
class TestMainWindow : public QObject {
    Q_OBJECT

    QScopedPointer<test::TemporaryProfile> m_dir;
    // One recorder serves the whole test run, so cleanup() checks it after each test.
    test::RecordingUiServices m_ui;
    // Declared last and so destroyed first, before the recorder and the profile it was started
    // with. Empty between tests and after exitAndStop().
    std::unique_ptr<App> m_app;

    // Starts a run on the current profile. A restart must reset m_app first: make_unique builds
    // the new App before the assignment destroys the old one, and two would exist at once.
    App &start() {
        m_app = std::make_unique<App>(m_ui);
        const int status = m_app->startUp("parlanto");
        // A QVERIFY here would only return from this helper and let the test go on with an App
        // that has not started; qFatal ends the test program instead.
        if (status != 0)
            qFatal("start-up failed: %d", status);
        return *m_app;
    }
    // Ends a run in the order a user's exit takes: the exit command captures the window geometry,
    // shutDown() discards the window and stores the preferences, and only then is the App
    // destroyed. The profile stays, so a following start() finds what was stored.
    void exitAndStop() {
        m_app->cb_menu_exit();
        m_app->shutDown();
        m_app.reset();
    }
    // Valid only between start() and shutDown(), which discards the window.
    MainWindow &window() { return *m_app->mainWindow(); }
    Ui::MAIN &ui() { return window().ui(); }
    // Puts the window in its online look under the given alias, or offline for a null pointer.
    // Only the state is changed, with no session behind it, so a test goes back offline before the
    // App is shut down.
    void setOnline(const char *alias) {
        SessionState &s = m_app->sessionState();
        s.online = alias ? 1 : 0;
        std::strcpy(s.alias, alias ? alias : "");
        // Changing the state does not by itself change the window; this call brings title and
        // controls in line with it.
        window().update_main_window();
    }
    QRect panelRect(QWidget *w) { return window().panelRect(w); }
    // Replaces the user hive with the REGEDIT4 header and the given body. Call it before start().
    // The file is flushed and closed when f goes out of scope.
    void writeHive(const QByteArray &body) {
        QFile f(m_dir->userHive());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("REGEDIT4\r\n\r\n" + body);
    }
    // Builds the text of the Panel key from raw numbers. They are 64 bits wide so that a row can
    // hold both 0x80000000 and negative values without a sign change on the way in.
    static QByteArray panelKey(qint64 top, qint64 left, qint64 height, qint64 width, int zoom) {
        // A dword is written as eight hexadecimal digits of the 32-bit pattern: 40 gives 00000028,
        // and -5000 wraps to ffffec78, which reads back as -5000 when taken as signed.
        auto dword = [](qint64 v) {
            return QByteArray::number(uint32_t(v), 16).rightJustified(8, '0');
        };
        return "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\r\n"
               "\"Height\"=dword:" +
               dword(height) + "\r\n\"Width\"=dword:" + dword(width) +
               "\r\n\"Top\"=dword:" + dword(top) + "\r\n\"Left\"=dword:" + dword(left) +
               "\r\n\"Zoom\"=dword:" + dword(zoom) + "\r\n\r\n";
    }
    // Takes the geometry in Qt's order and hands it on in the key's order: QRect(40, 50, 640, 420)
    // becomes top 50, left 40, height 420, width 640.
    static QByteArray panelKey(const QRect &normal, int zoom) {
        return panelKey(normal.top(), normal.left(), normal.height(), normal.width(), zoom);
    }

private slots:
    void init() { m_dir.reset(new test::TemporaryProfile); }
    // Runs after each test and data row, also after a failed one, so the App may still be up and
    // in any state the test had reached.
    void cleanup() {
        if (m_app) {
            // A test that failed between its two setOnline() calls leaves the flag set with no
            // session behind it; the shutdown must not find it so.
            m_app->sessionState().online = 0;
            m_app->shutDown();
            m_app.reset();
        }
        // Checked after the shutdown, so that a message shown while stopping counts too. A test
        // here may leave no message behind.
        QVERIFY(m_ui.verifyAllShown());
        QVERIFY(m_ui.messages.isEmpty());
    }

    void startsOffline() {
        start();
        QVERIFY(window().isVisible());
        QCOMPARE(window().windowTitle(), QString("<OFFLINE> - Instrument Parlanto"));
        QVERIFY(!ui().MENUMAIN_FILE_SAVE->isEnabled());
        QVERIFY(ui().MENUMAIN_FILE_OPEN->isEnabled());
        QVERIFY(ui().MENUMAIN_INSTR_CONNECT->isEnabled());
        QVERIFY(!ui().MENUMAIN_INSTR_DISCONNECT->isEnabled());
        QVERIFY(!ui().MENUMAIN_INSTR_SETUP->isEnabled());
        QVERIFY(!ui().MENUMAIN_TOOLS_4882->menuAction()->isEnabled());
        for (QWidget *w : std::initializer_list<QWidget *>{ui().MAIN_COMMAND, ui().MAIN_WRITE,
                                                           ui().MAIN_READ, ui().MAIN_BYTES})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        // The VISA resource manager is opened by the start-up itself, before there is any
        // connection to an instrument.
        QVERIFY(m_app->defaultRM() != VI_NULL);
        QCOMPARE(m_app->sessionState().online, 0);
        // The machine hive records the installation; the user hive waits for the exit.
        QVERIFY(QFile::exists(m_dir->filePath("machine.reg")));
        QVERIFY(!QFile::exists(m_dir->filePath("user.reg")));
    }

    void onlinePresentation() {
        start();
        setOnline("GPIB0::5::INSTR");
        QCOMPARE(window().windowTitle(), QString("GPIB0::5::INSTR - Instrument Parlanto"));
        QVERIFY(ui().MENUMAIN_FILE_SAVE->isEnabled());
        QVERIFY(!ui().MENUMAIN_INSTR_CONNECT->isEnabled());
        QVERIFY(ui().MENUMAIN_INSTR_DISCONNECT->isEnabled());
        QVERIFY(ui().MENUMAIN_INSTR_SETUP->isEnabled());
        QVERIFY(ui().MENUMAIN_TOOLS_4882->menuAction()->isEnabled());
        for (QWidget *w : std::initializer_list<QWidget *>{ui().MAIN_COMMAND, ui().MAIN_WRITE,
                                                           ui().MAIN_READ, ui().MAIN_BYTES})
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
        // The way back is checked too: going offline must restore the title and disable the
        // controls again, not just leave them as the start-up set them.
        setOnline(nullptr);
        QCOMPARE(window().windowTitle(), QString("<OFFLINE> - Instrument Parlanto"));
        for (QWidget *w : std::initializer_list<QWidget *>{ui().MAIN_COMMAND, ui().MAIN_WRITE,
                                                           ui().MAIN_READ, ui().MAIN_BYTES})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    }

    // The title shows the alias as the library gave it, decoded as UTF-8 and
    // on one line.
    void titleShowsTheAliasAsUtf8_data() {
        QTest::addColumn<QByteArray>("alias");
        QTest::addColumn<QString>("title");
        // The two bytes CE A9 are one character, the Greek capital omega, and pass through
        // unchanged. The escapes work because the letter after them is no hexadecimal digit; one
        // that is would be taken into the escape.
        QTest::newRow("UTF-8") << QByteArray("\xCE\xA9mega")
                               << QString::fromUtf8("\xCE\xA9mega - Instrument Parlanto");
        // FC alone is not valid UTF-8, so the byte appears as its hexadecimal value in angle
        // brackets while the M before it stays.
        QTest::newRow("not UTF-8") << QByteArray("M\xFC") << "M<FC> - Instrument Parlanto";
        QTest::newRow("CR LF") << QByteArray("two\r\nlines")
                               << "two<CR><LF>lines - Instrument Parlanto";
        // These bytes are valid UTF-8 for U+202E, which would turn round the display of the text
        // after it. Valid or not, it is shown as its three bytes.
        QTest::newRow("direction override")
            << QByteArray("x\xE2\x80\xAEy") << "x<E2><80><AE>y - Instrument Parlanto";
    }
    void titleShowsTheAliasAsUtf8() {
        QFETCH(QByteArray, alias);
        QFETCH(QString, title);
        start();
        setOnline(alias.constData());
        QCOMPARE(window().windowTitle(), title);
    }

    void commandControls() {
        start();
        // The command line is disabled offline, and a disabled widget ignores key events, so the
        // typing below needs the online state.
        setOnline("DMM");
        QComboBox *command = ui().MAIN_COMMAND;
        QVERIFY(command->lineEdit());
        QCOMPARE(command->lineEdit()->maxLength(), 250);
        QCOMPARE(command->insertPolicy(), QComboBox::NoInsert);
        command->lineEdit()->setFocus();
        // Ten characters more than the limit: the first 250 stay and the rest are refused.
        QTest::keyClicks(command->lineEdit(), QString(260, 'a'));
        QCOMPARE(command->currentText().size(), 250);

        // Enter does not add the text to the list.
        command->clearEditText();
        // The line was emptied first because at 250 characters it would take no further key.
        QTest::keyClicks(command->lineEdit(), "*IDN?");
        QTest::keyClick(command->lineEdit(), Qt::Key_Return);
        QCOMPARE(command->count(), 0);

        QSpinBox *bytes = ui().MAIN_BYTES;
        QCOMPARE(bytes->minimum(), 1);
        QCOMPARE(bytes->maximum(), 204800);
        // The field starts at its maximum, not at its minimum.
        QCOMPARE(bytes->value(), 204800);
        for (QWidget *w : std::initializer_list<QWidget *>{ui().MAIN_LOG, command}) {
            // The narrowest and the widest letters have the same advance only in a fixed-pitch
            // font, which keeps columns in the log and the command line aligned.
            const QFontMetrics metrics(w->font());
            QCOMPARE(metrics.horizontalAdvance(QChar('i')), metrics.horizontalAdvance(QChar('M')));
        }
        setOnline(nullptr);
    }

    void historyFromTheStoreWithInlineCompletion() {
        QFile f(m_dir->filePath("user.reg"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The history is read from cmd_0 upwards and ends at the first empty entry. Here cmd_2 is
        // empty, so cmd_3 is not taken although it holds text, and the list has two items.
        f.write(
            "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument "
            "Parlanto\\Command Line]\r\n\"cmd_0\"=\"MEAS:VOLT?\"\r\n\"cmd_1\"=\"*IDN?\"\r\n"
            "\"cmd_2\"=\"\"\r\n\"cmd_3\"=\"stale\"\r\n\r\n");
        // Closed before the start so that the content is on disk when the App reads it.
        f.close();
        start();
        QComboBox *command = ui().MAIN_COMMAND;
        QCOMPARE(command->count(), 2);
        QCOMPARE(command->itemText(0), QString("MEAS:VOLT?"));
        QCOMPARE(command->itemText(1), QString("*IDN?"));
        // The loaded commands fill only the list; the edit line starts empty.
        QCOMPARE(command->currentText(), QString());

        setOnline("DMM");
        QApplication::setActiveWindow(&window());
        // A widget has the keyboard focus only while its window is active, and the completion is
        // tried on a focused line.
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        command->lineEdit()->setFocus();
        QTest::keyClicks(command->lineEdit(), "*id");
        // The match ignores case: "*id" finds "*IDN?". The typed letters stay as typed and only
        // the missing "N?" is added. It is selected, so the next key would replace it.
        QCOMPARE(command->currentText(), QString("*idN?"));
        QCOMPARE(command->lineEdit()->selectedText(), QString("N?"));

        // A remembered command goes to the front of the list at once, before the two loaded ones.
        QCOMPARE(m_app->commandHistory().remember_command("*RST"), 0);
        QCOMPARE(command->count(), 3);
        QCOMPARE(command->itemText(0), QString("*RST"));
        setOnline(nullptr);
    }

    void firstStartIsCentred() {
        start();
        const QRect g = window().geometry();
        QCOMPARE(g.size(), QSize(550, 350));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // One pixel of play, because halving an odd difference in size has to round.
        QVERIFY(qAbs(g.center().x() - area.center().x()) <= 1);
        QVERIFY(qAbs(g.center().y() - area.center().y()) <= 1);
    }

    void storedGeometryIsBounded_data() {
        // Each value streamed into a row must have exactly the column's type, hence the LL
        // suffixes on the literals below.
        QTest::addColumn<qint64>("top");
        QTest::addColumn<qint64>("left");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<qint64>("width");
        QTest::addColumn<QSize>("size");     // empty: the screen's available area
        QTest::addColumn<QString>("place");  // centre, stored, start or end of the area

        // As a signed 32-bit number this is the smallest there is. In Top and Left it stands for
        // no stored position; as a height or width it is just a number far too small.
        const qint64 centred = 0x80000000;
        const qint64 largest = 0x7fffffff;
        // The columns run top, left, height, width, while QSize takes the width first: 420 high
        // and 640 wide is QSize(640, 420).
        QTest::newRow("in the screen")
            << 40LL << 50LL << 420LL << 640LL << QSize(640, 420) << "stored";
        QTest::newRow("no position, default size")
            << centred << centred << 350LL << 550LL << QSize(550, 350) << "centre";
        // Width and height are raised to the minimum first, and the window is then centred with
        // that size.
        QTest::newRow("no position, below the minimum")
            << centred << centred << 80LL << 100LL << QSize(276, 150) << "centre";
        QTest::newRow("no position, size of the smallest number")
            << centred << centred << centred << centred << QSize(276, 150) << "centre";
        // 0x4000 is 16384, more than the screen has. The size is cut to the available area, which
        // leaves no room for an offset, so the stored 10 and 20 give way to the area's corner.
        QTest::newRow("0x4000 by 0x4000")
            << 20LL << 10LL << 0x4000LL << 0x4000LL << QSize() << "start";
        QTest::newRow("largest numbers everywhere")
            << largest << largest << largest << largest << QSize() << "start";
        // The size fits, so it is kept and only the position moves, until the right and bottom
        // edges meet those of the area.
        QTest::newRow("far right and below")
            << largest << largest << 350LL << 550LL << QSize(550, 350) << "end";
        QTest::newRow("far left and above")
            << -5000LL << -5000LL << 350LL << 550LL << QSize(550, 350) << "start";
    }

    // Any stored numbers give a window on the screen, no larger than it, no smaller
    // than the minimum; one without a stored position is centred as it is shown.
    void storedGeometryIsBounded() {
        QFETCH(qint64, top);
        QFETCH(qint64, left);
        QFETCH(qint64, height);
        QFETCH(qint64, width);
        QFETCH(QSize, size);
        QFETCH(QString, place);
        writeHive(panelKey(top, left, height, width, 0));
        start();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect g = window().geometry();
        // A default QSize is invalid and marks the rows whose window is to fill the available
        // area.
        QCOMPARE(g.size(), size.isValid() ? size : area.size());
        if (place == "centre") {
            QVERIFY(qAbs(g.center().x() - area.center().x()) <= 1);
            QVERIFY(qAbs(g.center().y() - area.center().y()) <= 1);
        } else if (place == "stored") {
            // Left is the x and Top the y coordinate, so the order changes here.
            QCOMPARE(g.topLeft(), QPoint(int(left), int(top)));
        } else if (place == "start") {
            // Where the platform draws a frame, it keeps that on the screen too.
            QCOMPARE(window().frameGeometry().topLeft(), area.topLeft());
        } else {
            QCOMPARE(g.bottomRight(), area.bottomRight());
        }
        // A window as large as the screen may have its inner area moved by its frame.
        if (g.size() != area.size())
            QVERIFY(area.contains(g));
    }

    void folders_data() {
        QTest::addColumn<bool>("documents");
        QTest::newRow("documents folder") << true;
        QTest::newRow("no documents folder") << false;
    }
    // Without a documents folder both folders are the program's own; with one
    // they lie under it. Neither is created.
    void folders() {
        QFETCH(bool, documents);
        const QString docs = QDir(m_dir->path()).filePath("Documents");
        // The folder has to exist before the start, which is when the App picks its folders.
        if (documents)
            QVERIFY(QDir().mkdir(docs));
        start();
        if (documents) {
            QCOMPARE(m_app->setupFolder(), docs + "/Ostvale/Instrument Parlanto");
            QCOMPARE(m_app->logFolder(), docs + "/Ostvale/Instrument Parlanto/Logs");
        } else {
            QCOMPARE(m_app->setupFolder(), QCoreApplication::applicationDirPath());
            QCOMPARE(m_app->logFolder(), QCoreApplication::applicationDirPath());
        }
        QVERIFY(!QFileInfo::exists(docs + "/Ostvale"));
        // A missing documents folder must not be created either, so it exists afterwards only
        // where this test made it.
        QCOMPARE(QFileInfo::exists(docs), documents);
        QVERIFY(m_app->helpFile().endsWith("/OnlineHelp/index.html"));
        QVERIFY(m_app->licenseFile().endsWith("/License.txt"));
    }

    void layout_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("600 wide") << QSize(600, 400) << QSize(600, 400);
        QTest::newRow("large") << QSize(1000, 700) << QSize(1000, 700);
        QTest::newRow("smallest") << QSize(276, 150) << QSize(276, 150);
        // The minimum holds for each dimension by itself: here both are raised, in the next row
        // only the width, and the height of 300 stays.
        QTest::newRow("too small snaps back") << QSize(200, 100) << QSize(276, 150);
        QTest::newRow("too narrow") << QSize(100, 300) << QSize(276, 300);
    }
    void layout() {
        QFETCH(QSize, size);
        QFETCH(QSize, expected);
        start();
        window().resize(size);
        // Lets a correction of the size and the new layout take effect before anything is
        // measured.
        QCoreApplication::processEvents();
        QCOMPARE(window().size(), expected);
        // The bottom row is laid out from the right edge: Bytes takes the last 93 pixels, Read the
        // 45 before it and Write the 45 before that, 183 together. The command line gets the rest,
        // 417 at a width of 600. The log fills the space between menu bar and bottom row.
        const int w = expected.width();
        const int h = expected.height();
        const int m = window().menuBarHeight();
        const int c = window().commandHeight();
        QVERIFY(m > 0 && c > 0);
        // QRect::bottom() is the last row inside the rectangle, so the height is one more. The
        // same holds for right() below.
        QCOMPARE(window().menuBar()->geometry().bottom() + 1, m);
        QCOMPARE(panelRect(ui().MAIN_LOG), QRect(0, m, w, h - (m + c)));
        QCOMPARE(panelRect(ui().MAIN_COMMAND), QRect(0, h - c, w - 183, c));
        QCOMPARE(panelRect(ui().MAIN_WRITE).topLeft(), QPoint(w - 183, h - c));
        QCOMPARE(panelRect(ui().MAIN_READ).topLeft(), QPoint(w - 138, h - c));
        QCOMPARE(panelRect(ui().MAIN_BYTES).topLeft(), QPoint(w - 93, h - c));
        QCOMPARE(panelRect(ui().MAIN_BYTES).right() + 1, w);
        for (QWidget *b :
             std::initializer_list<QWidget *>{ui().MAIN_WRITE, ui().MAIN_READ, ui().MAIN_BYTES})
            QCOMPARE(b->height(), c);
        if (w == 600)
            QCOMPARE(ui().MAIN_COMMAND->width(), 417);
    }

    // The Bytes field shows its label, and label and largest count fit its
    // fixed width, also with a desktop font larger than the default.
    void bytesFieldShowsItsLabel_data() {
        QTest::addColumn<qreal>("points");  // 0: the default font
        QTest::newRow("default font") << 0.0;
        QTest::newRow("12 points") << 12.0;
        QTest::newRow("16 points") << 16.0;
    }
    void bytesFieldShowsItsLabel() {
        QFETCH(qreal, points);
        const QFont before = QApplication::font();
        // Set before the start so that the window is built with the larger font.
        if (points > 0) {
            QFont large = before;
            large.setPointSizeF(points);
            QApplication::setFont(large);
        }
        start();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        QSpinBox *bytes = ui().MAIN_BYTES;
        // The spin box's own line edit is not publicly accessible, so it is looked up among the
        // children.
        auto *edit = bytes->findChild<QLineEdit *>();
        QVERIFY(edit);
        const QString shown = edit->text();
        QApplication::setFont(before);
        QCOMPARE(shown, QString("Bytes 204800"));
        QCOMPARE(bytes->accessibleName(), QString("Bytes"));
        // Nothing of it scrolled out of sight.
        QVERIFY2(edit->fontMetrics().horizontalAdvance(shown) <= edit->contentsRect().width() - 4,
                 qPrintable(QString("%1 px of text in a field of %2 px")
                                .arg(edit->fontMetrics().horizontalAdvance(shown))
                                .arg(edit->contentsRect().width())));
        QCOMPARE(panelRect(bytes).width(), 93);
        // The label is part of the displayed text only; the value stays a plain number and the
        // text follows it.
        bytes->setValue(17);
        QCOMPARE(edit->text(), QString("Bytes 17"));
        QCOMPARE(bytes->value(), 17);
    }

    void geometryRestoredAcrossRuns() {
        start();
        window().setGeometry(40, 50, 640, 420);
        exitAndStop();
        // The second run uses the same profile, since init() makes a new one only between tests.
        start();
        QCOMPARE(window().geometry(), QRect(40, 50, 640, 420));
        QCOMPARE(window().windowState(), Qt::WindowNoState);
    }

    void maximisedExitKeepsNormalGeometry() {
        start();
        window().setGeometry(40, 50, 640, 420);
        // This first run puts a known normal geometry into the store. The second ends maximised,
        // and the third must come up maximised but still know the size from the first.
        exitAndStop();
        start();
        window().showMaximized();
        QCoreApplication::processEvents();
        exitAndStop();
        start();
        QVERIFY(window().windowState() & Qt::WindowMaximized);
        window().showNormal();
        QCoreApplication::processEvents();
        QCOMPARE(window().geometry(), QRect(40, 50, 640, 420));
        // The layout has to follow the window back from the maximised size: 640 less 93 puts the
        // Bytes field at 547.
        QCOMPARE(panelRect(ui().MAIN_BYTES).left(), 640 - 93);
    }

    // The normal geometry changed while minimised is neither captured nor stored.
    void minimisedExitComesBackNormal() {
        writeHive(panelKey(QRect(40, 50, 640, 420), 0));
        start();
        QCOMPARE(window().geometry(), QRect(40, 50, 640, 420));
        window().showMinimized();
        // A geometry that differs from the stored one in all four numbers, so that any of them
        // leaking into the capture would show.
        window().setGeometry(100, 110, 700, 500);
        // The steps of exitAndStop() are taken one by one here, because the captured geometry must
        // be read before the App is gone.
        m_app->cb_menu_exit();
        const WindowGeometry &captured = m_app->windowGeometry();
        QCOMPARE(captured.Zoom, int32_t(WindowGeometry::Minimised));
        // The members run top, left, height, width, zoom. The capture records that the window was
        // minimised but keeps the normal geometry from before.
        QCOMPARE(captured, (WindowGeometry{50, 40, 420, 640, WindowGeometry::Minimised}));
        m_app->shutDown();
        m_app.reset();

        // Read straight from the hive file, because what is stored differs from what was captured:
        // Zoom becomes 0, so the next run does not start minimised.
        const prefstore::Registry hive =
            prefstore::Registry::load(prefstore::Hive::User, m_dir->userHive().toStdString());
        const struct {
            const char *name;
            int32_t value;
        } stored[] = {{"Zoom", 0}, {"Height", 420}, {"Width", 640}, {"Top", 50}, {"Left", 40}};
        for (const auto &v : stored) {
            // Starts at a value that none of the entries has, so a read that sets nothing cannot
            // pass for the expected 0 of Zoom.
            int32_t number = -1;
            QCOMPARE(prefstore::read_dword(hive, prefkeys::kPanel, v.name, &number), 0);
            QCOMPARE(number, v.value);
        }
        start();
        QCOMPARE(window().windowState(), Qt::WindowNoState);
        QCOMPARE(window().geometry(), QRect(40, 50, 640, 420));
    }

    // The names are the object names in the form, by which menuBar() finds the actions. The texts
    // include the ampersands that mark the access keys.
    void menuBar_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shortcut");
        QTest::newRow("open") << "MENUMAIN_FILE_OPEN"
                              << "Open Setup ..."
                              << "Ctrl+O";
        QTest::newRow("save") << "MENUMAIN_FILE_SAVE"
                              << "Save Setup As ..."
                              << "Ctrl+S";
        QTest::newRow("exit") << "MENUMAIN_FILE_EXIT"
                              << "&Exit"
                              << "";
        QTest::newRow("connect") << "MENUMAIN_INSTR_CONNECT"
                                 << "&Connect ..."
                                 << "";
        QTest::newRow("disconnect") << "MENUMAIN_INSTR_DISCONNECT"
                                    << "&Disconnect"
                                    << "";
        QTest::newRow("setup") << "MENUMAIN_INSTR_SETUP"
                               << "&Setup ..."
                               << "";
        QTest::newRow("clear log") << "MENUMAIN_VIEW_CLEARLOG"
                                   << "Clear &Log"
                                   << "";
        QTest::newRow("save log") << "MENUMAIN_VIEW_SAVELOG"
                                  << "&Save Log to File ..."
                                  << "";
        QTest::newRow("clear buffer") << "MENUMAIN_VIEW_CLEARCMD"
                                      << "Clear Commandline &Buffer"
                                      << "";
        QTest::newRow("trigger") << "MENUMAIN_TOOLS_4882_TRIGGER"
                                 << "Assert &Trigger"
                                 << "Ctrl+T";
        QTest::newRow("stb") << "MENUMAIN_TOOLS_4882_STB"
                             << "Poll &Status Byte"
                             << "Ctrl+B";
        QTest::newRow("clear") << "MENUMAIN_TOOLS_4882_CLEAR"
                               << "&Clear Device"
                               << "";
        QTest::newRow("ren") << "MENUMAIN_TOOLS_4882_REN_ASSERT"
                             << "&Assert REN"
                             << "";
        QTest::newRow("ren llo") << "MENUMAIN_TOOLS_4882_REN_ASSERT_LLO"
                                 << "Assert REN and &Local Lock Out"
                                 << "";
        QTest::newRow("ren off") << "MENUMAIN_TOOLS_4882_REN_DEASSERT"
                                 << "&Deassert REN"
                                 << "";
        QTest::newRow("ren gtl") << "MENUMAIN_TOOLS_4882_REN_DEASSERT_GTL"
                                 << "Deassert REN and &Go To Local"
                                 << "";
        QTest::newRow("contents") << "MENUMAIN_HELP_CONTENTS"
                                  << "&Contents"
                                  << "";
        QTest::newRow("web site") << "MENUMAIN_HELP_WEBSITE"
                                  << "Visit the Ostvale &Website"
                                  << "";
        QTest::newRow("licence") << "MENUMAIN_HELP_LICENSE"
                                 << "View &License Agreement"
                                 << "";
        QTest::newRow("about") << "MENUMAIN_HELP_ABOUT"
                               << "&About ..."
                               << "";
    }
    // The texts and shortcuts as the loaded form has them; the program is not started.
    void menuBar() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, shortcut);
        QMainWindow form;
        Ui::MAIN loaded;
        loaded.setupUi(&form);
        auto *action = form.findChild<QAction *>(name);
        QVERIFY(action);
        QCOMPARE(action->text(), text);
        // An empty string gives an empty key sequence, so the rows without a shortcut check that
        // the action has none.
        QCOMPARE(action->shortcut(), QKeySequence(shortcut));
        QStringList titles;
        for (QAction *a : form.menuBar()->actions())
            titles << a->text();
        // The order counts as well as the titles.
        QCOMPARE(titles, (QStringList{"&File", "&Instrument", "&View", "&Tools", "&Help"}));
        QCOMPARE(loaded.MENUMAIN_TOOLS_4882->title(), QString("&488.2 Control"));
        QCOMPARE(loaded.MENUMAIN_TOOLS_4882_REN->title(), QString("&REN Control"));
    }

    void waysOut_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("File > Exit") << "menu";
        QTest::newRow("close box") << "close";
        QTest::newRow("end of desktop session") << "session";
        QTest::newRow("SIGTERM") << "SIGTERM";
        QTest::newRow("SIGHUP") << "SIGHUP";
        QTest::newRow("SIGINT") << "SIGINT";
    }
    // Every way out captures the geometry and ends the loop; the window stays
    // until the shutdown discards it, which stores the preferences. Offline,
    // nothing is closed and nothing is added to the transcript.
    void waysOut() {
        QFETCH(QString, how);
        // The rows that send no signal fall through to SIGINT; for them it only serves to compare
        // the handler before and after.
        const int signo = how == "SIGTERM" ? SIGTERM : how == "SIGHUP" ? SIGHUP : SIGINT;
        struct sigaction before = {};
        // A null new action only reads the current handler and leaves it in place. It has to be
        // read before start(), to be compared once the App has shut down.
        sigaction(signo, nullptr, &before);
        start();
        window().setGeometry(30, 40, 500, 300);
        if (how == "menu") {
            ui().MENUMAIN_FILE_EXIT->trigger();
        } else if (how == "close") {
            window().close();
        } else if (how == "session") {
            // A session manager is not at hand offscreen: show that the slot is
            // the one connected to commitDataRequest, then call it as Qt would.
            QVERIFY(QObject::disconnect(qApp, &QGuiApplication::commitDataRequest, m_app.get(),
                                        &App::endOfSession));
            QVERIFY(QMetaObject::invokeMethod(m_app.get(), "endOfSession"));
        } else {
            // The handler runs before raise() returns, but the quit request may come later from
            // the event loop, so the check below keeps processing events until it is seen.
            raise(signo);
        }
        QTRY_VERIFY(m_app->quitRequested());
        QVERIFY(m_app->mainWindow());
        QCOMPARE(m_app->windowGeometry().Width, 500);
        QCOMPARE(m_app->sessionState().online, 0);
        QCOMPARE(m_app->transcript()->model()->count(), 0);
        // Ending the loop stores nothing yet; the user hive appears only with shutDown().
        QVERIFY(!QFile::exists(m_dir->filePath("user.reg")));
        m_app->shutDown();
        QVERIFY(!m_app->mainWindow());
        QVERIFY(QFile::exists(m_dir->filePath("user.reg")));
        // The hooks are gone: the session's end and the signals act as before the start.
        QVERIFY(!QObject::disconnect(qApp, &QGuiApplication::commitDataRequest, m_app.get(),
                                     &App::endOfSession));
        struct sigaction after = {};
        sigaction(signo, nullptr, &after);
        // Only the handler is compared, not the flags or the signal mask.
        QVERIFY(after.sa_handler == before.sa_handler);
        m_app.reset();
        // The run after each way out must find the geometry, which shows that it was stored and
        // not just captured.
        start();
        QCOMPARE(window().geometry(), QRect(30, 40, 500, 300));
    }
};

// Creates the QApplication that widgets need and runs the private slots as tests, with a slot
// named like a test plus _data supplying its rows. The moc output is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
