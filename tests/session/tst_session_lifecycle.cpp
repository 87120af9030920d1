#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include "ConfigDialog.h"
#include "RecordingUiServices.h"
#include "SessionLifecycle.h"
#include "Transcript.h"

using namespace parlanto;

namespace {

const QString kOffline = QStringLiteral("<OFFLINE> - Instrument Parlanto");
const QString kErrorTitle = QStringLiteral("Instrument Parlanto - Error");

// The program as far as connecting goes: records, the real transcript and
// configuration dialogs in a window, the bundled runtime, and the lifecycle
// wired to them the way the main window wires it.
struct Program {
    test::RecordingUiServices ui;
    VisaLibrary visa{{qEnvironmentVariable("PARLANTO_VISA_LIBRARY").toStdString()}};
    ViSession rm = VI_NULL;
    SessionState state;
    ConnectionSettings settings;
    QWidget window;
    QListView *log = new QListView(&window);
    QComboBox *command = new QComboBox(&window);
    Transcript transcript{log, command};
    ConfigDialog config{settings, state, &window};
    QStringList titles;  // the title at each update_main_window
    int findPopups = 0;
    SessionLifecycle life{SessionContext{
        visa, rm, state, settings, ui,
        [this](const char *text) { transcript.append_log_entry(EntryKind::CTL, text); },
        [this] {
            titles << (state.online ? QStringLiteral("%1 - Instrument Parlanto")
                                          .arg(QString::fromLatin1(state.alias))
                                    : kOffline);
        },
        [this](uint16_t type, std::function<int(int)> completion) {
            return config.show_config_dialog(type, std::move(completion));
        },
        [this] { ++findPopups; }}};

    Program() {
        command->setEditable(true);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(log);
        layout->addWidget(command);
        window.show();
        if (visa.viOpenDefaultRM(&rm) != VI_SUCCESS) {
            qWarning("no default resource manager: %s", visa.lastError().c_str());
        }
        life.reset_session_state();
    }
    ~Program() {
        if (state.online) {
            visa.viClose(state.vi);
        }
        visa.viClose(rm);
    }

    QStringList entries() const {
        QStringList texts;
        const TranscriptModel &model = *transcript.model();
        for (int i = 0; i < model.count(); ++i) {
            if (model.kind(i) != EntryKind::CTL) {
                texts << QStringLiteral("not a control entry");
            }
            texts << QString::fromLatin1(model.text(i).data(), qsizetype(model.text(i).size()));
        }
        return texts;
    }

    template <class W>
    W *control(const char *name) const {
        QDialog *dialog = config.dialog();
        return dialog ? dialog->findChild<W *>(
                            QStringLiteral("%1_%2").arg(dialog->objectName(), QLatin1String(name)))
                      : nullptr;
    }

    // Presses a button of the open configuration dialog and waits until the
    // dialog is gone (OK, Cancel) or the click was handled.
    void press(const char *button) {
        QPushButton *b = control<QPushButton>(button);
        QVERIFY2(b, button);
        QTest::mouseClick(b, Qt::LeftButton);
        if (QByteArray(button) == "OK" || QByteArray(button) == "CANCEL") {
            QTRY_VERIFY(!config.dialog());
        }
    }

    ViAttrState attribute(ViAttr attribute) const {
        ViUInt64 value = 0;  // large enough for every attribute type
        const ViStatus status =
            const_cast<VisaLibrary &>(visa).viGetAttribute(state.vi, attribute, &value);
        if (status < 0) {
            qWarning("viGetAttribute(0x%08X) failed: 0x%08X", unsigned(attribute),
                     unsigned(status));
        }
        return value;
    }

    QString description(ViStatus status) {
        ViChar text[256] = {};
        visa.viStatusDesc(rm, status, text);
        return QString::fromLatin1(text);
    }

    // Connects through the dialog with OK and its current values.
    void connect(const char *resource) {
        life.connect_to_resource(resource);
        QVERIFY(config.dialog());
        press("OK");
    }
};

// Attribute values of 8- and 16-bit attributes occupy only the low bytes.
ViAttrState low16(ViAttrState v) {
    return v & 0xFFFF;
}

}  // namespace

