// Instruments that misbehave, through the running program: an answer that
// comes after the time-out, a reply of nothing but 0x00 bytes (simulated
// instruments), a reply of 10 MB, a reply that never ends and a device that
// goes away in the middle of a read (a serial instrument on a pseudo-
// terminal). Each time the read ends, the transcript shows what came or an
// ERR entry, and the program goes on: it reads again and disconnects.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "App.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "PtyInstrument.h"
#include "RecordingUiServices.h"
#include "ResponseBuffer.h"
#include "SessionLifecycle.h"
#include "TemporaryProfile.h"
#include "TranscriptLines.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

// A serial instrument with the faulty queries.
std::string faultyAnswer(const std::string &line) {
    if (line == "BIG?")
        return std::string(10'000'000, '7') + "\n";
    if (line == "HALF?")
        return "12345";  // and then it is gone (see deviceGoneMidRead)
    return PtyInstrument::idn(line);
}

}  // namespace

class TestInstrumentFaults : public QObject {
    Q_OBJECT

    QScopedPointer<test::TemporaryProfile> m_dir;
    std::unique_ptr<test::RecordingUiServices> m_ui;
    std::unique_ptr<App> m_app;

    Ui::MAIN &ui() { return m_app->mainWindow()->ui(); }
    QStringList transcript() const { return test::transcriptLines(*m_app->transcript()->model()); }
    ViSession vi() { return m_app->sessionState().vi; }

    QString description(ViStatus status) {
        ViChar text[256] = {};
        m_app->visa().viStatusDesc(vi(), status, text);
        return QString::fromLatin1(text);
    }

    // Connects through the configuration dialog with auto-query on.
    void connectTo(const std::string &resource) {
        QCOMPARE(m_app->sessionLifecycle()->connect_to_resource(resource.c_str()), 0);
        QDialog *dialog = m_app->configDialog()->dialog();
        QVERIFY(dialog);
        const QString prefix = dialog->objectName();
        dialog->findChild<QCheckBox *>(prefix + "_AUTOQUERY")->setChecked(true);
        // The serial instrument reads lines: each command ends with the
        // termination character.
        if (auto *endOut = dialog->findChild<QComboBox *>(prefix + "_END_OUT"))
            endOut->setCurrentIndex(endOut->findText(QStringLiteral("Termination Character")));
        QTest::mouseClick(dialog->findChild<QPushButton *>(prefix + "_OK"), Qt::LeftButton);
        QTRY_VERIFY(!m_app->configDialog()->dialog());
        QCOMPARE(m_app->sessionState().online, 1);
        QApplication::setActiveWindow(m_app->mainWindow());
    }
    void setTimeout(ViUInt32 ms) {
        QCOMPARE(m_app->visa().viSetAttribute(vi(), VI_ATTR_TMO_VALUE, ms), VI_SUCCESS);
    }
    void enter(const QString &command) {
        QComboBox *field = ui().MAIN_COMMAND;
        field->lineEdit()->clear();
        QTest::keyClicks(field, command);
        QTest::keyClick(field, Qt::Key_Return);
    }
    void clickRead() { QTest::mouseClick(ui().MAIN_READ, Qt::LeftButton); }
    // The program still answers the keyboard and leaves the instrument.
    void verifyStillUsable() {
        QComboBox *field = ui().MAIN_COMMAND;
        field->lineEdit()->clear();
        QTest::keyClicks(field, "typed");
        QCOMPARE(field->currentText(), QStringLiteral("typed"));
        QVERIFY(ui().MENUMAIN_INSTR_DISCONNECT->isEnabled());
        ui().MENUMAIN_INSTR_DISCONNECT->trigger();
        QCOMPARE(transcript().last(), QStringLiteral("CTL Disconnect"));
        QCOMPARE(m_app->sessionState().online, 0);
    }
    // An IN entry of a whole read buffer of printable characters.
    static void verifyFullRead(const QString &line, const QString &shown) {
        QVERIFY2(line.startsWith("IN " + shown), qPrintable(line.left(40)));
        QCOMPARE(line.size(), 3 + kResponseBufferSize - 1);
    }

private slots:
    void init() {
        m_dir.reset(new test::TemporaryProfile);
        m_ui = std::make_unique<test::RecordingUiServices>();
        m_app = std::make_unique<App>(*m_ui);
        QCOMPARE(m_app->startUp("parlanto"), 0);
    }
    void cleanup() {
        m_app->cb_menu_exit();
        m_app->shutDown();
        m_app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(m_ui->verifyAllShown());
        QVERIFY(m_ui->messages.isEmpty());
    }

