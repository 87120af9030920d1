/*
 * Drives the connection dialogs of ConfigDialog through real widgets and checks what they show,
 * what they store and how they complete. A test builds a Fixture, presets settings and state,
 * opens a dialog by VISA interface type, works its controls by name, and ends it with a button, a
 * key or a direct callback. Opening fills the controls from the settings; OK writes them back and
 * completes with 1, while Cancel, Esc and closing complete with 0. Clicks are handled through the
 * event loop, so results are awaited with QTRY_COMPARE, and posted events are flushed where a
 * second completion must be ruled out.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "ConfigDialog.h"
#include "DialogControls.h"

using parlanto::ConfigButton;
using parlanto::ConfigDialog;
using parlanto::ConnectionSettings;
using parlanto::SessionState;

namespace {

// Any type other than GPIB, serial and TCPIP falls through to USBCONF, so the name is meaningful
// only for the four types that have a dialog.
const char *panel(int type) {
    return type == VI_INTF_GPIB    ? "GPIBCONF"
           : type == VI_INTF_ASRL  ? "ASRLCONF"
           : type == VI_INTF_TCPIP ? "LANCONF"
                                   : "USBCONF";
}

// The program's records, the dialog over them and what its completion saw.
struct Fixture {
    // settings and state are declared before config because config is constructed from them;
    // members are built in declaration order and destroyed in reverse.
    ConnectionSettings settings;
    SessionState state;
    ConfigDialog config{settings, state};
    // One entry for each completion, across all dialogs opened from this fixture: 1 for OK, 0 for
    // Cancel, Esc or the close box.
    QList<int> completions;
    // Whether the dialog was already gone at each completion.
    QList<bool> goneAtCompletion;

    // Returns the status of show_config_dialog at once; the completion comes later and only adds
    // to the lists. The tests expect 0 for success and also for a type without a dialog, and a
    // negative status for a second dialog or a refused ring value. The completion captures this,
    // so the fixture must stay in place while a dialog is open.
    int open(int type) {
        state.type = uint16_t(type);
        const int status = config.show_config_dialog(uint16_t(type), [this](int completed) {
            completions << completed;
            bool anyVisible = false;
            for (QWidget *w : QApplication::topLevelWidgets()) {
                anyVisible |= qobject_cast<QDialog *>(w) && w->isVisible();
            }
            // Three conditions must hold: config has let go of its dialog, no dialog is visible,
            // and no top-level widget exists at all. The last is the strictest, since
            // topLevelWidgets() also lists hidden windows.
            goneAtCompletion << (config.dialog() == nullptr && !anyVisible &&
                                 QApplication::topLevelWidgets().isEmpty());
            // A value other than 0 lets completesOnceAfterDialogIsGone tell a result passed on
            // from the completion apart from the 0 of an ignored event.
            return 7;
        });
        return status;
    }

    // Looks the control up in the dialog open at this moment, so the pointer must not be used
    // after that dialog completes. A missing control gives a warning and null; panelLayout relies
    // on the null to show that HELP exists on LAN only.
    template <class W>
    W *control(const char *name) const {
        W *w = parlanto::test::dialogControl<W>(config.dialog(), name);
        if (!w) {
            qWarning("control %s not found", name);
        }
        return w;
    }

    // QVERIFY2 returns from this helper only: if the button cannot be clicked the test is marked
    // as failed, but the calling test function goes on to its next line.
    void click(const char *button) {
        QVERIFY2(parlanto::test::clickDialogButton(config.dialog(), button), button);
    }
};

// Clicks the box where its indicator is drawn (its middle may be empty space).
void tick(QCheckBox *box) {
    // The click toggles the box, it does not set it: a box that starts ticked ends clear. The
    // rectangle is in the box's own coordinates, which is what mouseClick expects.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

// The label whose buddy is `widget`.
QString labelOf(QWidget *widget) {
    // Searches the whole window, since label and control need not share a parent. Without a
    // matching buddy the result is an empty string, which then fails the comparison with the
    // expected label.
    for (QLabel *label : widget->window()->findChildren<QLabel *>()) {
        if (label->buddy() == widget) {
            return label->text();
        }
    }
    return {};
}

// Reads the data behind each entry rather than its text or index, e.g. 10, 15, 20 for the stop
// bits shown as 1, 1.5 and 2. Data that is not a number would read as 0.
QList<int> ringValues(QComboBox *ring) {
    QList<int> values;
    for (int i = 0; i < ring->count(); ++i) {
        values << ring->itemData(i).toInt();
    }
    return values;
}

}  // namespace

// Qt Test runs each private slot as a test, apart from cleanup and the _data slots. A _data slot
// supplies the rows for the slot of the same name, which then runs once per row with a new
// Fixture, so no row sees the settings of another.
class TestConfigDialog : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void panelLayout_data();
    void panelLayout();
    void serialRings();

    void defaultsShowAsHex();
    void flowControlBits_data();
    void flowControlBits();
    void protocolBox_data();
    void protocolBox();
    void usbAndGpibOkLeaveOtherFieldsAlone_data();
    void usbAndGpibOkLeaveOtherFieldsAlone();
    void lanSocketHint_data();
    void lanSocketHint();
    void lanHelpButtonAndF1();
    void serialOkStoresEveryField();
    void typedHexCharacter();

    void completesOnceAfterDialogIsGone();
    void queuedClickStaysWithItsDialog();
    void cancelKeepsSettings_data();
    void cancelKeepsSettings();
    void otherTypesOpenNothing_data();
    void otherTypesOpenNothing();
    void oneDialogAtATime();
    void refusedRingValueStopsFill();
    void setupButtonsKeepDialogOpen();
};

// Runs after each test and each data row, when the local Fixture has already been destroyed. A
// widget found here has therefore outlived its ConfigDialog.
void TestConfigDialog::cleanup() {
    // Nothing may be left over from a test, open dialogs included.
    QCOMPARE(QApplication::topLevelWidgets().size(), 0);
}

void TestConfigDialog::panelLayout_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("title");
    QTest::newRow("USB") << VI_INTF_USB << "USB Connection Configuration";
    QTest::newRow("GPIB") << VI_INTF_GPIB << "GPIB Connection Configuration";
    QTest::newRow("serial") << VI_INTF_ASRL << "Serial Connection Configuration";
    QTest::newRow("LAN") << VI_INTF_TCPIP << "LAN Connection Configuration";
}

// Checks what the panels share: name, title, modality, common controls, fixed boxes and buttons.
// Type-specific parts are limited to the 488.2 and END boxes, which only serial enables, and Help,
// which only LAN has.
void TestConfigDialog::panelLayout() {
    QFETCH(int, type);
    QFETCH(QString, title);
    Fixture f;
    QCOMPARE(f.open(type), 0);
    QDialog *dialog = f.config.dialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->objectName(), QString(panel(type)));
    QCOMPARE(dialog->windowTitle(), title);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());

    auto *tmo = f.control<QSpinBox>("TMO_VALUE");
    QCOMPARE(labelOf(tmo), QStringLiteral("Timeout Value [ms]"));
    QCOMPARE(tmo->minimum(), 1);
    QCOMPARE(tmo->maximum(), 100000);
    QCOMPARE(tmo->singleStep(), 100);
    auto *termchar = f.control<QSpinBox>("TERMCHAR");
    QCOMPARE(labelOf(termchar), QStringLiteral("Termination Character"));
    QCOMPARE(termchar->maximum(), 255);

    const QList<QPair<const char *, QString>> boxes = {
        {"TERMCHAR_EN", "Enable Read Termination Character"},
        {"SEND_END_EN", "Send END Enable"},
        {"AUTOQUERY", "Command Autoquery"},
        {"GTL_DISCO", "Go To Local on Disconnect"},
        {"IO_PROT", "Support 488.2 Protocol"},
        {"SUPPRESS_END_EN", "Suppress END Enable"},
    };
    for (const auto &[name, text] : boxes) {
        QCOMPARE(f.control<QCheckBox>(name)->text(), text);
    }
    // Fixed on USB and GPIB: 488.2 ticked and END not suppressed, both dimmed.
    const bool serial = type == VI_INTF_ASRL;
    // LAN is held to the same rule, because serial is false for every type but VI_INTF_ASRL.
    QCOMPARE(f.control<QCheckBox>("IO_PROT")->isEnabled(), serial);
    QCOMPARE(f.control<QCheckBox>("SUPPRESS_END_EN")->isEnabled(), serial);
    if (!serial) {
        QVERIFY(f.control<QCheckBox>("IO_PROT")->isChecked());
        QVERIFY(!f.control<QCheckBox>("SUPPRESS_END_EN")->isChecked());
    }

    QList<QPair<const char *, QString>> buttons = {
        {"LOAD", "Load Setup"}, {"SAVE", "Save Setup"}, {"OK", "OK"}, {"CANCEL", "Cancel"}};
    // Only the LAN dialog has Help (and its page).
    QCOMPARE(f.control<QPushButton>("HELP") != nullptr, type == VI_INTF_TCPIP);
    if (type == VI_INTF_TCPIP)
        buttons << qMakePair("HELP", QStringLiteral("Help"));
    for (const auto &[name, text] : buttons) {
        QPushButton *button = f.control<QPushButton>(name);
        QCOMPARE(button->text().remove('&'), text);
        // The mnemonic must be the first letter of the caption, e.g. Alt+L for Load Setup. A
        // capital Latin letter has the same code as its Qt key, so it can be combined with Qt::ALT
        // directly.
        QCOMPARE(QKeySequence::mnemonic(button->text()), QKeySequence(Qt::ALT | text[0].unicode()));
    }
    // The USB callback is used to cancel whichever of the four panels is open. A direct call
    // completes before it returns, so the next line compares without waiting.
    f.config.cb_usb_conf(ConfigButton::CANCEL, parlanto::kEventCommit);
    QCOMPARE(f.completions, QList<int>{0});
}

// Pins the order of every ring as well as its contents, because other tests select entries by
// index and rely on the data behind them.
void TestConfigDialog::serialRings() {
    Fixture f;
    f.open(VI_INTF_ASRL);
    struct Ring {
        const char *name;
        QString label;
        QStringList items;
        QList<int> values;
        bool enabled;
    };
    // items and values run in parallel: entry i shows items[i] and stores values[i]. Index and
    // value often differ; WIRE_MODE starts at 128, so its index 0 stands for 128 and index 3 for
    // 0.
    const Ring rings[] = {
        {"BAUD",
         "Baud Rate",
         {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"},
         {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200},
         true},
        {"PARITY", "Parity Bit", {"None", "Odd", "Even", "Mark", "Space"}, {0, 1, 2, 3, 4}, true},
        {"STOP_BITS", "Stop Bits", {"1", "1.5", "2"}, {10, 15, 20}, true},
        {"END_IN", "Read END Mode", {"None", "Last Bit", "Termination Character"}, {0, 1, 2}, true},
        {"END_OUT",
         "Write END Mode",
         {"None", "Last Bit", "Termination Character", "Break"},
         {0, 1, 2, 3},
         true},
        {"DTR_STATE", "DTR State on Connect", {"Unasserted", "Asserted"}, {0, 1}, true},
        {"DCD_STATE", "DCD State on Connect", {"Unasserted", "Asserted"}, {0, 1}, false},
        {"WIRE_MODE",
         "Wire Mode",
         {"RS232 / DTE mode", "RS232 / DCE mode", "RS232 / auto mode", "RS485 / 4-wire",
          "RS485 / 2-wire DTR / with echo", "RS485 / 2-wire DTR / no echo",
          "RS485 / 2-wire auto mode controlled with TXRDY"},
         {128, 129, 130, 0, 1, 2, 3},
         false},
    };
    for (const Ring &r : rings) {
        QComboBox *ring = f.control<QComboBox>(r.name);
        QStringList items;
        for (int i = 0; i < ring->count(); ++i) {
            items << ring->itemText(i);
        }
        QCOMPARE(labelOf(ring), r.label);
        QCOMPARE(items, r.items);
        QCOMPARE(ringValues(ring), r.values);
        QCOMPARE(ring->isEnabled(), r.enabled);
    }
    // The two dimmed rings cannot be changed by the user, so the entry they rest on is checked
    // too.
    QCOMPARE(f.control<QComboBox>("DCD_STATE")->currentIndex(), 0);
    QCOMPARE(f.control<QComboBox>("WIRE_MODE")->currentIndex(), 0);

    auto *dataBits = f.control<QSpinBox>("DATA_BITS");
    QCOMPARE(labelOf(dataBits), QStringLiteral("Data Bits"));
    // Minimum, maximum and step in one comparison: 5 to 8 data bits in steps of 1.
    QCOMPARE(QList<int>({dataBits->minimum(), dataBits->maximum(), dataBits->singleStep()}),
             QList<int>({5, 8, 1}));
    QCOMPARE(labelOf(f.control<QSpinBox>("XON_CHAR")), QStringLiteral("XON Character"));
    QCOMPARE(labelOf(f.control<QSpinBox>("XOFF_CHAR")), QStringLiteral("XOFF Character"));
    QCOMPARE(labelOf(f.control<QSpinBox>("REPLACE_CHAR")),
             QStringLiteral("Error Replace Character"));
    // This control is only a caption; the flow control setting itself is spread over the three
    // check boxes checked below.
    QCOMPARE(f.control<QLabel>("FLOW_CNTRL")->text(), QStringLiteral("Flow Control"));
    QCOMPARE(f.control<QLabel>("FLOW_CNTRL")->parent()->objectName(),
             QStringLiteral("ASRLCONF_DECORATION"));
    QCOMPARE(f.control<QCheckBox>("XON_XOFF")->text(), QStringLiteral("XON / XOFF"));
    QCOMPARE(f.control<QCheckBox>("RTS_CTS")->text(), QStringLiteral("RTS / CTS"));
    QCOMPARE(f.control<QCheckBox>("DTR_DSR")->text(), QStringLiteral("DTR / DSR"));

    // Esc answers like Cancel.
    QTest::keyClick(f.config.dialog(), Qt::Key_Escape);
    QTRY_COMPARE(f.completions, QList<int>{0});
}

// Untouched settings must appear as two capital hexadecimal digits: 0A is line feed (10), 11 is
// XON (17), 13 is XOFF (19), and zero is padded to 00.
void TestConfigDialog::defaultsShowAsHex() {
    Fixture f;
    f.open(VI_INTF_ASRL);
    QCOMPARE(f.control<QSpinBox>("TERMCHAR")->text(), QStringLiteral("0A"));
    QCOMPARE(f.control<QSpinBox>("XON_CHAR")->text(), QStringLiteral("11"));
    QCOMPARE(f.control<QSpinBox>("XOFF_CHAR")->text(), QStringLiteral("13"));
    QCOMPARE(f.control<QSpinBox>("REPLACE_CHAR")->text(), QStringLiteral("00"));
    QCOMPARE(f.control<QComboBox>("BAUD")->currentText(), QStringLiteral("9600"));
    QCOMPARE(f.control<QComboBox>("STOP_BITS")->currentText(), QStringLiteral("1"));
    f.click("CANCEL");
    QTRY_COMPARE(f.completions.size(), 1);
}

// The setting is a bit mask: 1 is XON/XOFF, 2 is RTS/CTS, 4 is DTR/DSR. So 6 = 2 + 4 ticks the
// last two boxes and 7 ticks all three.
void TestConfigDialog::flowControlBits_data() {
    QTest::addColumn<int>("flow");
    QTest::addColumn<bool>("xon");
    QTest::addColumn<bool>("rts");
    QTest::addColumn<bool>("dtr");
    QTest::newRow("none") << 0 << false << false << false;
    QTest::newRow("6: RTS/CTS and DTR/DSR") << 6 << false << true << true;
    QTest::newRow("1: XON/XOFF") << 1 << true << false << false;
    QTest::newRow("7: all") << 7 << true << true << true;
}

void TestConfigDialog::flowControlBits() {
    QFETCH(int, flow);
    QFETCH(bool, xon);
    QFETCH(bool, rts);
    QFETCH(bool, dtr);
    Fixture f;
    f.settings.flow_cntrl = uint16_t(flow);
    f.open(VI_INTF_ASRL);
    QCOMPARE(f.control<QCheckBox>("XON_XOFF")->isChecked(), xon);
    QCOMPARE(f.control<QCheckBox>("RTS_CTS")->isChecked(), rts);
    QCOMPARE(f.control<QCheckBox>("DTR_DSR")->isChecked(), dtr);
    // Changed behind the open dialog, which keeps its ticks. In the row for 6, OK must store 6
    // again; merging the boxes into 0x55 would leave stray bits.
    f.settings.flow_cntrl = 0x55;  // OK must store what the boxes show
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    QCOMPARE(int(f.settings.flow_cntrl), flow);

    // Ticking one more box adds its bit.
    f.open(VI_INTF_ASRL);
    // Picks the first clear box in the order of the bits: 0 and 6 tick XON/XOFF and end as 1 and
    // 7, while 1 ticks RTS/CTS and ends as 3. For 7 the choice lands on DTR/DSR, which is already
    // ticked, so that row cancels instead.
    QCheckBox *box = f.control<QCheckBox>(xon ? (rts ? "DTR_DSR" : "RTS_CTS") : "XON_XOFF");
    if (box->isChecked()) {
        f.click("CANCEL");
        QTRY_COMPARE(f.completions.size(), 2);
        return;
    }
    tick(box);
    f.click("OK");
    // The list still holds the entry from the first dialog, so the second completion makes it two.
    QTRY_COMPARE(f.completions.size(), 2);
    QCOMPARE(int(f.settings.flow_cntrl), flow | (xon ? (rts ? 4 : 2) : 1));
}

// The box has two states for a numeric setting: only 4 shows ticked. Toggling it stores 1 when it
// was ticked and 4 when it was clear, so the row with 2 also ends as 4.
void TestConfigDialog::protocolBox_data() {
    QTest::addColumn<int>("ioProt");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("storedAfterToggle");
    QTest::newRow("488.2 strings") << 4 << true << 1;
    QTest::newRow("normal") << 1 << false << 4;
    QTest::newRow("other value shows clear") << 2 << false << 4;
}

void TestConfigDialog::protocolBox() {
    QFETCH(int, ioProt);
    QFETCH(bool, ticked);
    QFETCH(int, storedAfterToggle);
    Fixture f;
    f.settings.io_prot = int16_t(ioProt);
    f.open(VI_INTF_ASRL);
    QCheckBox *box = f.control<QCheckBox>("IO_PROT");
    QCOMPARE(box->isChecked(), ticked);
    tick(box);
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    QCOMPARE(int(f.settings.io_prot), storedAfterToggle);
}

void TestConfigDialog::usbAndGpibOkLeaveOtherFieldsAlone_data() {
    QTest::addColumn<int>("type");
    QTest::newRow("USB") << VI_INTF_USB;
    QTest::newRow("GPIB") << VI_INTF_GPIB;
    QTest::newRow("LAN") << VI_INTF_TCPIP;
}

// OK on a dialog without serial controls must write the six common fields and nothing else. The
// serial fields get distinctive values first, and the whole record is compared at the end, so a
// stray write to any compared field shows up.
void TestConfigDialog::usbAndGpibOkLeaveOtherFieldsAlone() {
    QFETCH(int, type);
    Fixture f;
    ConnectionSettings &s = f.settings;
    // These match what the two dimmed boxes show on these panels, 488.2 ticked and END not
    // suppressed, so OK must leave them as they are.
    s.io_prot = VI_PROT_4882_STRS;
    s.suppress_end_en = 0;
    s.baud = 115200;
    s.data_bits = 7;
    s.parity = VI_ASRL_PAR_EVEN;
    s.stop_bits = VI_ASRL_STOP_TWO;
    s.flow_cntrl = 6;
    s.end_in = 2;
    s.end_out = 3;
    s.xon_char = 0x81;
    s.xoff_char = 0x82;
    s.replace_char = 0x3F;
    s.dtr_state = 1;
    // Copied after the serial values are set and before the dialog opens; only the fields edited
    // below may differ from it.
    ConnectionSettings expected = s;
    expected.tmo_value = 5000;
    expected.termchar = 0x0D;
    expected.termchar_en = 0;
    expected.send_end_en = 0;
    expected.autoquery = 1;
    expected.gtl_on_disconnect = 1;

    f.open(type);
    f.control<QSpinBox>("TMO_VALUE")->setValue(5000);
    f.control<QSpinBox>("TERMCHAR")->setValue(0x0D);
    // Each tick reverses the starting state, so TERMCHAR_EN and SEND_END_EN go from 1 to 0, and
    // AUTOQUERY and GTL_DISCO from 0 to 1.
    for (const char *name : {"TERMCHAR_EN", "SEND_END_EN", "AUTOQUERY", "GTL_DISCO"}) {
        tick(f.control<QCheckBox>(name));
    }
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    QVERIFY(s == expected);
}

// The hint depends on the resource being a socket; the starting tick also needs online to be 0.
// That is why the second row shows the hint but leaves the box clear.
void TestConfigDialog::lanSocketHint_data() {
    QTest::addColumn<QString>("resource");
    QTest::addColumn<int>("online");
    QTest::addColumn<bool>("hint");
    QTest::addColumn<bool>("ticked");  // with termchar_en 0 in the settings
    QTest::newRow("socket, connecting") << "TCPIP0::192.0.2.7::5025::SOCKET" << 0 << true << true;
    QTest::newRow("socket, Setup") << "TCPIP0::192.0.2.7::5025::SOCKET" << 1 << true << false;
    QTest::newRow("HiSLIP") << "TCPIP0::192.0.2.7::hislip0::INSTR" << 0 << false << false;
    QTest::newRow("VXI-11") << "TCPIP0::192.0.2.7::inst0::INSTR" << 0 << false << false;
}

// A raw socket has no END: the dialog says so in one line and, when
// connecting, starts with the termination character enabled; OK stores
// what the box then shows.
void TestConfigDialog::lanSocketHint() {
    QFETCH(QString, resource);
    QFETCH(int, online);
    QFETCH(bool, hint);
    QFETCH(bool, ticked);
    Fixture f;
    f.settings.termchar_en = 0;
    // Resource and online must be in place before open(), as the hint and the starting tick are
    // settled while the dialog opens.
    qstrcpy(f.state.resource, resource.toLatin1().constData());
    f.state.online = online;
    QCOMPARE(f.open(VI_INTF_TCPIP), 0);
    auto *label = f.control<QLabel>("SOCKET_HINT");
    QVERIFY(label);
    QCOMPARE(label->isVisible(), hint);
    if (hint) {
        QVERIFY(!label->wordWrap());
        QCOMPARE(label->text(), QStringLiteral("A raw socket has no END: end commands with \\n; "
                                               "replies end at the termination character."));
        // One line, as wide as the dialog lets it be.
        QVERIFY(label->width() >= label->sizeHint().width());
    }
    QCOMPARE(f.control<QCheckBox>("TERMCHAR_EN")->isChecked(), ticked);
    QCOMPARE(f.settings.termchar_en, 0);  // nothing stored before OK
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    // The first row turns the 0 in the settings into 1 without the user touching the box; the
    // other rows keep 0.
    QCOMPARE(f.settings.termchar_en, ticked ? 1 : 0);
}

// Help and F1 ask the program for the LAN page; the dialog stays open.
void TestConfigDialog::lanHelpButtonAndF1() {
    Fixture f;
    QList<int> asked;
    // The hook receives the interface type, which lets the program choose the page. It only
    // records here, so asked grows by one per request.
    f.config.setHelpHook([&](uint16_t type) { asked << type; });
    f.open(VI_INTF_TCPIP);
    QDialog *dialog = f.config.dialog();
    dialog->activateWindow();
    // Qt delivers window shortcuts such as Alt+H and Alt+O only to an active window, so the test
    // waits for activation before sending keys.
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    f.click("HELP");
    QTRY_COMPARE(asked, QList<int>{VI_INTF_TCPIP});
    QTest::keyClick(dialog, Qt::Key_F1);
    QTRY_COMPARE(asked, (QList<int>{VI_INTF_TCPIP, VI_INTF_TCPIP}));
    // The third way to ask for help, through the mnemonic of the Help button.
    QTest::keyClick(dialog, Qt::Key_H, Qt::AltModifier);
    QTRY_COMPARE(asked.size(), 3);
    QVERIFY(f.config.dialog() && f.config.dialog()->isVisible());
    QVERIFY(f.completions.isEmpty());
    // Alt+O is OK, as in the other dialogs.
    QTest::keyClick(dialog, Qt::Key_O, Qt::AltModifier);
    QTRY_COMPARE(f.completions, QList<int>{1});
}

// Moves nearly every serial control off its default and checks the stored field. Rings are set by
// index and must store the data behind it: BAUD index 9 gives 115200, STOP_BITS index 1 gives 15.
void TestConfigDialog::serialOkStoresEveryField() {
    Fixture f;
    f.open(VI_INTF_ASRL);
    // The top of the timeout range, which does not fit in 16 bits.
    f.control<QSpinBox>("TMO_VALUE")->setValue(100000);
    f.control<QComboBox>("BAUD")->setCurrentIndex(9);
    f.control<QSpinBox>("DATA_BITS")->setValue(5);
    f.control<QComboBox>("PARITY")->setCurrentIndex(3);
    f.control<QComboBox>("STOP_BITS")->setCurrentIndex(1);
    f.control<QComboBox>("END_IN")->setCurrentIndex(1);
    f.control<QComboBox>("END_OUT")->setCurrentIndex(3);
    // The three characters lie above 0x7F, so a field that treated them as signed would not
    // compare equal.
    f.control<QSpinBox>("XON_CHAR")->setValue(0xF1);
    f.control<QSpinBox>("XOFF_CHAR")->setValue(0xF3);
    f.control<QSpinBox>("REPLACE_CHAR")->setValue(0x80);
    f.control<QComboBox>("DTR_STATE")->setCurrentIndex(1);
    // The box starts ticked on serial, so this click clears it and 0 is stored. IO_PROT is left
    // alone and must keep the normal protocol.
    tick(f.control<QCheckBox>("SUPPRESS_END_EN"));
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    const ConnectionSettings &s = f.settings;
    QCOMPARE(s.tmo_value, 100000u);
    QCOMPARE(s.baud, 115200u);
    QCOMPARE(s.data_bits, 5);
    QCOMPARE(s.parity, VI_ASRL_PAR_MARK);
    QCOMPARE(s.stop_bits, VI_ASRL_STOP_ONE5);
    QCOMPARE(s.end_in, VI_ASRL_END_LAST_BIT);
    QCOMPARE(s.end_out, VI_ASRL_END_BREAK);
    QCOMPARE(s.xon_char, 0xF1);
    QCOMPARE(s.xoff_char, 0xF3);
    QCOMPARE(s.replace_char, 0x80);
    QCOMPARE(s.dtr_state, VI_STATE_ASSERTED);
    QCOMPARE(s.suppress_end_en, 0);
    QCOMPARE(s.io_prot, VI_PROT_NORMAL);
}

void TestConfigDialog::typedHexCharacter() {
    Fixture f;
    f.open(VI_INTF_ASRL);
    auto *xon = f.control<QSpinBox>("XON_CHAR");
    // A QSpinBox types into a QLineEdit child, so keys go there to pass through the same input
    // check as a user's.
    auto *edit = xon->findChild<QLineEdit *>();
    edit->selectAll();
    QTest::keyClicks(edit, "fe");
    QCOMPARE(xon->value(), 0xFE);
    edit->selectAll();
    QTest::keyClicks(edit, "1G");  // not a hexadecimal digit: refused
    // Only the 1 was accepted, so the text reads as 0x01; the refused G neither clears the field
    // nor brings back FE.
    QCOMPARE(xon->value(), 0x01);
    xon->clearFocus();
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    QCOMPARE(f.settings.xon_char, 0x01);
}

void TestConfigDialog::completesOnceAfterDialogIsGone() {
    Fixture f;
    f.open(VI_INTF_USB);
    // QPointer turns null when the dialog is deleted, which tells real deletion apart from mere
    // hiding.
    QPointer<QDialog> dialog = f.config.dialog();
    QPushButton *ok = f.control<QPushButton>("OK");
    QTest::mouseClick(ok, Qt::LeftButton);
    QTest::mouseClick(ok, Qt::LeftButton);  // a second click before the first is handled
    QTRY_COMPARE(f.completions, QList<int>{1});
    // Gives the second click its chance to arrive; the list must still hold a single entry.
    parlanto::test::flushPostedEvents();
    QCOMPARE(f.completions, QList<int>{1});
    QCOMPARE(f.goneAtCompletion, QList<bool>{true});
    QVERIFY(dialog.isNull());

    // Called directly, the callback returns the completion's result.
    f.open(VI_INTF_GPIB);
    QCOMPARE(f.config.cb_gpib_conf(ConfigButton::OK, 2), 0);  // not a commit: ignored
    QVERIFY(f.config.dialog());
    // The commit event completes inside the call: the 7 comes back from the fixture's completion,
    // and the lists are already up to date on the next lines.
    QCOMPARE(f.config.cb_gpib_conf(ConfigButton::OK, parlanto::kEventCommit), 7);
    QCOMPARE(f.completions, QList<int>({1, 1}));
    QCOMPARE(f.goneAtCompletion, QList<bool>({true, true}));
}

void TestConfigDialog::queuedClickStaysWithItsDialog() {
    // A second click still queued when OK took the dialog down must not act
    // on the dialog that the completion opened next.
    Fixture f;
    QList<int> completions;
    QPointer<QDialog> next;
    // Calls show_config_dialog itself instead of Fixture::open(), because this completion has to
    // open another dialog. That works only if the first dialog is released before the completion
    // runs, as a second one is refused while one is open.
    f.config.show_config_dialog(VI_INTF_USB, [&](int completed) {
        completions << completed;
        if (completions.size() == 1) {
            f.config.show_config_dialog(VI_INTF_GPIB, [&](int again) {
                completions << again;
                return 0;
            });
            next = f.config.dialog();
        }
        return 0;
    });
    QPushButton *ok = f.control<QPushButton>("OK");
    QTest::mouseClick(ok, Qt::LeftButton);
    QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_COMPARE(completions, QList<int>{1});
    parlanto::test::flushPostedEvents();
    QCOMPARE(completions, QList<int>{1});
    QVERIFY(next);
    // The GPIB dialog must still be the current one; had the leftover click reached it, it would
    // have completed with 1 and gone.
    QCOMPARE(f.config.dialog(), next.data());
    f.click("CANCEL");
    QTRY_COMPARE(completions, (QList<int>{1, 0}));
}

void TestConfigDialog::cancelKeepsSettings_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("Cancel button") << 0;
    QTest::newRow("Esc") << 1;
    QTest::newRow("close box") << 2;
}

// Edits one spin box, one ring and one check box, then leaves in each of three ways. The settings
// must equal the copy taken before opening, and the completion must run once with 0.
void TestConfigDialog::cancelKeepsSettings() {
    QFETCH(int, way);
    Fixture f;
    const ConnectionSettings before = f.settings;
    f.open(VI_INTF_ASRL);
    f.control<QSpinBox>("TMO_VALUE")->setValue(9900);
    f.control<QComboBox>("BAUD")->setCurrentIndex(0);
    tick(f.control<QCheckBox>("XON_XOFF"));
    if (way == 0) {
        f.click("CANCEL");
    } else if (way == 1) {
        QTest::keyClick(f.config.dialog(), Qt::Key_Escape);
    } else {
        f.config.dialog()->close();
    }
    QTRY_COMPARE(f.completions, QList<int>{0});
    parlanto::test::flushPostedEvents();
    QCOMPARE(f.completions, QList<int>{0});
    QCOMPARE(f.goneAtCompletion, QList<bool>{true});
    QVERIFY(f.settings == before);
}

// VXI, PXI and 0 are types without a dialog.
void TestConfigDialog::otherTypesOpenNothing_data() {
    QTest::addColumn<int>("type");
    QTest::newRow("VXI") << VI_INTF_VXI;
    QTest::newRow("PXI") << VI_INTF_PXI;
    QTest::newRow("none") << 0;
}

// Such a type is not an error: the status is 0, yet no dialog appears and the completion is not
// called, so a caller cannot count on it. Filling or reading without a dialog does fail, with a
// negative status.
void TestConfigDialog::otherTypesOpenNothing() {
    QFETCH(int, type);
    Fixture f;
    QCOMPARE(f.open(type), 0);
    QVERIFY(!f.config.dialog());
    QCOMPARE(QApplication::topLevelWidgets().size(), 0);
    parlanto::test::flushPostedEvents();
    QVERIFY(f.completions.isEmpty());
    QVERIFY(f.config.fill_config_dialog() < 0);
    QVERIFY(f.config.read_config_dialog() < 0);
}

void TestConfigDialog::oneDialogAtATime() {
    Fixture f;
    QCOMPARE(f.open(VI_INTF_USB), 0);
    QDialog *first = f.config.dialog();
    // The refused call passes a completion that writes to the same list, so the single entry at
    // the end also shows that only the first dialog's completion ran.
    QVERIFY(f.open(VI_INTF_GPIB) < 0);
    QCOMPARE(f.config.dialog(), first);
    QCOMPARE(f.config.dialog()->objectName(), QStringLiteral("USBCONF"));
    f.click("CANCEL");
    QTRY_COMPARE(f.completions, QList<int>{0});
}

// Filling stops at the first value a ring does not have. The timeout comes before the baud ring
// and shows 4000; the data bits come after it and stay at the designed 8 instead of 6.
void TestConfigDialog::refusedRingValueStopsFill() {
    Fixture f;
    f.settings.baud = 12345;  // not in the ring, e.g. from a hand-edited setup file
    f.settings.data_bits = 6;
    f.settings.tmo_value = 4000;
    // Unlike the refusal of a second dialog, this negative status leaves a dialog open and usable.
    QVERIFY(f.open(VI_INTF_ASRL) < 0);
    QVERIFY(f.config.dialog()->isVisible());
    QCOMPARE(f.control<QSpinBox>("TMO_VALUE")->value(), 4000);  // before the refusal
    QCOMPARE(f.control<QSpinBox>("DATA_BITS")->value(), 8);     // after it: as designed
    // OK stores what the controls show, so the designed 9600 and 8 replace the 12345 and 6 in the
    // settings.
    f.click("OK");
    QTRY_COMPARE(f.completions, QList<int>{1});
    QCOMPARE(f.settings.baud, 9600u);
    QCOMPARE(f.settings.data_bits, 8);
}

void TestConfigDialog::setupButtonsKeepDialogOpen() {
    Fixture f;
    int loads = 0;
    int saves = 0;
    // Changing the settings alone does not touch the open controls; the fill call brings 7700 into
    // the timeout box.
    f.config.setLoadSetupHook([&] {
        ++loads;
        f.settings.tmo_value = 7700;  // as a loaded file would
        return f.config.fill_config_dialog();
    });
    // Saving first reads the controls into the settings, so edits made before Save are kept even
    // when the dialog is then cancelled.
    f.config.setSaveSetupHook([&] {
        ++saves;
        return f.config.read_config_dialog();
    });
    f.open(VI_INTF_GPIB);
    f.click("LOAD");
    QTRY_COMPARE(loads, 1);
    QCOMPARE(f.control<QSpinBox>("TMO_VALUE")->value(), 7700);
    f.control<QCheckBox>("AUTOQUERY")->setChecked(true);
    f.click("SAVE");
    QTRY_COMPARE(saves, 1);
    QVERIFY(f.config.dialog() && f.config.dialog()->isVisible());
    QVERIFY(f.completions.isEmpty());

    // Cancel undoes neither.
    f.click("CANCEL");
    QTRY_COMPARE(f.completions, QList<int>{0});
    QCOMPARE(f.settings.tmo_value, 7700u);
    QCOMPARE(f.settings.autoquery, 1);
}

// Supplies main() with the application object the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(TestConfigDialog)
#include "tst_config_dialog.moc"