class TestSessionLifecycle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void connectShowsAliasOrFullName_data();
    void connectShowsAliasOrFullName();
    void gpibSessionHoldsDialogSettings();
    void serialSessionHoldsEverySetting();
    void openTimeoutIsTwiceTheIoTimeout();
    void openWarningStillAppliesSettings();

    void cancelStaysOffline();
    void otherInterfaceOpensNoDialog();
    void emptyResourceDoesNothing();
    void failingParseShowsDescription();
    void failingOpenShowsDescription();
    void rejectedBaudRateClosesSession();
    void unknownStatusText();

    void disconnectWithGoToLocal_data();
    void disconnectWithGoToLocal();
    void setupReappliesSettings();
    void dtrChangesWaitForNextConnect();
    void rejectedSettingOnSetupIsSilent();
    void instrumentMenu();
};

void TestSessionLifecycle::initTestCase() {
    VisaLibrary visa({qEnvironmentVariable("PARLANTO_VISA_LIBRARY").toStdString()});
    QVERIFY2(visa.load(), visa.lastError().c_str());
}

void TestSessionLifecycle::connectShowsAliasOrFullName_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("title");
    QTest::newRow("GPIB with alias") << "GPIB0::12::INSTR" << VI_INTF_GPIB << "GPIB0::12::INSTR"
                                     << "dmm - Instrument Parlanto";
    QTest::newRow("GPIB by its alias") << "dmm" << VI_INTF_GPIB << "GPIB0::12::INSTR"
                                       << "dmm - Instrument Parlanto";
    QTest::newRow("USB without alias")
        << "USB0::0x1111::0x2222::SN1::0::INSTR" << VI_INTF_USB
        << "USB0::0x1111::0x2222::SN1::0::INSTR"
        << "USB0::0x1111::0x2222::SN1::0::INSTR - Instrument Parlanto";
    QTest::newRow("serial") << "ASRL1::INSTR" << VI_INTF_ASRL << "ASRL1::INSTR"
                            << "ASRL1::INSTR - Instrument Parlanto";
}

void TestSessionLifecycle::connectShowsAliasOrFullName() {
    QFETCH(QString, chosen);
    QFETCH(int, type);
    QFETCH(QString, resource);
    QFETCH(QString, title);
    Program p;
    // The Find Instrument dialog hands over the resource in SessionState.
    qstrncpy(p.state.resource, chosen.toLatin1().constData(), sizeof p.state.resource);
    p.life.connect_to_resource(p.state.resource);
    QVERIFY(p.config.dialog());
    QCOMPARE(int(p.state.type), type);
    QCOMPARE(QString::fromLatin1(p.state.resource), resource);
    QVERIFY(p.titles.isEmpty());
    QVERIFY(p.entries().isEmpty());

    p.press("OK");
    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.titles, QStringList{title});
    QCOMPARE(p.entries(), QStringList{"Connect"});
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 2000u);
    QCOMPARE(p.window.focusWidget(), p.command);
}

void TestSessionLifecycle::gpibSessionHoldsDialogSettings() {
    Program p;
    p.settings.io_prot = VI_PROT_4882_STRS;  // serial only: GPIB keeps its own
    p.life.connect_to_resource("GPIB0::12::INSTR");
    p.control<QSpinBox>("TMO_VALUE")->setValue(5000);
    p.control<QSpinBox>("TERMCHAR")->setValue(0x0D);
    p.control<QCheckBox>("TERMCHAR_EN")->setChecked(false);
    p.control<QCheckBox>("SEND_END_EN")->setChecked(false);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 5000u);
    QCOMPARE(low16(p.attribute(VI_ATTR_TERMCHAR)) & 0xFF, 0x0Du);
    QCOMPARE(low16(p.attribute(VI_ATTR_TERMCHAR_EN)), 0u);
    QCOMPARE(low16(p.attribute(VI_ATTR_SEND_END_EN)), 0u);
    QCOMPARE(low16(p.attribute(VI_ATTR_IO_PROT)), ViAttrState(VI_PROT_NORMAL));
}

