#include <dlfcn.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "ConfigDialog.h"
#include "DeviceControl.h"
#include "DialogControls.h"
#include "MainWindow.h"
#include "RecordingUiServices.h"
#include "SessionLifecycle.h"
#include "Transcript.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

const QString kOffline = QStringLiteral("<OFFLINE> - Instrument Parlanto");
const QString kErrorTitle = QStringLiteral("Instrument Parlanto - Error");
const char *const kUsb = "USB0::0x1111::0x2222::SN1::0::INSTR";
const char *const kLan = "TCPIP0::192.168.1.50::inst0::INSTR";
const char *const kSocket = "TCPIP0::192.0.2.8::5025::SOCKET";

// Attribute settings in the order they are made (or read back).
using Steps = QList<QPair<ViAttr, ViAttrState>>;

// What a program started for the first time sets on a session of `type`.
Steps firstStartSteps(uint16_t type) {
    if (type != VI_INTF_ASRL) {
        return {
            {VI_ATTR_TMO_VALUE, 2000},
            {VI_ATTR_TERMCHAR, 0x0A},
            {VI_ATTR_TERMCHAR_EN, 1},
            {VI_ATTR_SEND_END_EN, 1},
        };
    }
    return {
        {VI_ATTR_TMO_VALUE, 2000},
        {VI_ATTR_IO_PROT, VI_PROT_NORMAL},
        {VI_ATTR_TERMCHAR, 0x0A},
        {VI_ATTR_TERMCHAR_EN, 1},
        {VI_ATTR_SEND_END_EN, 1},
        {VI_ATTR_SUPPRESS_END_EN, 1},
        {VI_ATTR_ASRL_BAUD, 9600},
        {VI_ATTR_ASRL_DATA_BITS, 8},
        {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_NONE},
        {VI_ATTR_ASRL_STOP_BITS, 10},
        {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE},
        {VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE},
        {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_NONE},
        {VI_ATTR_ASRL_XON_CHAR, 0x11},
        {VI_ATTR_ASRL_XOFF_CHAR, 0x13},
        {VI_ATTR_ASRL_REPLACE_CHAR, 0x00},
    };
}

// `steps` with the value of `attribute` replaced.
Steps with(Steps steps, ViAttr attribute, ViAttrState value) {
    for (auto &step : steps) {
        if (step.first == attribute) {
            step.second = value;
        }
    }
    return steps;
}

// A raw socket: the steps of the other LAN instruments, with 488.2 strings
// second, whatever io_prot holds.
Steps socketSteps(Steps steps) {
    steps.insert(1, {VI_ATTR_IO_PROT, VI_PROT_4882_STRS});
    return steps;
}

Steps withDtr(Steps steps, ViAttrState dtr) {
    steps.append({VI_ATTR_ASRL_DTR_STATE, dtr});
    return steps;
}

// Readable lines for comparing attribute values.
QStringList describe(const Steps &steps) {
    QStringList lines;
    for (const auto &[attribute, value] : steps) {
        lines << QString::asprintf("0x%08X = %llu", unsigned(attribute),
                                   static_cast<unsigned long long>(value));
    }
    return lines;
}

// The lines the VISA recorder writes for these calls.
QString openCall(ViSession rm, const QString &resource, ViUInt32 openTimeout) {
    return QStringLiteral("viOpen(%1, %2, %3, %4)")
        .arg(rm)
        .arg(resource)
        .arg(VI_NO_LOCK)
        .arg(openTimeout);
}
QStringList setCalls(ViSession vi, const Steps &steps) {
    QStringList lines;
    for (const auto &[attribute, value] : steps) {
        lines << QString::asprintf("viSetAttribute(%u, 0x%08X, %llu)", unsigned(vi),
                                   unsigned(attribute), static_cast<unsigned long long>(value));
    }
    return lines;
}
QString statusDescCall(ViObject session, ViStatus status) {
    return QString::asprintf("viStatusDesc(%u, 0x%08X)", unsigned(session), unsigned(status));
}
QString closeCall(ViObject session) {
    return QStringLiteral("viClose(%1)").arg(session);
}

// Which library a test program binds: the bundled runtime itself, or the
// recorder in front of it, which logs the calls whose order matters.
enum class Binding { Runtime, Recorded };

std::string libraryPath(Binding binding) {
    return qEnvironmentVariable(binding == Binding::Recorded ? "PARLANTO_VISA_RECORDER"
                                                             : "PARLANTO_VISA_LIBRARY")
        .toStdString();
}

