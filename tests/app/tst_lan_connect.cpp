// LAN instruments through the running program, served by
// parlanto-instrument-server on loopback addresses of this test's own: a raw
// socket, HiSLIP and (when a portmapper runs) VXI-11 found by a typed
// address, connected through the LAN dialog with the keyboard alone, asked
// *IDN?, polled, saved to a setup file and opened again from it; the Tools
// menu on a socket; Open Setup with an instrument that does not answer, and
// online with a file of another type.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <cstring>
#include <memory>

#include "App.h"
#include "ConfigDialog.h"
#include "HelpTopics.h"
#include "InstrumentServer.h"
#include "KeyboardInput.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "SetupFile.h"
#include "TcpStandIn.h"
#include "Transcript.h"
#include "TranscriptLines.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

using test::pressKey;

const char kErrorTitle[] = "Instrument Parlanto - Error";
const char *const kAddress = "127.0.0.52";
const char *const kVxi11Address = "127.0.0.53";

}  // namespace

class TestLanConnect : public QObject {
    Q_OBJECT

    InstrumentServer m_server;
    InstrumentServer m_vxi11;
    bool m_haveVxi11 = false;
    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }
    SessionState &state() { return app().sessionState(); }
    QDialog *findDialog() const { return test::visiblePanel("FINDINSTR"); }
    template <class W>
    W *findControl(const char *name) const {
        return test::panelControl<W>(findDialog(), name);
    }
    QStringList transcript() { return test::transcriptLines(*app().transcript()->model()); }

    QString served(const char *protocol) {
        if (!std::strcmp(protocol, "vxi11"))
            return QString::fromStdString(m_vxi11.resource("vxi11"));
        return QString::fromStdString(m_server.resource(protocol));
    }

    // Instrument > Connect with Alt+I and Return; the dialog active.
    void openFindWithKeyboard() {
        QMainWindow *window = app().mainWindow();
        window->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), window);
        pressKey(Qt::Key_I, Qt::AltModifier);
        QTRY_VERIFY(QApplication::activePopupWidget());
        pressKey(Qt::Key_Return);
        QTRY_VERIFY(findDialog());
        QTRY_COMPARE(QApplication::activeWindow(), findDialog());
    }

    // The address typed into the search field (reached with Shift+Tab from
    // the list) and Enter: the instrument listed and chosen.
    void typeAddress(const QString &name) {
        auto *field = findControl<QComboBox>("PATTERN");
        for (int i = 0; i < 3 && QApplication::focusWidget() != field; ++i)
            pressKey(Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), field);
        pressKey(Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), name);
        pressKey(Qt::Key_Return);
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), name);
    }

    // Types a command into the command line, writes it with Enter and reads
    // the answer with the Read button (Tab, Tab, Space).
    void queryWithKeyboard(const char *command) {
        QMainWindow *window = app().mainWindow();
        window->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), window);
        ui().MAIN_COMMAND->setFocus();
        ui().MAIN_COMMAND->lineEdit()->clear();
        QTest::keyClicks(window->focusWidget(), command);
        pressKey(Qt::Key_Return);
        pressKey(Qt::Key_Tab);
        pressKey(Qt::Key_Tab);
        QCOMPARE(window->focusWidget(), ui().MAIN_READ);
        pressKey(Qt::Key_Space);
    }

    ViAttrState attribute(ViAttr attr) {
        ViUInt64 value = 0;
        if (app().visa().viGetAttribute(state().vi, attr, &value) < 0)
            qWarning("viGetAttribute(0x%08X) failed", unsigned(attr));
        return value;
    }

    QString writeSetup(const char *name, const char *pattern, const QString &resource,
                       uint16_t type, const ConnectionSettings &settings) {
        SessionState s;
        std::strncpy(s.pattern, pattern, sizeof s.pattern - 1);
        std::strncpy(s.resource, resource.toLatin1().constData(), sizeof s.resource - 1);
        s.type = type;
        const QString path = m_program->profile().filePath(QString::fromLatin1(name));
        if (write_setup_file(QFile::encodeName(path).toStdString(), s, settings) != 0)
            qWarning("cannot write %s", qPrintable(path));
        return path;
    }

    // Connected to `resource` through the dialogs, without checking the keys.
    void connectTo(const QString &resource) {
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(resource.toLatin1().constData()), 0);
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QTest::mouseClick(test::panelControl<QPushButton>(config, "OK"), Qt::LeftButton);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(state().online, 1);
    }