void TestSessionLifecycle::serialSessionHoldsEverySetting() {
    Program p;
    ConnectionSettings &s = p.settings;
    s.tmo_value = 3000;
    s.io_prot = VI_PROT_4882_STRS;
    s.termchar = 0x0D;
    s.termchar_en = 0;
    s.send_end_en = 0;
    s.suppress_end_en = 0;
    s.baud = 19200;
    s.data_bits = 7;
    s.parity = VI_ASRL_PAR_EVEN;
    s.stop_bits = VI_ASRL_STOP_ONE5;
    s.flow_cntrl = VI_ASRL_FLOW_RTS_CTS | VI_ASRL_FLOW_DTR_DSR;
    s.end_in = VI_ASRL_END_TERMCHAR;
    s.end_out = VI_ASRL_END_LAST_BIT;
    s.xon_char = 0x91;  // high bytes reach VISA as byte values
    s.xoff_char = 0x93;
    s.replace_char = 0xBF;
    s.dtr_state = VI_STATE_UNASSERTED;
    const ConnectionSettings chosen = s;
    p.connect("ASRL1::INSTR");
    QVERIFY(s == chosen);  // OK without changes stores what it showed
    QCOMPARE(p.state.online, 1);

    const QList<QPair<ViAttr, ViAttrState>> expected = {
        {VI_ATTR_TMO_VALUE, 3000},
        {VI_ATTR_IO_PROT, VI_PROT_4882_STRS},
        {VI_ATTR_TERMCHAR, 0x0D},
        {VI_ATTR_TERMCHAR_EN, 0},
        {VI_ATTR_SEND_END_EN, 0},
        {VI_ATTR_SUPPRESS_END_EN, 0},
        {VI_ATTR_ASRL_BAUD, 19200},
        {VI_ATTR_ASRL_DATA_BITS, 7},
        {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_EVEN},
        {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5},
        {VI_ATTR_ASRL_FLOW_CNTRL, 6},
        {VI_ATTR_ASRL_END_IN, VI_ASRL_END_TERMCHAR},
        {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT},
        {VI_ATTR_ASRL_XON_CHAR, 0x91},
        {VI_ATTR_ASRL_XOFF_CHAR, 0x93},
        {VI_ATTR_ASRL_REPLACE_CHAR, 0xBF},
        {VI_ATTR_ASRL_DTR_STATE, VI_STATE_UNASSERTED},
    };
    for (const auto &[attribute, value] : expected) {
        const ViAttrState actual =
            attribute == VI_ATTR_TMO_VALUE || attribute == VI_ATTR_ASRL_BAUD
                ? p.attribute(attribute) & 0xFFFFFFFF
            : attribute == VI_ATTR_ASRL_XON_CHAR || attribute == VI_ATTR_ASRL_XOFF_CHAR ||
                    attribute == VI_ATTR_ASRL_REPLACE_CHAR || attribute == VI_ATTR_TERMCHAR
                ? p.attribute(attribute) & 0xFF
                : low16(p.attribute(attribute));
        if (actual != value) {
            QFAIL(qPrintable(QStringLiteral("attribute 0x%1 holds %2, expected %3")
                                 .arg(attribute, 8, 16, QChar('0'))
                                 .arg(actual)
                                 .arg(value)));
        }
    }
}

void TestSessionLifecycle::openTimeoutIsTwiceTheIoTimeout() {
    // GPIB0::15 is busy: its open waits for the whole open time-out.
    Program p;
    p.settings.tmo_value = 200;
    p.life.connect_to_resource("GPIB0::15::INSTR");
    QElapsedTimer clock;
    clock.start();
    p.press("OK");
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 390, qPrintable(QString::number(waited)));
    QVERIFY2(waited < 2000, qPrintable(QString::number(waited)));
    QCOMPARE(p.state.online, 0);
}

void TestSessionLifecycle::openWarningStillAppliesSettings() {
    Program p;
    p.settings.tmo_value = 4100;
    p.connect("GPIB0::22::INSTR");
    QCOMPARE(p.state.online, 1);
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.entries(), QStringList{"Connect"});
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 4100u);
}

void TestSessionLifecycle::cancelStaysOffline() {
    Program p;
    p.transcript.append_log_entry(EntryKind::CTL, "earlier");
    p.life.connect_to_resource("GPIB0::12::INSTR");
    p.control<QSpinBox>("TMO_VALUE")->setValue(9000);
    p.press("CANCEL");
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.state.vi, ViSession(VI_NULL));
    QCOMPARE(p.entries(), QStringList{"earlier"});
    QVERIFY(p.titles.isEmpty());
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.settings.tmo_value, 2000u);
}

void TestSessionLifecycle::otherInterfaceOpensNoDialog() {
    Program p;
    QCOMPARE(p.life.connect_to_resource("TCPIP0::192.168.1.50::inst0::INSTR"), 0);
    QCOMPARE(int(p.state.type), VI_INTF_TCPIP);
    QVERIFY(!p.config.dialog());
    QTest::qWait(10);
    QCOMPARE(p.state.online, 0);
    QVERIFY(p.ui.messages.isEmpty());
    QVERIFY(p.entries().isEmpty());
    QVERIFY(p.titles.isEmpty());
    // Even completed by hand, there is nothing to open for such a type.
    QCOMPARE(p.life.connect_session(1), 0);
    QCOMPARE(p.state.online, 0);
}