// The program as far as connecting goes: records, the main window with its
// transcript, the configuration dialogs, the bundled runtime, and the
// lifecycle wired to them as the program wires it. With the recorder, window
// refreshes ("update_main_window") and transcript entries ("CTL <text>") go
// into the recorder's log between the VISA calls.
struct Program : LogSink, WindowRefresh, ConnectDialogs {
    test::RecordingUiServices ui;
    VisaLibrary visa;
    ViSession rm = VI_NULL;
    SessionState state;
    ConnectionSettings settings;
    MainWindow window{state};
    QComboBox *command = window.ui().MAIN_COMMAND;
    Transcript transcript{window.ui().MAIN_LOG, command};
    ConfigDialog config{settings, state, &window};
    QStringList titles;  // the title after each update_main_window
    int findPopups = 0;
    const char *(*recorderCalls)() = nullptr;
    void (*recorderClear)() = nullptr;
    void (*recorderNote)(const char *) = nullptr;
    SessionLifecycle life{SessionContext{visa, rm, state, settings, ui, *this, *this, *this}};

    // The transcript and the window, each call noted in the recorder's log.
    int append_log_entry(EntryKind kind, const char *text) override {
        static const char *const labels[] = {"IN", "OUT", "ERR", "CTL"};
        note(QStringLiteral("%1 %2").arg(QLatin1String(labels[int(kind)]), QLatin1String(text)));
        return transcript.append_log_entry(kind, text);
    }
    int update_main_window() override {
        note(QStringLiteral("update_main_window"));
        const int status = window.update_main_window();
        titles << window.windowTitle();
        return status;
    }
    int show_config_dialog(uint16_t type, std::function<int(int)> completion) override {
        return config.show_config_dialog(type, std::move(completion));
    }
    void show_find_instr_popup() override { ++findPopups; }