private slots:
    void initTestCase() {
        qputenv("PARLANTO_VISA_SIM", "");
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        QVERIFY2(m_server.start(PARLANTO_INSTRUMENT_SERVER, kAddress,
                                {PARLANTO_TEST_DATA "/lan.yaml"}, 4),
                 m_server.error().c_str());
        // VXI-11 needs the machine's portmapper; without one its row skips.
        m_haveVxi11 = m_vxi11.start(PARLANTO_INSTRUMENT_SERVER, kVxi11Address,
                                    {PARLANTO_TEST_DATA "/vxi11.yaml"}, 4);
        if (!m_haveVxi11)
            qWarning("no VXI-11 server: %s", m_vxi11.error().c_str());
    }
    void cleanupTestCase() {
        QCOMPARE(m_server.stop(), 0);
        if (m_haveVxi11)
            QCOMPARE(m_vxi11.stop(), 0);
    }
    void init() {
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        m_program.reset();
    }

    void keyboardOnly_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("stb");
        QTest::newRow("socket") << "socket"
                                << "LAN instrument 127.0.0.52 (socket)"
                                << "STB value: HEX:00 BIN:0000 0000";
        QTest::newRow("HiSLIP") << "hislip"
                                << "LAN instrument 127.0.0.52 (HiSLIP)"
                                << "STB value: HEX:00 BIN:0000 0000";
        QTest::newRow("VXI-11") << "vxi11"
                                << "LAN instrument 127.0.0.53 (VXI-11)"
                                << "STB value: HEX:00 BIN:0000 0000";
    }
    // Find Instrument and the LAN dialog with the keyboard alone, *IDN?, the
    // status byte (Ctrl+B), Save Setup As (Ctrl+S), Disconnect, and Open
    // Setup (Ctrl+O) connecting again with the file's settings.
    void keyboardOnly() {
        QFETCH(QString, protocol);
        QFETCH(QString, interface);
        QFETCH(QString, stb);
        if (protocol == "vxi11" && !m_haveVxi11)
            QSKIP("no portmapper runs: no VXI-11 server");
        const QString name = served(protocol.toLatin1().constData());
        const bool socket = protocol == "socket";

        openFindWithKeyboard();
        typeAddress(name);
        auto *list = findControl<QTreeView>("LIST");
        QCOMPARE(list->model()->rowCount(), 1);
        QCOMPARE(list->model()->index(0, 2).data().toString(), interface);
        // Alt+O is OK.
        pressKey(Qt::Key_O, Qt::AltModifier);
        QTRY_VERIFY(!findDialog());

        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QCOMPARE(config->objectName(), QStringLiteral("LANCONF"));
        QCOMPARE(config->windowTitle(), QStringLiteral("LAN Connection Configuration"));
        QTRY_COMPARE(QApplication::activeWindow(), config);
        QCOMPARE(test::panelControl<QLabel>(config, "SOCKET_HINT")->isVisible(), socket);
        // Return takes the default button, OK.
        pressKey(Qt::Key_Return);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(state().online, 1);
        QCOMPARE(app().mainWindow()->windowTitle(), name + " - Instrument Parlanto");
        QCOMPARE(attribute(VI_ATTR_IO_PROT), ViAttrState(socket ? VI_PROT_4882_STRS : 1));

        // A socket carries no END: the command ends with its line feed.
        const QString idn = socket ? QStringLiteral("*IDN?\\n") : QStringLiteral("*IDN?");
        queryWithKeyboard(idn.toLatin1().constData());
        pressKey(Qt::Key_B, Qt::ControlModifier);
        QCOMPARE(transcript(),
                 (QStringList{"CTL Connect", "OUT " + idn,
                              "IN Ostvale Instruments,DM-3065,OV000123,1.02<LF>", "CTL " + stb}));

        // Saved, disconnected, and opened again from the file.
        const QString path = m_program->profile().filePath(QStringLiteral("lan.cfg"));
        m_program->ui.expectFileDialog(FileDialogResult::NewFile, path);
        pressKey(Qt::Key_S, Qt::ControlModifier);
        QVERIFY(m_program->ui.verifyAllShown());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("resource = \"" + name.toLatin1() + "\"\r\n"));
        QVERIFY(text.contains("\r\ntype = 6\r\n"));

        pressKey(Qt::Key_I, Qt::AltModifier);
        QTRY_VERIFY(QApplication::activePopupWidget());
        pressKey(Qt::Key_D);
        QTRY_COMPARE(state().online, 0);

        app().connectionSettings().tmo_value = 100;  // the file holds 2000
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, path);
        pressKey(Qt::Key_O, Qt::ControlModifier);
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(state().online, 1);
        QCOMPARE(app().connectionSettings().tmo_value, 2000u);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(2000));
        QCOMPARE(attribute(VI_ATTR_IO_PROT), ViAttrState(socket ? VI_PROT_4882_STRS : 1));
        queryWithKeyboard(idn.toLatin1().constData());
        QCOMPARE(transcript().mid(4),
                 (QStringList{"CTL Disconnect", "CTL Connect", "OUT " + idn,
                              "IN Ostvale Instruments,DM-3065,OV000123,1.02<LF>"}));
        QVERIFY(m_program->ui.messages.isEmpty());
    }

    // A socket: trigger and clear travel as 488.2 strings (the instrument
    // answers *TRG); the REN items come back refused, each in the transcript
    // and in a box.
    void toolsOnSocket() {
        connectTo(served("socket"));
        ui().MENUMAIN_TOOLS_4882_TRIGGER->trigger();
        QTest::mouseClick(ui().MAIN_READ, Qt::LeftButton);
        ui().MENUMAIN_TOOLS_4882_CLEAR->trigger();
        const ViStatus refused = app().visa().viGpibControlREN(state().vi, VI_GPIB_REN_ASSERT);
        QVERIFY(refused < 0);
        ViChar text[256] = {};
        app().visa().viStatusDesc(state().vi, refused, text);
        m_program->ui.expectMessageBox(kErrorTitle, QString::fromLatin1(text));
        ui().MENUMAIN_TOOLS_4882_REN_ASSERT->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        queryWithKeyboard("*IDN?\\n");
        QCOMPARE(transcript(), (QStringList{"CTL Connect", "CTL Assert trigger", "IN TRIGGERED<LF>",
                                            "CTL Clear device", "ERR Assert REN.", "OUT *IDN?\\n",
                                            "IN Ostvale Instruments,DM-3065,OV000123,1.02<LF>"}));
        QCOMPARE(state().online, 1);
        m_program->ui.messages.clear();
    }

    // Connecting to a LAN instrument that does not answer: the VISA
    // description in the error box, as for any other interface, and offline.
    void connectNotAnswering() {
        const QString gone =
            QString("TCPIP0::%1::%2::SOCKET").arg(kAddress).arg(TcpStandIn::closedPort(kAddress));
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(gone.toLatin1().constData()), 0);
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        ViSession vi = VI_NULL;
        const ViStatus refused = app().visa().viOpen(app().defaultRM(), gone.toLatin1().constData(),
                                                     VI_NO_LOCK, 4000, &vi);
        QVERIFY(refused < 0);
        ViChar text[256] = {};
        app().visa().viStatusDesc(app().defaultRM(), refused, text);
        m_program->ui.expectMessageBox(kErrorTitle, QString::fromLatin1(text));
        QTest::mouseClick(test::panelControl<QPushButton>(config, "OK"), Qt::LeftButton);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(state().online, 0);
        QVERIFY(transcript().isEmpty());
        m_program->ui.messages.clear();
    }

    // The LAN dialog's Help and F1 open the help page on LAN instruments.
    void dialogHelp() {
        QCOMPARE(
            app().sessionLifecycle()->connect_to_resource(served("hislip").toLatin1().constData()),
            0);
        QDialog *config = app().configDialog()->dialog();
        QVERIFY(config);
        QTRY_COMPARE(QApplication::activeWindow(), config);
        pressKey(Qt::Key_F1);
        QTRY_COMPARE(m_program->ui.helpRequests.size(), 1);
        const auto &request = m_program->ui.helpRequests[0];
        QCOMPARE(request.helpFile, app().helpFile());
        QCOMPARE(request.command, HelpCommand::Context);
        QCOMPARE(
            help_page_for(request.helpFile, request.command, request.data),
            QFileInfo(app().helpFile()).dir().filePath(QStringLiteral("lan-instruments.html")));
        QVERIFY(app().configDialog()->dialog());
        pressKey(Qt::Key_Escape);
        QTRY_VERIFY(!app().configDialog()->dialog());
        QCOMPARE(state().online, 0);
    }

    // Offline, a file whose instrument does not answer opens the Find
    // Instrument dialog with the file's pattern first, without a message.
    void openSetupNotAnswering_data() {
        QTest::addColumn<QString>("resource");
        QTest::newRow("refused socket") << QString("TCPIP0::%1::%2::SOCKET")
                                               .arg(kAddress)
                                               .arg(TcpStandIn::closedPort(kAddress));
        QTest::newRow("unknown HiSLIP sub-address")
            << QString("TCPIP0::%1::hislip9,%2::INSTR").arg(kAddress).arg(m_server.port("hislip"));
        QTest::newRow("no host name") << "TCPIP0::no_such_host::5025::SOCKET";
    }
    void openSetupNotAnswering() {
        QFETCH(QString, resource);
        ConnectionSettings settings;
        settings.tmo_value = 1500;
        const QString path = writeSetup("gone.cfg", "TCPIP?*", resource, 6, settings);
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, path);
        ui().MENUMAIN_FILE_OPEN->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(state().online, 0);
        QVERIFY(transcript().isEmpty());
        QVERIFY(m_program->ui.messages.isEmpty());
        QCOMPARE(app().connectionSettings().tmo_value, 1500u);
        QDialog *find = findDialog();
        QVERIFY(find);
        QCOMPARE(findControl<QComboBox>("PATTERN")->currentText(), QStringLiteral("TCPIP?*"));
        find->reject();
        QTRY_VERIFY(!findDialog());
    }

    // Online, a file of another interface type is refused with the type
    // message; one of the LAN type is applied to the session.
    void openSetupOnline() {
        connectTo(served("hislip"));
        ConnectionSettings settings;
        settings.tmo_value = 3300;
        const QString usb =
            writeSetup("usb.cfg", "USB?*", "USB0::0x1111::0x2222::SN1::INSTR", 7, settings);
        m_program->ui.expectMessageBox(
            kErrorTitle,
            "The setup file type does not fit to the connected instrument.\n\n"
            "Select another setup file or close the connection to the\n"
            "current instrument before loading this setup file.");
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, usb);
        ui().MENUMAIN_FILE_OPEN->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(app().connectionSettings().tmo_value, 2000u);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(2000));

        const QString lan = writeSetup("lan.cfg", "TCPIP?*", served("socket"), 6, settings);
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, lan);
        ui().MENUMAIN_FILE_OPEN->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(app().connectionSettings().tmo_value, 3300u);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(3300));
        QCOMPARE(transcript(), QStringList{"CTL Connect"});
        m_program->ui.messages.clear();
    }
};

QTEST_MAIN(TestLanConnect)
#include "tst_lan_connect.moc"
