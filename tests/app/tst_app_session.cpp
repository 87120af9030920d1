// Connecting, re-configuring and disconnecting through the running program:
// the main window's title, dimming and transcript follow the session, and the
// way out disconnects before the preferences are stored.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "App.h"
#include "ConfigDialog.h"
#include "DialogControls.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "TemporaryProfile.h"
#include "TranscriptLines.h"
#include "prefstore.h"
#include "ui_MAIN.h"

using namespace parlanto;

// Every test drives a program of its own: init() starts it and cleanup() stops it. cleanup() also
// requires that no message box was recorded, so a case that ends in an error box does not fit here
// unless that check changes. The transcript lines compared here carry the kind's label before the
// text, as in "CTL Connect".
class TestAppSession : public QObject {
    Q_OBJECT

    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }

    QStringList transcript() { return test::transcriptLines(*app().transcript()->model()); }

    template <class W>
    W *dialogControl(const char *name) {
        return test::panelControl<W>(app().configDialog()->dialog(), name);
    }

    // The dialog may close only after the click has returned to the event loop, so this waits
    // until it is gone; a caller can then look at the session at once. A failed check leaves this
    // helper, not the test that called it.
    void press(const char *button) {
        QVERIFY2(test::clickDialogButton(app().configDialog()->dialog(), button), button);
        QTRY_VERIFY(!app().configDialog()->dialog());
    }

    ViAttrState attribute(ViAttr attr) {
        // VISA attributes differ in width, so the buffer has eight bytes and starts at zero: an
        // attribute that fills fewer bytes leaves the others zero.
        ViUInt64 value = 0;
        const ViStatus status = app().visa().viGetAttribute(app().sessionState().vi, attr, &value);
        // A function with a result cannot use QVERIFY, which returns without one, so a failure is
        // only printed.
        if (status < 0)
            qWarning("viGetAttribute(0x%08X) failed", unsigned(attr));
        return value;
    }

    void connectWithDialog(const char *resource, bool gtl) {
        // Returning 0 here means that the configuration dialog is open; the session itself starts
        // with OK, as cancelStaysOffline() shows.
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(resource), 0);
        auto *box = dialogControl<QCheckBox>("GTL_DISCO");
        QVERIFY(box);
        box->setChecked(gtl);
        press("OK");
    }

private slots:
    void init() {
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        QVERIFY(m_program->ui.messages.isEmpty());
        m_program.reset();
    }

    void connectAndDisconnect_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<bool>("gtl");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("afterDisconnect");
        // The title shows the alias "dmm" where the resource has one and the resource name
        // otherwise.
        QTest::newRow("gpib alias, go to local")
            << QByteArray("GPIB0::12::INSTR") << true << "dmm - Instrument Parlanto"
            << QStringList{"CTL Connect", "CTL Deassert REN and Go To Local.", "CTL Disconnect"};
        QTest::newRow("usb without alias")
            << QByteArray("USB0::0x1111::0x2222::SN1::0::INSTR") << false
            << "USB0::0x1111::0x2222::SN1::0::INSTR - Instrument Parlanto"
            << QStringList{"CTL Connect", "CTL Disconnect"};
        // A serial line has no REN: the failed Go To Local leaves no entry.
        QTest::newRow("serial, go to local")
            << QByteArray("ASRL1::INSTR") << true << "ASRL1::INSTR - Instrument Parlanto"
            << QStringList{"CTL Connect", "CTL Disconnect"};
    }
    void connectAndDisconnect() {
        QFETCH(QByteArray, resource);
        QFETCH(bool, gtl);
        QFETCH(QString, title);
        QFETCH(QStringList, afterDisconnect);

        connectWithDialog(resource.constData(), gtl);
        QCOMPARE(app().mainWindow()->windowTitle(), title);
        QVERIFY(ui().MENUMAIN_INSTR_DISCONNECT->isEnabled());
        QVERIFY(!ui().MENUMAIN_INSTR_CONNECT->isEnabled());
        QVERIFY(ui().MENUMAIN_FILE_SAVE->isEnabled());
        QVERIFY(ui().MAIN_COMMAND->isEnabled());
        QVERIFY(ui().MAIN_BYTES->isEnabled());
        QCOMPARE(transcript(), QStringList{"CTL Connect"});
        // The newest entry is current and the command line has the focus.
        QTRY_COMPARE(ui().MAIN_LOG->currentIndex().row(), 0);
        QCOMPARE(app().mainWindow()->focusWidget(), ui().MAIN_COMMAND);

        // The checks follow without a wait, so the disconnect has to be complete, its entries
        // included, when trigger() returns.
        ui().MENUMAIN_INSTR_DISCONNECT->trigger();
        QCOMPARE(transcript(), afterDisconnect);
        QCOMPARE(app().mainWindow()->windowTitle(), QString("<OFFLINE> - Instrument Parlanto"));
        QVERIFY(ui().MENUMAIN_INSTR_CONNECT->isEnabled());
        QVERIFY(!ui().MAIN_WRITE->isEnabled());
    }

    void setupMenuReappliesToOpenSession() {
        connectWithDialog("GPIB0::12::INSTR", false);
        ui().MENUMAIN_INSTR_SETUP->trigger();
        auto *tmo = dialogControl<QSpinBox>("TMO_VALUE");
        QVERIFY(tmo);
        tmo->setValue(4100);
        press("OK");
        // The new timeout must reach both the stored settings and the open VISA session; the
        // single "CTL Connect" below shows that no second connect was logged.
        QCOMPARE(app().connectionSettings().tmo_value, 4100u);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(4100));
        QCOMPARE(app().sessionState().online, 1);
        QCOMPARE(transcript(), QStringList{"CTL Connect"});
    }

    void cancelStaysOffline() {
        // The dialog is open at this point but nothing is logged yet: cancelling leaves the
        // transcript empty instead of a connect and disconnect pair.
        QCOMPARE(app().sessionLifecycle()->connect_to_resource("ASRL1::INSTR"), 0);
        press("CANCEL");
        QCOMPARE(app().sessionState().online, 0);
        QVERIFY(transcript().isEmpty());
        QCOMPARE(app().mainWindow()->windowTitle(), QString("<OFFLINE> - Instrument Parlanto"));
    }

    // Exit while connected goes to local, disconnects, then stores the settings.
    void exitWhileConnectedDisconnectsFirst() {
        connectWithDialog("GPIB0::12::INSTR", true);
        app().cb_menu_exit();
        QCOMPARE(transcript(), (QStringList{"CTL Connect", "CTL Deassert REN and Go To Local.",
                                            "CTL Disconnect"}));
        QCOMPARE(app().sessionState().online, 0);
        // The settings are stored on the way out, so the file is read only after the shutdown; the
        // transcript is compared before it, while the program still runs.
        QVERIFY(m_program->shutDown());
        const auto reg = prefstore::Registry::load(
            prefstore::Hive::User, m_program->profile().filePath("user.reg").toStdString());
        // Starts at 0, so the 1 expected below has to come from the stored value, which is read as
        // two bytes.
        uint16_t gtl = 0;
        QCOMPARE(
            prefstore::read_binary(reg, "Software\\Ostvale GmbH\\Instrument Parlanto\\Connection",
                                   "gtl_on_disconnect", &gtl, sizeof gtl),
            0);
        QCOMPARE(gtl, uint16_t(1));
    }
};

QTEST_MAIN(TestAppSession)
#include "tst_app_session.moc"