    explicit Program(Binding binding = Binding::Runtime) : visa({libraryPath(binding)}) {
        command->setEditable(true);
        window.show();
        if (visa.viOpenDefaultRM(&rm) != VI_SUCCESS) {
            qWarning("no default resource manager: %s", visa.lastError().c_str());
        }
        if (binding == Binding::Recorded) {
            // The library the binding loaded; this only looks it up.
            void *recorder = dlopen(visa.path().c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (recorder) {
                recorderCalls =
                    reinterpret_cast<decltype(recorderCalls)>(dlsym(recorder, "recorder_calls"));
                recorderClear =
                    reinterpret_cast<decltype(recorderClear)>(dlsym(recorder, "recorder_clear"));
                recorderNote =
                    reinterpret_cast<decltype(recorderNote)>(dlsym(recorder, "recorder_note"));
                dlclose(recorder);
            }
            if (!recorderCalls || !recorderClear || !recorderNote) {
                qWarning("the VISA recorder is not bound: %s", visa.lastError().c_str());
            } else {
                recorderClear();
            }
        }
        life.reset_session_state();
    }
    ~Program() {
        if (state.online) {
            visa.viClose(state.vi);
        }
        visa.viClose(rm);
    }

    void note(const QString &line) {
        if (recorderNote) {
            recorderNote(line.toLatin1().constData());
        }
    }
    // The recorder's log since the program started or since clearCalls().
    QStringList calls() const {
        return recorderCalls ? QString::fromLatin1(recorderCalls()).split('\n', Qt::SkipEmptyParts)
                             : QStringList{QStringLiteral("no recorder")};
    }
    void clearCalls() {
        if (recorderClear) {
            recorderClear();
        }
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
        return test::dialogControl<W>(config.dialog(), name);
    }

    // Presses a button of the open configuration dialog and waits until the
    // dialog is gone (OK, Cancel) or the click was handled.
    void press(const char *button) {
        QVERIFY2(test::clickDialogButton(config.dialog(), button), button);
        if (QByteArray(button) == "OK" || QByteArray(button) == "CANCEL") {
            QTRY_VERIFY(!config.dialog());
        }
    }

    // The value the runtime reports for `attribute` on the session; the
    // buffer starts at zero, so narrower attributes read as their value.
    ViAttrState attribute(ViAttr attribute) const {
        ViUInt64 value = 0;
        const ViStatus status =
            const_cast<VisaLibrary &>(visa).viGetAttribute(state.vi, attribute, &value);
        if (status < 0) {
            qWarning("viGetAttribute(0x%08X) failed: 0x%08X", unsigned(attribute),
                     unsigned(status));
        }
        return value;
    }
    // `expected` with the values the session really holds.
    Steps readBack(Steps expected) const {
        for (auto &step : expected) {
            step.second = attribute(step.first);
        }
        return expected;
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

}  // namespace

class TestSessionLifecycle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void connectShowsAliasOrFullName_data();
    void connectShowsAliasOrFullName();
    void connectCallsInOrder_data();
    void connectCallsInOrder();
    void openTimeoutIsTwiceTheIoTimeout_data();
    void openTimeoutIsTwiceTheIoTimeout();
    void sessionHoldsDialogSettings_data();
    void sessionHoldsDialogSettings();
    void firstStartSerialDefaults();
    void serialSessionHoldsEverySetting();
    void usbSettingsStayForGpib();
    void serialSettingsStayForNextPort();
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
    void setupReappliesWithoutDtr_data();
    void setupReappliesWithoutDtr();
    void dtrChangesWaitForNextConnect();
    void rejectedSettingOnSetupIsSilent();
    void instrumentMenu();

    void renItemsSetTheirMode_data();
    void renItemsSetTheirMode();
};

void TestSessionLifecycle::initTestCase() {
    for (Binding binding : {Binding::Runtime, Binding::Recorded}) {
        VisaLibrary visa({libraryPath(binding)});
        QVERIFY2(visa.load(), visa.lastError().c_str());
    }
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
        << kUsb << VI_INTF_USB << kUsb << QStringLiteral("%1 - Instrument Parlanto").arg(kUsb);
    QTest::newRow("serial") << "ASRL1::INSTR" << VI_INTF_ASRL << "ASRL1::INSTR"
                            << "ASRL1::INSTR - Instrument Parlanto";
    QTest::newRow("LAN") << "tcpip::192.168.1.50::INSTR" << VI_INTF_TCPIP << kLan
                         << QStringLiteral("%1 - Instrument Parlanto").arg(kLan);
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

void TestSessionLifecycle::connectCallsInOrder_data() {
    QTest::addColumn<QString>("resource");
    QTest::addColumn<Steps>("steps");
    // The dialog sets a 5000 ms time-out; the 488.2 protocol chosen earlier
    // reaches only the serial session.
    QTest::newRow("GPIB") << "GPIB0::12::INSTR"
                          << with(firstStartSteps(VI_INTF_GPIB), VI_ATTR_TMO_VALUE, 5000);
    QTest::newRow("USB") << kUsb << with(firstStartSteps(VI_INTF_USB), VI_ATTR_TMO_VALUE, 5000);
    QTest::newRow("LAN") << kLan << with(firstStartSteps(VI_INTF_TCPIP), VI_ATTR_TMO_VALUE, 5000);
    QTest::newRow("LAN socket: 488.2 strings")
        << kSocket << socketSteps(with(firstStartSteps(VI_INTF_TCPIP), VI_ATTR_TMO_VALUE, 5000));
    QTest::newRow("serial: DTR last")
        << "ASRL1::INSTR"
        << withDtr(with(with(firstStartSteps(VI_INTF_ASRL), VI_ATTR_TMO_VALUE, 5000),
                        VI_ATTR_IO_PROT, VI_PROT_4882_STRS),
                   VI_STATE_UNASSERTED);
}

void TestSessionLifecycle::connectCallsInOrder() {
    QFETCH(QString, resource);
    QFETCH(Steps, steps);
    Program p(Binding::Recorded);
    p.settings.io_prot = VI_PROT_4882_STRS;
    p.life.connect_to_resource(resource.toLatin1().constData());
    p.control<QSpinBox>("TMO_VALUE")->setValue(5000);
    QVERIFY(p.calls().isEmpty());  // nothing is opened before OK
    p.press("OK");
    QCOMPARE(p.state.online, 1);

    // The open time-out is twice the I/O time-out; the window shows the new
    // state before the transcript tells of it.
    QStringList expected{openCall(p.rm, resource, 10000)};
    expected << setCalls(p.state.vi, steps) << "update_main_window"
             << "CTL Connect";
    QCOMPARE(p.calls(), expected);
}

void TestSessionLifecycle::openTimeoutIsTwiceTheIoTimeout_data() {
    QTest::addColumn<uint>("tmo");
    QTest::addColumn<uint>("openTimeout");
    QTest::newRow("1 ms") << 1u << 2u;
    QTest::newRow("dialog maximum") << 100000u << 200000u;
    // A setup file can carry any 32-bit time-out; doubling must not wrap.
    QTest::newRow("largest that doubles") << 0x7FFFFFFFu << 0xFFFFFFFEu;
    QTest::newRow("too large to double") << 0x80000000u << 0xFFFFFFFFu;
    QTest::newRow("infinite") << uint(VI_TMO_INFINITE) << uint(VI_TMO_INFINITE);
}

void TestSessionLifecycle::openTimeoutIsTwiceTheIoTimeout() {
    QFETCH(uint, tmo);
    QFETCH(uint, openTimeout);
    Program p(Binding::Recorded);
    // As loading a setup file does: the records are filled, then the
    // session is opened directly.
    qstrcpy(p.state.resource, "GPIB0::12::INSTR");
    p.state.type = VI_INTF_GPIB;
    p.settings.tmo_value = tmo;
    p.life.open_gpib_session();
    if (p.state.vi != VI_NULL) {
        p.visa.viClose(p.state.vi);
    }
    const QStringList calls = p.calls();
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls.first(), openCall(p.rm, "GPIB0::12::INSTR", openTimeout));
}

void TestSessionLifecycle::sessionHoldsDialogSettings_data() {
    QTest::addColumn<QString>("resource");
    QTest::newRow("GPIB") << "GPIB0::12::INSTR";
    QTest::newRow("USB") << kUsb;
}

void TestSessionLifecycle::sessionHoldsDialogSettings() {
    QFETCH(QString, resource);
    Program p;
    p.settings.io_prot = VI_PROT_4882_STRS;  // serial only: these keep their own
    p.life.connect_to_resource(resource.toLatin1().constData());
    p.control<QSpinBox>("TMO_VALUE")->setValue(5000);
    p.control<QSpinBox>("TERMCHAR")->setValue(0x0D);
    p.control<QCheckBox>("TERMCHAR_EN")->setChecked(false);
    p.control<QCheckBox>("SEND_END_EN")->setChecked(false);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    const Steps expected = {
        {VI_ATTR_TMO_VALUE, 5000}, {VI_ATTR_TERMCHAR, 0x0D},          {VI_ATTR_TERMCHAR_EN, 0},
        {VI_ATTR_SEND_END_EN, 0},  {VI_ATTR_IO_PROT, VI_PROT_NORMAL},
    };
    QCOMPARE(describe(p.readBack(expected)), describe(expected));
}

void TestSessionLifecycle::firstStartSerialDefaults() {
    // Nothing stored yet: the settings are the defaults, the dialog is
    // confirmed untouched.
    Program p;
    p.connect("ASRL1::INSTR");
    QCOMPARE(p.state.online, 1);
    const Steps expected = withDtr(firstStartSteps(VI_INTF_ASRL), VI_STATE_UNASSERTED);
    QCOMPARE(describe(p.readBack(expected)), describe(expected));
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
    s.dtr_state = VI_STATE_ASSERTED;
    const ConnectionSettings chosen = s;
    p.connect("ASRL1::INSTR");
    QVERIFY(s == chosen);  // OK without changes stores what it showed
    QCOMPARE(p.state.online, 1);

    const Steps expected = {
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
        {VI_ATTR_ASRL_DTR_STATE, VI_STATE_ASSERTED},
    };
    QCOMPARE(describe(p.readBack(expected)), describe(expected));
}

void TestSessionLifecycle::usbSettingsStayForGpib() {
    // One set of settings for every interface: what the USB dialog chose is
    // offered and used for the next GPIB instrument.
    Program p;
    p.life.connect_to_resource(kUsb);
    QCOMPARE(p.config.dialog()->objectName(), QStringLiteral("USBCONF"));
    p.control<QSpinBox>("TMO_VALUE")->setValue(6500);
    p.control<QSpinBox>("TERMCHAR")->setValue(0x0D);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    p.life.disconnect_session();

    p.life.connect_to_resource("GPIB0::12::INSTR");
    QCOMPARE(p.config.dialog()->objectName(), QStringLiteral("GPIBCONF"));
    QCOMPARE(p.control<QSpinBox>("TMO_VALUE")->value(), 6500);
    QCOMPARE(p.control<QSpinBox>("TERMCHAR")->value(), 0x0D);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    const Steps expected = {{VI_ATTR_TMO_VALUE, 6500}, {VI_ATTR_TERMCHAR, 0x0D}};
    QCOMPARE(describe(p.readBack(expected)), describe(expected));
}

void TestSessionLifecycle::serialSettingsStayForNextPort() {
    Program p;
    p.life.connect_to_resource("ASRL1::INSTR");
    p.control<QComboBox>("BAUD")->setCurrentText("115200");
    p.control<QSpinBox>("DATA_BITS")->setValue(7);
    p.control<QComboBox>("PARITY")->setCurrentText("Odd");
    p.control<QComboBox>("STOP_BITS")->setCurrentText("2");
    p.control<QCheckBox>("XON_XOFF")->setChecked(true);
    p.control<QSpinBox>("XON_CHAR")->setValue(0x21);
    p.control<QCheckBox>("IO_PROT")->setChecked(true);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    p.life.disconnect_session();

    p.life.connect_to_resource("ASRL2::INSTR");
    QCOMPARE(QByteArray(p.state.resource), QByteArray("ASRL2::INSTR"));
    QCOMPARE(p.control<QComboBox>("BAUD")->currentText(), QStringLiteral("115200"));
    QCOMPARE(p.control<QComboBox>("PARITY")->currentText(), QStringLiteral("Odd"));
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    Steps expected = firstStartSteps(VI_INTF_ASRL);
    expected = with(expected, VI_ATTR_IO_PROT, VI_PROT_4882_STRS);
    expected = with(expected, VI_ATTR_ASRL_BAUD, 115200);
    expected = with(expected, VI_ATTR_ASRL_DATA_BITS, 7);
    expected = with(expected, VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_ODD);
    expected = with(expected, VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO);
    expected = with(expected, VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF);
    expected = with(expected, VI_ATTR_ASRL_XON_CHAR, 0x21);
    QCOMPARE(describe(p.readBack(expected)), describe(expected));
}

void TestSessionLifecycle::openWarningStillAppliesSettings() {
    // GPIB0::22 opens with a warning: the session is there, so the settings
    // chosen in the dialog are put into effect as after a plain success.
    Program p(Binding::Recorded);
    p.settings.tmo_value = 4100;
    p.connect("GPIB0::22::INSTR");
    QCOMPARE(p.state.online, 1);
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.entries(), QStringList{"Connect"});
    QStringList expected{openCall(p.rm, "GPIB0::22::INSTR", 8200)};
    expected << setCalls(p.state.vi, with(firstStartSteps(VI_INTF_GPIB), VI_ATTR_TMO_VALUE, 4100))
             << "update_main_window"
             << "CTL Connect";
    QCOMPARE(p.calls(), expected);
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 4100u);
}

