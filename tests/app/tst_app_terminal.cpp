// The terminal through the running program: the command line of the main
// window, the Tools menu (488.2 and REN) and the View menu, against simulated
// instruments.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "App.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "RecordingUiServices.h"
#include "TemporaryProfile.h"
#include "TranscriptLines.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

// The recorder, with a look at the program when a box shows.
class BoxWatchingUiServices : public test::RecordingUiServices {
public:
    // Runs once for each box, in the middle of the program's call. Left empty it is skipped, so
    // tests that don't need it pay nothing.
    std::function<void()> onMessageBox;
    void messageBox(const QString &title, const QString &text) override {
        if (onMessageBox)
            onMessageBox();
        // The hook comes first, so it sees the program as it stood when the box was asked for,
        // before the recorder handles the call.
        RecordingUiServices::messageBox(title, text);
    }
};

}  // namespace

// Each test gets its own program from init() and loses it in cleanup(). Tests drive real widgets
// and actions, then compare the transcript as lines of kind and text, such as "CTL Connect" or
// "OUT *IDN?".
class TestAppTerminal : public QObject {
    Q_OBJECT

    QScopedPointer<test::TemporaryProfile> m_dir;
    // Declared before m_app because the program is built on this object. Members are destroyed in
    // reverse order, so the services outlive the program even when cleanup() did not run to its
    // end.
    std::unique_ptr<BoxWatchingUiServices> m_ui;
    std::unique_ptr<App> m_app;

    Ui::MAIN &ui() { return m_app->mainWindow()->ui(); }
    QStringList transcript() const { return test::transcriptLines(*m_app->transcript()->model()); }

    // The expected box text comes from VISA itself, so the tests hold no copy of its wording. The
    // call uses the open session: connect first.
    QString description(ViStatus status) {
        // viStatusDesc takes no buffer length; VISA asks for room for 256 characters. The zero
        // fill gives an empty string if nothing is written.
        ViChar text[256] = {};
        m_app->visa().viStatusDesc(m_app->sessionState().vi, status, text);
        return QString::fromLatin1(text);
    }

    // Connects through the configuration dialog, auto-query as given.
    void connectTo(const char *resource, bool autoquery) {
        QCOMPARE(m_app->sessionLifecycle()->connect_to_resource(resource), 0);
        QDialog *dialog = m_app->configDialog()->dialog();
        QVERIFY(dialog);
        // The dialog's object name is also the prefix of its controls: GPIBCONF gives
        // GPIBCONF_AUTOQUERY and GPIBCONF_OK. That lets one helper serve the dialogs of different
        // interfaces.
        const QString prefix = dialog->objectName();
        auto *box = dialog->findChild<QCheckBox *>(prefix + "_AUTOQUERY");
        QVERIFY(box);
        box->setChecked(autoquery);
        QTest::mouseClick(dialog->findChild<QPushButton *>(prefix + "_OK"), Qt::LeftButton);
        // Runs the event loop until the dialog is gone, because the click may return before that.
        // The online check below depends on it.
        QTRY_VERIFY(!m_app->configDialog()->dialog());
        QCOMPARE(m_app->sessionState().online, 1);
        // An instrument keeps its state for the process: no reply or status
        // left over from an earlier test.
        const ViSession vi = m_app->sessionState().vi;
        // Both calls go straight to VISA and leave no transcript entry, so tests can count on "CTL
        // Connect" alone after connectTo(). Their status is ignored: a locked instrument such as
        // GPIB0::7::INSTR may refuse them and the connection still stands.
        m_app->visa().viClear(vi);
        m_app->visa().viWrite(vi, reinterpret_cast<ViConstBuf>("*CLS\n"), 5, VI_NULL);
        // Menu shortcuts act in the active window only.
        QApplication::setActiveWindow(m_app->mainWindow());
    }

