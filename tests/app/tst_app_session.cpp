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
#include "TemporaryProfile.h"
#include "prefstore.h"
#include "ui_MAIN.h"

using namespace parlanto;

class TestAppSession : public QObject {
    Q_OBJECT

    QScopedPointer<test::TemporaryProfile> m_dir;
    test::RecordingUiServices m_ui;
    std::unique_ptr<App> m_app;

    Ui::MAIN &ui() { return m_app->mainWindow()->ui(); }

    QStringList transcript() const {
        QStringList lines;
        const TranscriptModel &model = *m_app->transcript()->model();
        for (int i = 0; i < model.count(); ++i) {
            static const char *labels[] = {"IN", "OUT", "ERR", "CTL"};
            const std::string_view text = model.text(i);
            lines << QStringLiteral("%1 %2").arg(
                labels[int(model.kind(i))],
                QString::fromLatin1(text.data(), qsizetype(text.size())));
        }
        return lines;
    }

    template <class W>
    W *dialogControl(const char *name) {
        return test::panelControl<W>(m_app->configDialog()->dialog(), name);
    }

    void press(const char *button) {
        QVERIFY2(test::clickDialogButton(m_app->configDialog()->dialog(), button), button);
        QTRY_VERIFY(!m_app->configDialog()->dialog());
    }

    ViAttrState attribute(ViAttr attr) {
        ViUInt64 value = 0;
        const ViStatus status =
            m_app->visa().viGetAttribute(m_app->sessionState().vi, attr, &value);
        if (status < 0)
            qWarning("viGetAttribute(0x%08X) failed", unsigned(attr));
        return value;
    }

    void connectWithDialog(const char *resource, bool gtl) {
        QCOMPARE(m_app->sessionLifecycle()->connect_to_resource(resource), 0);
        auto *box = dialogControl<QCheckBox>("GTL_DISCO");
        QVERIFY(box);
        box->setChecked(gtl);
        press("OK");
    }

private slots:
    void init() {
        m_dir.reset(new test::TemporaryProfile);
        m_app = std::make_unique<App>(m_ui);
        QCOMPARE(m_app->startUp("parlanto"), 0);
    }
    void cleanup() {
        if (m_app) {
            m_app->cb_menu_exit();
            m_app->shutDown();
            m_app.reset();
        }
        QVERIFY(m_ui.verifyAllShown());
        QVERIFY(m_ui.messages.isEmpty());
    }

    void connectAndDisconnect_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<bool>("gtl");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("afterDisconnect");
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
        QCOMPARE(m_app->mainWindow()->windowTitle(), title);
        QVERIFY(ui().MENUMAIN_INSTR_DISCONNECT->isEnabled());
        QVERIFY(!ui().MENUMAIN_INSTR_CONNECT->isEnabled());
        QVERIFY(ui().MENUMAIN_FILE_SAVE->isEnabled());
        QVERIFY(ui().MAIN_COMMAND->isEnabled());
        QVERIFY(ui().MAIN_BYTES->isEnabled());
        QCOMPARE(transcript(), QStringList{"CTL Connect"});
        // The newest entry is current and the command line has the focus.
        QTRY_COMPARE(ui().MAIN_LOG->currentIndex().row(), 0);
        QCOMPARE(m_app->mainWindow()->focusWidget(), ui().MAIN_COMMAND);

        ui().MENUMAIN_INSTR_DISCONNECT->trigger();
        QCOMPARE(transcript(), afterDisconnect);
        QCOMPARE(m_app->mainWindow()->windowTitle(), QString("<OFFLINE> - Instrument Parlanto"));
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
        QCOMPARE(m_app->connectionSettings().tmo_value, 4100u);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(4100));
        QCOMPARE(m_app->sessionState().online, 1);
        QCOMPARE(transcript(), QStringList{"CTL Connect"});
    }

    void cancelStaysOffline() {
        QCOMPARE(m_app->sessionLifecycle()->connect_to_resource("ASRL1::INSTR"), 0);
        press("CANCEL");
        QCOMPARE(m_app->sessionState().online, 0);
        QVERIFY(transcript().isEmpty());
        QCOMPARE(m_app->mainWindow()->windowTitle(), QString("<OFFLINE> - Instrument Parlanto"));
    }

    // Exit while connected goes to local, disconnects, then stores the settings.
    void exitWhileConnectedDisconnectsFirst() {
        connectWithDialog("GPIB0::12::INSTR", true);
        m_app->cb_menu_exit();
        QCOMPARE(transcript(), (QStringList{"CTL Connect", "CTL Deassert REN and Go To Local.",
                                            "CTL Disconnect"}));
        QCOMPARE(m_app->sessionState().online, 0);
        m_app->shutDown();
        m_app.reset();
        const auto reg = prefstore::Registry::load(prefstore::Hive::User,
                                                   m_dir->filePath("user.reg").toStdString());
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