void TestSessionLifecycle::cancelStaysOffline() {
    Program p(Binding::Recorded);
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
    QCOMPARE(p.calls(), QStringList{});
}

void TestSessionLifecycle::otherInterfaceOpensNoDialog() {
    Program p(Binding::Recorded);
    qputenv("PARLANTO_VISA_RECORDER_VXI_NAME", "VXI0::1::INSTR");
    const int status = p.life.connect_to_resource("VXI0::1::INSTR");
    qunsetenv("PARLANTO_VISA_RECORDER_VXI_NAME");
    QCOMPARE(status, 0);
    QCOMPARE(int(p.state.type), VI_INTF_VXI);
    QVERIFY(!p.config.dialog());
    test::flushPostedEvents();
    QCOMPARE(p.state.online, 0);
    QVERIFY(p.ui.messages.isEmpty());
    QVERIFY(p.entries().isEmpty());
    QVERIFY(p.titles.isEmpty());
    // Even completed by hand, there is nothing to open for such a type.
    QCOMPARE(p.life.connect_session(1), 0);
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.calls(), QStringList{});
}

void TestSessionLifecycle::emptyResourceDoesNothing() {
    Program p;
    QCOMPARE(p.life.connect_to_resource(""), 0);
    QVERIFY(!p.config.dialog());
    QVERIFY(p.ui.messages.isEmpty());
}