    // The answer comes 300 ms after the query: a read that gives up sooner
    // shows the time-out; the next one, waiting long enough, the answer.
    void answerAfterTheTimeout() {
        connectTo("GPIB0::20::INSTR");
        setTimeout(20);
        enter("*IDN?");
        QCOMPARE(transcript().mid(1),
                 (QStringList{"OUT *IDN?", "IN ", "ERR " + description(VI_ERROR_TMO)}));
        setTimeout(60000);
        clickRead();
        QVERIFY2(transcript().last().startsWith("IN Ostvale Instruments,"),
                 qPrintable(transcript().last()));
        verifyStillUsable();
    }

    // A reply of 0x00 bytes only is shown whole, each byte as <00>.
    void replyOfZeroBytes() {
        connectTo("GPIB0::3::INSTR");
        setTimeout(60000);
        m_app->visa().viSetAttribute(vi(), VI_ATTR_TERMCHAR_EN, VI_FALSE);
        enter("ZEROS?");
        QCOMPARE(transcript().value(1), QStringLiteral("OUT ZEROS?"));
        // Escapes of four characters fill the display text up to the last
        // place one fits.
        const QString shown = transcript().value(2);
        QVERIFY2(shown.startsWith("IN <00><00><00>"), qPrintable(shown.left(40)));
        QCOMPARE(shown.size(), 3 + (kResponseBufferSize - 5) / 4 * 4 + 4);
        QVERIFY(!shown.contains(QChar(0)));
        verifyStillUsable();
    }

    // 10 MB in one reply: each read takes a full buffer of it, and the
    // program leaves the rest behind when it disconnects.
    void replyOfTenMegabytes() {
        PtyInstrument pty(faultyAnswer);
        connectTo(pty.resource());
        setTimeout(60000);
        enter("BIG?");
        QCOMPARE(transcript().value(1), QStringLiteral("OUT BIG?"));
        verifyFullRead(transcript().value(2), "7777777777");
        clickRead();
        verifyFullRead(transcript().value(3), "7777777777");
        verifyStillUsable();
    }

    // A reply without end: every read ends at a full buffer.
    void replyThatNeverEnds() {
        PtyInstrument pty(faultyAnswer);
        connectTo(pty.resource());
        setTimeout(60000);
        pty.sendForever(std::string(4096, 'x'));
        enter("STREAM?");
        verifyFullRead(transcript().value(2), "xxxxxxxxxx");
        clickRead();
        verifyFullRead(transcript().value(3), "xxxxxxxxxx");
        verifyStillUsable();
    }

    // The instrument answers in part and goes away while the program reads
    // the rest, with a time-out far off: the read ends with an ERR entry.
    void deviceGoneMidRead() {
        PtyInstrument pty(faultyAnswer);
        connectTo(pty.resource());
        setTimeout(VI_TMO_INFINITE);
        std::thread unplug([&pty] {
            pty.waitReceived(std::string("HALF?\n").size());
            pty.vanish();
        });
        enter("HALF?");
        unplug.join();
        const QStringList lines = transcript();
        QCOMPARE(lines.value(1), QStringLiteral("OUT HALF?"));
        QCOMPARE(lines.last(), "ERR " + description(VI_ERROR_IO));
        verifyStillUsable();
    }
};

QTEST_MAIN(TestInstrumentFaults)
#include "tst_instrument_faults.moc"