    // Typed as the keyboard does: into the combo box, where the focus rests.
    void enter(const QString &command) {
        QComboBox *field = ui().MAIN_COMMAND;
        // A sent command stays in the field, so without this the next one would be typed onto its
        // end.
        field->lineEdit()->clear();
        QTest::keyClicks(field, command);
        // Callers compare the transcript right after this, without waiting, so the whole exchange
        // has to happen inside this key press.
        QTest::keyClick(field, Qt::Key_Return);
    }

private slots:
    void init() {
        m_dir.reset(new test::TemporaryProfile);
        m_ui = std::make_unique<BoxWatchingUiServices>();
        m_app = std::make_unique<App>(*m_ui);
        QCOMPARE(m_app->startUp("parlanto"), 0);
    }
    void cleanup() {
        if (m_app) {
            // Leaves as the user would, through the menu's exit, and only then shuts down and
            // destroys the program.
            m_app->cb_menu_exit();
            m_app->shutDown();
            m_app.reset();
        }
        // Checked once the program is gone, so a box that shows while it closes counts too.
        QVERIFY(m_ui->verifyAllShown());
        m_ui.reset();
    }

    // *IDN? with Enter in the main window; the history keeps it.
    void queryWithEnter() {
        connectTo("GPIB0::12::INSTR", true);
        enter("*IDN?");
        QCOMPARE(transcript(), (QStringList{"CTL Connect", "OUT *IDN?",
                                            "IN Ostvale Instruments,DM-3065,OV000123,1.02<LF>"}));
        QCOMPARE(m_app->commandHistory().entry(0), QString("*IDN?"));
        QCOMPARE(ui().MAIN_COMMAND->currentText(), QString("*IDN?"));
        QCOMPARE(m_app->mainWindow()->focusWidget(), ui().MAIN_COMMAND);
    }

    // The main window's command line keeps the case that was typed.
    void typedCaseKeptInMainWindow() {
        connectTo("GPIB0::12::INSTR", false);
        // Gives the field an entry that differs only in case, which a completion ignoring case
        // could put in place of the typed text.
        m_app->commandHistory().remember_command("*IDN?");
        enter("*idn?");
        QCOMPARE(transcript().mid(1), QStringList{"OUT *idn?"});
        QCOMPARE(ui().MAIN_COMMAND->currentText(), QString("*idn?"));
        // The two spellings are separate entries, newest first.
        QCOMPARE(ui().MAIN_COMMAND->itemText(0), QString("*idn?"));
        QCOMPARE(ui().MAIN_COMMAND->itemText(1), QString("*IDN?"));
    }

    void readButtonUsesBytes() {
        connectTo("GPIB0::12::INSTR", false);
        // The reply is 21 bytes, 20 characters and a line feed. With 12 bytes per read, the first
        // click takes 0 to B and the second the remaining 9, ending at the line feed.
        ui().MAIN_BYTES->setValue(12);
        enter("LONG?");
        QTest::mouseClick(ui().MAIN_READ, Qt::LeftButton);
        QTest::mouseClick(ui().MAIN_READ, Qt::LeftButton);
        QCOMPARE(transcript().mid(1),
                 (QStringList{"OUT LONG?", "IN 0123456789AB", "IN CDEFGHIJ<LF>"}));
    }