void TestSessionLifecycle::failingParseShowsDescription() {
    Program p(Binding::Recorded);
    p.state.type = VI_INTF_USB;
    const QString description = p.description(VI_ERROR_RSRC_NFOUND);
    QVERIFY(!description.startsWith("Unknown"));
    p.ui.expectMessageBox(kErrorTitle, description);
    p.clearCalls();
    // No resource and no alias of that name.
    const int status = p.life.connect_to_resource("nosuchbus7");
    QCOMPARE(status, VI_ERROR_RSRC_NFOUND);
    QCOMPARE(p.calls(), QStringList{statusDescCall(p.rm, status)});
    QVERIFY(!p.config.dialog());
    QVERIFY(p.ui.verifyAllShown());
    QCOMPARE(p.state.online, 0);
    QCOMPARE(int(p.state.type), VI_INTF_USB);  // not touched by a failed parse
}

void TestSessionLifecycle::failingOpenShowsDescription() {
    // GPIB0::15's open fails: there is no session to describe the status or
    // to close, so the resource manager describes it and nothing is closed.
    Program p(Binding::Recorded);
    p.settings.tmo_value = 10;
    p.transcript.append_log_entry(EntryKind::CTL, "earlier");
    p.ui.expectMessageBox(kErrorTitle, p.description(VI_ERROR_RSRC_BUSY));
    p.clearCalls();
    p.connect("GPIB0::15::INSTR");
    QCOMPARE(p.calls(), (QStringList{openCall(p.rm, "GPIB0::15::INSTR", 20),
                                     statusDescCall(p.rm, VI_ERROR_RSRC_BUSY)}));
    QVERIFY(p.ui.verifyAllShown());
    QCOMPARE(p.state.online, 0);
    QCOMPARE(p.state.vi, ViSession(VI_NULL));
    QCOMPARE(p.entries(), QStringList{"earlier"});
    QVERIFY(p.titles.isEmpty());
}