void TestSessionLifecycle::emptyResourceDoesNothing() {
    Program p;
    QCOMPARE(p.life.connect_to_resource(""), 0);
    QVERIFY(!p.config.dialog());
    QVERIFY(p.ui.messages.isEmpty());
}

void TestSessionLifecycle::failingParseShowsDescription() {
    Program p;
    p.state.type = VI_INTF_USB;
    const int status = p.life.connect_to_resource("NOSUCHBUS7::INSTR");
    QVERIFY(status < 0);
    QVERIFY(!p.config.dialog());
    QCOMPARE(p.ui.messages.size(), 1);
    QCOMPARE(p.ui.messages[0].title, kErrorTitle);
    QCOMPARE(p.ui.messages[0].text, p.description(status));
    QVERIFY(!p.ui.messages[0].text.startsWith("Unknown"));
    QCOMPARE(p.state.online, 0);
    QCOMPARE(int(p.state.type), VI_INTF_USB);  // not touched by a failed parse
}

void TestSessionLifecycle::failingOpenShowsDescription() {
    Program p;
    p.settings.tmo_value = 10;
    p.transcript.append_log_entry(EntryKind::CTL, "earlier");
    p.connect("GPIB0::15::INSTR");
    QCOMPARE(p.ui.messages.size(), 1);
    QCOMPARE(p.ui.messages[0].title, kErrorTitle);
    QCOMPARE(p.ui.messages[0].text, p.description(VI_ERROR_RSRC_BUSY));
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.state.vi, ViSession(VI_NULL));
    QCOMPARE(p.entries(), QStringList{"earlier"});
    QVERIFY(p.titles.isEmpty());
}

void TestSessionLifecycle::rejectedBaudRateClosesSession() {
    Program p;
    p.life.connect_to_resource("ASRL1::INSTR");
    p.control<QComboBox>("BAUD")->setCurrentText("300");  // the port takes 9600, 19200, 115200
    p.press("OK");
    QCOMPARE(p.settings.baud, 300u);
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.ui.messages.size(), 1);
    QCOMPARE(p.ui.messages[0].title, kErrorTitle);
    QVERIFY(!p.ui.messages[0].text.isEmpty());
    QVERIFY(!p.ui.messages[0].text.startsWith("Unknown"));
    QVERIFY(p.entries().isEmpty());
    // The session that was opened has been closed again.
    QVERIFY(p.state.vi != VI_NULL);
    ViUInt32 value = 0;
    QCOMPARE(p.visa.viGetAttribute(p.state.vi, VI_ATTR_TMO_VALUE, &value),
             ViStatus(VI_ERROR_INV_OBJECT));

    // With a rate the port takes, the same port connects.
    p.ui.messages.clear();
    p.life.connect_to_resource("ASRL1::INSTR");
    QCOMPARE(p.control<QComboBox>("BAUD")->currentText(), QStringLiteral("300"));
    p.control<QComboBox>("BAUD")->setCurrentText("115200");
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_BAUD) & 0xFFFFFFFF, 115200u);
}

void TestSessionLifecycle::unknownStatusText() {
    Program p;
    const ViStatus status = ViStatus(0xBFFF00AB);
    QCOMPARE(p.life.show_visa_error(ViSession(0x7ead0001), status), status);
    QCOMPARE(p.ui.messages.size(), 1);
    QCOMPARE(p.ui.messages[0].title, kErrorTitle);
    QCOMPARE(p.ui.messages[0].text, QStringLiteral("Unknown VISA error 0xBFFF00AB"));
}

void TestSessionLifecycle::disconnectWithGoToLocal_data() {
    QTest::addColumn<QString>("resource");
    QTest::addColumn<bool>("gtl");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("GPIB, Go To Local")
        << "GPIB0::12::INSTR" << true
        << QStringList{"Connect", "Deassert REN and Go To Local.", "Disconnect"};
    QTest::newRow("GPIB") << "GPIB0::12::INSTR" << false << QStringList{"Connect", "Disconnect"};
    QTest::newRow("serial, Go To Local")
        << "ASRL1::INSTR" << true << QStringList{"Connect", "Disconnect"};
    QTest::newRow("USB, Go To Local")
        << "USB0::0x1111::0x2222::SN1::0::INSTR" << true
        << QStringList{"Connect", "Deassert REN and Go To Local.", "Disconnect"};
}