    // Trigger, status byte and clear: each one entry; a failure also the box.
    void control4882_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("entry");
        // Zero means success and no box. Any other value is the VISA status whose description the
        // box must show. The casts to int in the rows match this column's type.
        QTest::addColumn<int>("failure");
        // Each hex digit becomes four bits: 5 is 0101 and 1 is 0001.
        QTest::newRow("STB 0x51") << QByteArray("GPIB0::5::3::INSTR") << "stb"
                                  << "CTL STB value: HEX:51 BIN:0101 0001" << 0;
        QTest::newRow("STB 0x00") << QByteArray("GPIB0::12::INSTR") << "stb"
                                  << "CTL STB value: HEX:00 BIN:0000 0000" << 0;
        QTest::newRow("trigger") << QByteArray("GPIB0::12::INSTR") << "trigger"
                                 << "CTL Assert trigger" << 0;
        QTest::newRow("clear") << QByteArray("GPIB0::12::INSTR") << "clear"
                               << "CTL Clear device" << 0;
        // Serial without 488.2 strings has no trigger and no status byte.
        QTest::newRow("trigger on serial")
            << QByteArray("ASRL1::INSTR") << "trigger"
            << "ERR Assert trigger failed" << int(VI_ERROR_NSUP_OPER);
        QTest::newRow("STB on serial") << QByteArray("ASRL1::INSTR") << "stb"
                                       << "ERR Read STB failed" << int(VI_ERROR_NSUP_OPER);
        QTest::newRow("clear, locked") << QByteArray("GPIB0::7::INSTR") << "clear"
                                       << "ERR Clear device failed" << int(VI_ERROR_RSRC_LOCKED);
    }
    void control4882() {
        QFETCH(QByteArray, resource);
        QFETCH(QString, item);
        QFETCH(QString, entry);
        QFETCH(int, failure);
        connectTo(resource.constData(), false);
        if (failure != 0) {
            // Has to stand between connecting and triggering: description() needs the session, and
            // the box shows during trigger().
            m_ui->expectMessageBox("Instrument Parlanto - Error", description(failure));
        }
        QAction *action = item == "stb"       ? ui().MENUMAIN_TOOLS_4882_STB
                          : item == "trigger" ? ui().MENUMAIN_TOOLS_4882_TRIGGER
                                              : ui().MENUMAIN_TOOLS_4882_CLEAR;
        action->trigger();
        QCOMPARE(transcript(), (QStringList{"CTL Connect", entry}));
        // A refused operation must not drop the connection, so this holds for the failing rows as
        // well.
        QCOMPARE(m_app->sessionState().online, 1);
        QVERIFY(ui().MENUMAIN_INSTR_DISCONNECT->isEnabled());
    }

    // The entry is in the transcript before the box shows.
    void failureEntryBeforeBox() {
        connectTo("ASRL1::INSTR", false);
        QStringList atBox;
        m_ui->expectMessageBox("Instrument Parlanto - Error", description(VI_ERROR_NSUP_OPER));
        // If no box shows, atBox stays empty and the comparison fails.
        m_ui->onMessageBox = [&] { atBox = transcript(); };
        ui().MENUMAIN_TOOLS_4882_REN_ASSERT->trigger();
        QCOMPARE(atBox, (QStringList{"CTL Connect", "ERR Assert REN."}));
    }

    void renControl_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<bool>("fails");
        QTest::newRow("GPIB") << QByteArray("GPIB0::12::INSTR") << false;
        QTest::newRow("USB") << QByteArray("USB0::0x1111::0x2222::SN1::0::INSTR") << false;
        QTest::newRow("serial") << QByteArray("ASRL1::INSTR") << true;
    }
    void renControl() {
        QFETCH(QByteArray, resource);
        QFETCH(bool, fails);
        connectTo(resource.constData(), false);
        // Each item with the REN line the instrument sees after it; the order
        // makes every item move the line.
        const struct {
            QAction *action;
            QString text;
            ViInt16 line;
        } items[] = {
            {ui().MENUMAIN_TOOLS_4882_REN_ASSERT, "Assert REN.", VI_STATE_ASSERTED},
            {ui().MENUMAIN_TOOLS_4882_REN_DEASSERT, "Deassert REN.", VI_STATE_UNASSERTED},
            {ui().MENUMAIN_TOOLS_4882_REN_ASSERT_LLO, "Assert REN and Local Lock Out.",
             VI_STATE_ASSERTED},
            {ui().MENUMAIN_TOOLS_4882_REN_DEASSERT_GTL, "Deassert REN and Go To Local.",
             VI_STATE_UNASSERTED},
        };
        // Grows by one entry per item, so each comparison also proves that earlier entries stayed
        // and nothing extra was added.
        QStringList expected{"CTL Connect"};
        for (const auto &item : items) {
            if (fails) {
                m_ui->expectMessageBox("Instrument Parlanto - Error",
                                       description(VI_ERROR_NSUP_OPER));
            }
            item.action->trigger();
            expected << (fails ? "ERR " : "CTL ") + item.text;
            QCOMPARE(transcript(), expected);
            // The box must have shown within this item's trigger, so it can't be counted for the
            // next one.
            QCOMPARE(m_ui->pendingMessageBoxes(), 0);
            // Starts as neither state, so a read that leaves it untouched can't pass for a
            // success.
            ViInt16 line = 0x5555;
            const ViStatus read = m_app->visa().viGetAttribute(m_app->sessionState().vi,
                                                               VI_ATTR_GPIB_REN_STATE, &line);
            // On serial only the error entry and the box count; the result of reading the line is
            // not checked.
            if (!fails) {
                QCOMPARE(read, ViStatus(VI_SUCCESS));
                QCOMPARE(line, item.line);
            }
        }
        QCOMPARE(m_app->sessionState().online, 1);
    }

    // Ctrl+T and Ctrl+B from the command line.
    void shortcuts() {
        connectTo("GPIB0::5::3::INSTR", false);
        // Keys go to the inner line edit, so the shortcuts must reach the menu although a text
        // field has the focus.
        QWidget *edit = ui().MAIN_COMMAND->lineEdit();
        QTest::keyClick(edit, Qt::Key_T, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_B, Qt::ControlModifier);
        QCOMPARE(transcript(), (QStringList{"CTL Connect", "CTL Assert trigger",
                                            "CTL STB value: HEX:51 BIN:0101 0001"}));
    }

    void viewMenu() {
        connectTo("GPIB0::12::INSTR", true);
        enter("*IDN?");
        const QString path = m_dir->filePath("idn.log");
        // Queued beforehand, because the menu item asks for the file name while it is being
        // triggered.
        m_ui->expectFileDialog(FileDialogResult::NewFile, path);
        ui().MENUMAIN_VIEW_SAVELOG->trigger();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file differs from the screen lines: kind in angle brackets, a tab, then the text,
        // with a space after <IN>. A received line feed is saved as the four characters <LF>, not
        // as a line break.
        QCOMPARE(saved.readAll(),
                 QByteArray("<CTL>\tConnect\n<OUT>\t*IDN?\n"
                            "<IN> \tOstvale Instruments,DM-3065,OV000123,1.02<LF>\n"));
        QCOMPARE(m_ui->fileRequests.last().startPath, m_app->logFolder());

        ui().MENUMAIN_VIEW_CLEARLOG->trigger();
        QVERIFY(transcript().isEmpty());
        QCOMPARE(m_app->commandHistory().count(), 1);
        // Puts something in the emptied transcript, to show that clearing the commands leaves it
        // alone, just as clearing the log left the history.
        m_app->transcript()->append_log_entry(EntryKind::CTL, "kept");
        ui().MENUMAIN_VIEW_CLEARCMD->trigger();
        QCOMPARE(m_app->commandHistory().count(), 0);
        QCOMPARE(ui().MAIN_COMMAND->count(), 0);
        QCOMPARE(transcript(), QStringList{"CTL kept"});
    }

    // An instrument that never answers, a binary flood, backslashes only:
    // entries every time, and the program still disconnects.
    void badInputKeepsProgramUsable() {
        connectTo("GPIB0::3::INSTR", true);
        // Set on the open session, after connecting. The unanswered query below waits this timeout
        // out, so 200 ms keeps the test short.
        m_app->visa().viSetAttribute(m_app->sessionState().vi, VI_ATTR_TMO_VALUE, 200);
        m_app->visa().viSetAttribute(m_app->sessionState().vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
        enter("NOREPLY?");
        enter(QString(250, '\\'));
        enter("ONES?");
        const QStringList lines = transcript();
        // After Connect at index 0, the unanswered query takes 1 to 3: the command, an empty IN
        // and the timeout error. No box is expected for it, unlike a failure from the Tools menu.
        // The backslashes are entry 4.
        QCOMPARE(lines.mid(1, 4),
                 (QStringList{"OUT NOREPLY?", "IN ", "ERR " + description(VI_ERROR_TMO),
                              "OUT " + QString(250, '\\')}));
        // value() returns an empty string past the end, so a transcript that is too short fails
        // the comparison instead of stopping the test program.
        QCOMPARE(lines.value(5), QString("OUT ONES?"));
        QVERIFY(lines.value(6).startsWith("IN <FF><FF>"));
        ui().MENUMAIN_INSTR_DISCONNECT->trigger();
        QCOMPARE(transcript().last(), QString("CTL Disconnect"));
        QCOMPARE(m_app->sessionState().online, 0);
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestAppTerminal)
#include "tst_app_terminal.moc"