void TestSessionLifecycle::rejectedBaudRateClosesSession() {
    Program p(Binding::Recorded);
    p.ui.expectMessageBox(kErrorTitle, p.description(VI_ERROR_NSUP_ATTR_STATE));
    p.clearCalls();
    p.life.connect_to_resource("ASRL1::INSTR");
    p.control<QComboBox>("BAUD")->setCurrentText("300");  // the port takes 9600, 19200, 115200
    p.press("OK");
    QCOMPARE(p.settings.baud, 300u);
    QCOMPARE(p.state.online, 0);
    QVERIFY(p.entries().isEmpty());
    QVERIFY(p.titles.isEmpty());
    // The sequence stops at the rejected rate; the open session describes
    // the status and is closed again. DTR is never set.
    const ViSession vi = p.state.vi;
    QVERIFY(vi != VI_NULL);
    QStringList expected{openCall(p.rm, "ASRL1::INSTR", 4000)};
    const Steps untilBaud =  // time-out to baud rate, steps 1 to 7
        with(firstStartSteps(VI_INTF_ASRL), VI_ATTR_ASRL_BAUD, 300).mid(0, 7);
    expected << setCalls(vi, untilBaud) << statusDescCall(vi, VI_ERROR_NSUP_ATTR_STATE)
             << closeCall(vi);
    QCOMPARE(p.calls(), expected);
    QVERIFY(p.ui.verifyAllShown());
    ViUInt32 value = 0;
    QCOMPARE(p.visa.viGetAttribute(vi, VI_ATTR_TMO_VALUE, &value), ViStatus(VI_ERROR_INV_OBJECT));

    // With a rate the port takes, the same port connects.
    p.life.connect_to_resource("ASRL1::INSTR");
    QCOMPARE(p.control<QComboBox>("BAUD")->currentText(), QStringLiteral("300"));
    p.control<QComboBox>("BAUD")->setCurrentText("115200");
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_BAUD), 115200u);
}

void TestSessionLifecycle::unknownStatusText() {
    Program p;
    const ViStatus status = ViStatus(0xBFFF00AB);
    p.ui.expectMessageBox(kErrorTitle, QStringLiteral("Unknown VISA error 0xBFFF00AB"));
    QCOMPARE(p.life.show_visa_error(ViSession(0x7ead0001), status), status);
    QVERIFY(p.ui.verifyAllShown());
}

void TestSessionLifecycle::disconnectWithGoToLocal_data() {
    QTest::addColumn<QString>("resource");
    QTest::addColumn<bool>("gtl");
    QTest::addColumn<QStringList>("calls");
    // "%1" stands for the session handle. The transcript tells of the
    // disconnect before the window shows it.
    QTest::newRow("GPIB, Go To Local")
        << "GPIB0::12::INSTR" << true
        << QStringList{"viGpibControlREN(%1, 2)", "CTL Deassert REN and Go To Local.",
                       "viClose(%1)", "CTL Disconnect", "update_main_window"};
    QTest::newRow("GPIB") << "GPIB0::12::INSTR" << false
                          << QStringList{"viClose(%1)", "CTL Disconnect", "update_main_window"};
    // A serial line has no REN: the refusal is silent.
    QTest::newRow("serial, Go To Local") << "ASRL1::INSTR" << true
                                         << QStringList{"viGpibControlREN(%1, 2)", "viClose(%1)",
                                                        "CTL Disconnect", "update_main_window"};
    QTest::newRow("USB, Go To Local")
        << kUsb << true
        << QStringList{"viGpibControlREN(%1, 2)", "CTL Deassert REN and Go To Local.",
                       "viClose(%1)", "CTL Disconnect", "update_main_window"};
    QTest::newRow("LAN, Go To Local")
        << kLan << true
        << QStringList{"viGpibControlREN(%1, 2)", "CTL Deassert REN and Go To Local.",
                       "viClose(%1)", "CTL Disconnect", "update_main_window"};
    // Nor has a raw socket.
    QTest::newRow("LAN socket, Go To Local")
        << kSocket << true
        << QStringList{"viGpibControlREN(%1, 2)", "viClose(%1)", "CTL Disconnect",
                       "update_main_window"};
}