void TestSessionLifecycle::disconnectWithGoToLocal() {
    QFETCH(QString, resource);
    QFETCH(bool, gtl);
    QFETCH(QStringList, entries);
    Program p;
    p.life.connect_to_resource(resource.toLatin1().constData());
    p.control<QCheckBox>("GTL_DISCO")->setChecked(gtl);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    const ViSession vi = p.state.vi;

    p.life.cb_menu_instr(InstrumentItem::Disconnect);
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.entries(), entries);
    QCOMPARE(p.titles.last(), kOffline);
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.state.vi, vi);  // the closed handle stays
    ViUInt32 value = 0;
    QCOMPARE(p.visa.viGetAttribute(vi, VI_ATTR_TMO_VALUE, &value), ViStatus(VI_ERROR_INV_OBJECT));
}

void TestSessionLifecycle::setupReappliesSettings() {
    Program p;
    p.connect("GPIB0::12::INSTR");
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 2000u);

    p.life.cb_menu_instr(InstrumentItem::Setup);
    QCOMPARE(p.config.dialog()->objectName(), QStringLiteral("GPIBCONF"));
    p.control<QSpinBox>("TMO_VALUE")->setValue(7000);
    p.control<QCheckBox>("TERMCHAR_EN")->setChecked(false);
    p.press("OK");
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 7000u);
    QCOMPARE(low16(p.attribute(VI_ATTR_TERMCHAR_EN)), 0u);

    p.life.cb_menu_instr(InstrumentItem::Setup);
    p.control<QSpinBox>("TMO_VALUE")->setValue(100);
    p.press("CANCEL");
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 7000u);
    QCOMPARE(p.settings.tmo_value, 7000u);

    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.entries(), QStringList{"Connect"});
    QCOMPARE(p.titles.size(), 1);
}

void TestSessionLifecycle::dtrChangesWaitForNextConnect() {
    Program p;
    p.connect("ASRL1::INSTR");
    QCOMPARE(low16(p.attribute(VI_ATTR_ASRL_DTR_STATE)), ViAttrState(VI_STATE_UNASSERTED));

    p.life.cb_menu_instr(InstrumentItem::Setup);
    QCOMPARE(p.config.dialog()->objectName(), QStringLiteral("ASRLCONF"));
    p.control<QComboBox>("DTR_STATE")->setCurrentText("Asserted");
    p.control<QComboBox>("BAUD")->setCurrentText("19200");
    p.press("OK");
    QCOMPARE(p.settings.dtr_state, VI_STATE_ASSERTED);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_BAUD) & 0xFFFFFFFF, 19200u);
    QCOMPARE(low16(p.attribute(VI_ATTR_ASRL_DTR_STATE)), ViAttrState(VI_STATE_UNASSERTED));

    p.life.disconnect_session();
    p.connect("ASRL1::INSTR");
    QCOMPARE(p.state.online, 1);
    QCOMPARE(low16(p.attribute(VI_ATTR_ASRL_DTR_STATE)), ViAttrState(VI_STATE_ASSERTED));
}

void TestSessionLifecycle::rejectedSettingOnSetupIsSilent() {
    Program p;
    p.settings.baud = 19200;
    p.connect("ASRL1::INSTR");
    p.life.cb_menu_instr(InstrumentItem::Setup);
    p.control<QSpinBox>("TMO_VALUE")->setValue(4000);
    p.control<QComboBox>("BAUD")->setCurrentText("600");
    p.control<QSpinBox>("DATA_BITS")->setValue(7);
    p.press("OK");
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.settings.baud, 600u);  // the user's values stay in the settings
    // Set before the rejected baud rate, and not after it.
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 4000u);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_BAUD) & 0xFFFFFFFF, 19200u);
    QCOMPARE(low16(p.attribute(VI_ATTR_ASRL_DATA_BITS)), 8u);
}

void TestSessionLifecycle::instrumentMenu() {
    Program p;
    p.life.cb_menu_instr(InstrumentItem::Connect);
    QCOMPARE(p.findPopups, 1);
    QVERIFY(!p.config.dialog());

    // reset_session_state keeps pattern and type.
    qstrcpy(p.state.pattern, "GPIB?*INSTR");
    p.connect("dmm");
    const ViSession vi = p.state.vi;
    p.life.reset_session_state();
    p.visa.viClose(vi);
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.state.vi, ViSession(0));
    QCOMPARE(p.state.resource[0], '\0');
    QCOMPARE(p.state.alias[0], '\0');
    QCOMPARE(QByteArray(p.state.pattern), QByteArray("GPIB?*INSTR"));
    QCOMPARE(int(p.state.type), VI_INTF_GPIB);
}

QTEST_MAIN(TestSessionLifecycle)
#include "tst_session_lifecycle.moc"