void TestSessionLifecycle::disconnectWithGoToLocal() {
    QFETCH(QString, resource);
    QFETCH(bool, gtl);
    QFETCH(QStringList, calls);
    Program p(Binding::Recorded);
    p.life.connect_to_resource(resource.toLatin1().constData());
    p.control<QCheckBox>("GTL_DISCO")->setChecked(gtl);
    p.press("OK");
    QCOMPARE(p.state.online, 1);
    const ViSession vi = p.state.vi;
    p.clearCalls();

    p.life.cb_menu_instr(InstrumentItem::Disconnect);
    QCOMPARE(p.state.online, 0);
    QStringList expected;
    for (const QString &call : calls) {
        expected << (call.contains("%1") ? call.arg(vi) : call);
    }
    QCOMPARE(p.calls(), expected);
    QStringList entries{"Connect"};
    for (const QString &call : calls) {
        if (call.startsWith("CTL ")) {
            entries << call.mid(4);
        }
    }
    QCOMPARE(p.entries(), entries);
    QCOMPARE(p.titles.last(), kOffline);
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.state.vi, vi);  // the closed handle stays
    ViUInt32 value = 0;
    QCOMPARE(p.visa.viGetAttribute(vi, VI_ATTR_TMO_VALUE, &value), ViStatus(VI_ERROR_INV_OBJECT));
}

void TestSessionLifecycle::setupReappliesWithoutDtr_data() {
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("panel");
    QTest::addColumn<Steps>("steps");
    QTest::newRow("GPIB") << "GPIB0::12::INSTR"
                          << "GPIBCONF"
                          << with(with(firstStartSteps(VI_INTF_GPIB), VI_ATTR_TMO_VALUE, 7000),
                                  VI_ATTR_TERMCHAR_EN, 0);
    QTest::newRow("USB") << kUsb << "USBCONF"
                         << with(with(firstStartSteps(VI_INTF_USB), VI_ATTR_TMO_VALUE, 7000),
                                 VI_ATTR_TERMCHAR_EN, 0);
    QTest::newRow("serial") << "ASRL1::INSTR"
                            << "ASRLCONF"
                            << with(with(firstStartSteps(VI_INTF_ASRL), VI_ATTR_TMO_VALUE, 7000),
                                    VI_ATTR_TERMCHAR_EN, 0);
    QTest::newRow("LAN") << kLan << "LANCONF"
                         << with(with(firstStartSteps(VI_INTF_TCPIP), VI_ATTR_TMO_VALUE, 7000),
                                 VI_ATTR_TERMCHAR_EN, 0);
    QTest::newRow("LAN socket") << kSocket << "LANCONF"
                                << socketSteps(with(with(firstStartSteps(VI_INTF_TCPIP),
                                                         VI_ATTR_TMO_VALUE, 7000),
                                                    VI_ATTR_TERMCHAR_EN, 0));
}

void TestSessionLifecycle::setupReappliesWithoutDtr() {
    QFETCH(QString, resource);
    QFETCH(QString, panel);
    QFETCH(Steps, steps);
    Program p(Binding::Recorded);
    p.connect(resource.toLatin1().constData());
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 2000u);
    p.clearCalls();

    p.life.cb_menu_instr(InstrumentItem::Setup);
    QCOMPARE(p.config.dialog()->objectName(), panel);
    p.control<QSpinBox>("TMO_VALUE")->setValue(7000);
    p.control<QCheckBox>("TERMCHAR_EN")->setChecked(false);
    p.press("OK");
    // The same sequence as on connect, without DTR, and no state change.
    QCOMPARE(p.calls(), setCalls(p.state.vi, steps));
    QCOMPARE(describe(p.readBack(steps)), describe(steps));

    p.clearCalls();
    p.life.cb_menu_instr(InstrumentItem::Setup);
    p.control<QSpinBox>("TMO_VALUE")->setValue(100);
    p.press("CANCEL");
    QCOMPARE(p.calls(), QStringList{});
    QCOMPARE(p.attribute(VI_ATTR_TMO_VALUE), 7000u);
    QCOMPARE(p.settings.tmo_value, 7000u);

    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.entries(), QStringList{"Connect"});
    QCOMPARE(p.titles.size(), 1);
}

void TestSessionLifecycle::dtrChangesWaitForNextConnect() {
    Program p;
    p.connect("ASRL1::INSTR");
    QCOMPARE(p.attribute(VI_ATTR_ASRL_DTR_STATE), ViAttrState(VI_STATE_UNASSERTED));

    p.life.cb_menu_instr(InstrumentItem::Setup);
    QCOMPARE(p.config.dialog()->objectName(), QStringLiteral("ASRLCONF"));
    p.control<QComboBox>("DTR_STATE")->setCurrentText("Asserted");
    p.control<QComboBox>("BAUD")->setCurrentText("19200");
    p.press("OK");
    QCOMPARE(p.settings.dtr_state, VI_STATE_ASSERTED);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_BAUD), 19200u);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_DTR_STATE), ViAttrState(VI_STATE_UNASSERTED));

    p.life.disconnect_session();
    p.connect("ASRL1::INSTR");
    QCOMPARE(p.state.online, 1);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_DTR_STATE), ViAttrState(VI_STATE_ASSERTED));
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
    QCOMPARE(p.attribute(VI_ATTR_ASRL_BAUD), 19200u);
    QCOMPARE(p.attribute(VI_ATTR_ASRL_DATA_BITS), 8u);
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

// Each REN item, looked up by the item itself: the mode the library is asked
// for and the REN line the instrument sees afterwards. The line is first put
// in the other state, so each item must move it.
void TestSessionLifecycle::renItemsSetTheirMode_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("line");
    QTest::newRow("Assert REN") << int(RenItem::Assert) << int(VI_GPIB_REN_ASSERT) << "Assert REN."
                                << int(VI_STATE_ASSERTED);
    QTest::newRow("Assert REN and Local Lock Out")
        << int(RenItem::AssertLlo) << int(VI_GPIB_REN_ASSERT_LLO)
        << "Assert REN and Local Lock Out." << int(VI_STATE_ASSERTED);
    QTest::newRow("Deassert REN") << int(RenItem::Deassert) << int(VI_GPIB_REN_DEASSERT)
                                  << "Deassert REN." << int(VI_STATE_UNASSERTED);
    QTest::newRow("Deassert REN and Go To Local")
        << int(RenItem::DeassertGtl) << int(VI_GPIB_REN_DEASSERT_GTL)
        << "Deassert REN and Go To Local." << int(VI_STATE_UNASSERTED);
}

void TestSessionLifecycle::renItemsSetTheirMode() {
    QFETCH(int, item);
    QFETCH(int, mode);
    QFETCH(QString, entry);
    QFETCH(int, line);
    Program p(Binding::Recorded);
    p.connect("GPIB0::12::INSTR");
    QCOMPARE(p.state.online, 1);
    const ViSession vi = p.state.vi;
    QCOMPARE(p.visa.viGpibControlREN(
                 vi, line == VI_STATE_ASSERTED ? VI_GPIB_REN_DEASSERT : VI_GPIB_REN_ASSERT),
             ViStatus(VI_SUCCESS));
    QCOMPARE(ViInt16(p.attribute(VI_ATTR_GPIB_REN_STATE)),
             ViInt16(line == VI_STATE_ASSERTED ? VI_STATE_UNASSERTED : VI_STATE_ASSERTED));
    p.clearCalls();

    DeviceControl tools(SessionContext{p.visa, p.rm, p.state, p.settings, p.ui, p, p, p});
    tools.cb_menu_RENCtrl(RenItem(item));
    QCOMPARE(p.calls(), (QStringList{QStringLiteral("viGpibControlREN(%1, %2)").arg(vi).arg(mode),
                                     "CTL " + entry}));
    QCOMPARE(ViInt16(p.attribute(VI_ATTR_GPIB_REN_STATE)), ViInt16(line));
    QVERIFY(p.ui.messages.isEmpty());
    QCOMPARE(p.state.online, 1);
}

QTEST_MAIN(TestSessionLifecycle)
#include "tst_session_lifecycle.moc"
