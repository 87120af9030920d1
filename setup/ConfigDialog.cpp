#include "ConfigDialog.h"

#include <algorithm>
#include <climits>
#include <span>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>

#include "ui_ASRLCONF.h"
#include "ui_GPIBCONF.h"
#include "ui_LANCONF.h"
#include "ui_USBCONF.h"

namespace parlanto {

namespace {

// Statuses of the dialog layer, negative like every failure.
constexpr int kValueRefused = -1;  // a ring offers no item with that value
constexpr int kNoControl = -2;     // the panel lacks the control
constexpr int kNoDialog = -3;      // no configuration dialog is open
constexpr int kDialogOpen = -4;    // only one configuration dialog at a time

enum class Kind {
    Number,    // spin box, also the hexadecimal character fields
    Check,     // check box: ticked when non-zero, stores 1 or 0
    Protocol,  // "Support 488.2 Protocol": ticked for 4, stores 4 or 1
    Ring,      // combo box whose items carry the field's values
    FlowBit,   // one of the three flow-control boxes, `bit` of flow_cntrl
};

// A control of a panel and the field of ConnectionSettings it edits.
struct Field {
    const char *control;
    Kind kind;
    ConnectionField field;
    int bit = 0;

    int64_t get(const ConnectionSettings &s) const { return fieldInfo(field).get(s); }
    void set(ConnectionSettings &s, int64_t value) const { fieldInfo(field).set(s, value); }
};

using F = ConnectionField;

constexpr Field flowBit(const char *control, int bit) {
    return {control, Kind::FlowBit, F::flow_cntrl, bit};
}

// Fill and read order of the USB, GPIB and LAN panels.
constexpr Field kGenericFields[] = {
    {"TMO_VALUE", Kind::Number, F::tmo_value},        {"AUTOQUERY", Kind::Check, F::autoquery},
    {"GTL_DISCO", Kind::Check, F::gtl_on_disconnect}, {"TERMCHAR", Kind::Number, F::termchar},
    {"TERMCHAR_EN", Kind::Check, F::termchar_en},     {"SEND_END_EN", Kind::Check, F::send_end_en},
};

// Fill and read order of the serial panel.
constexpr Field kSerialFields[] = {
    {"TMO_VALUE", Kind::Number, F::tmo_value},
    {"IO_PROT", Kind::Protocol, F::io_prot},
    {"AUTOQUERY", Kind::Check, F::autoquery},
    {"GTL_DISCO", Kind::Check, F::gtl_on_disconnect},
    {"TERMCHAR", Kind::Number, F::termchar},
    {"TERMCHAR_EN", Kind::Check, F::termchar_en},
    {"SEND_END_EN", Kind::Check, F::send_end_en},
    {"SUPPRESS_END_EN", Kind::Check, F::suppress_end_en},
    {"BAUD", Kind::Ring, F::baud},
    {"DATA_BITS", Kind::Number, F::data_bits},
    {"PARITY", Kind::Ring, F::parity},
    {"STOP_BITS", Kind::Ring, F::stop_bits},
    {"END_IN", Kind::Ring, F::end_in},
    {"END_OUT", Kind::Ring, F::end_out},
    {"XON_CHAR", Kind::Number, F::xon_char},
    {"XOFF_CHAR", Kind::Number, F::xoff_char},
    {"REPLACE_CHAR", Kind::Number, F::replace_char},
    {"DTR_STATE", Kind::Ring, F::dtr_state},
    flowBit("XON_XOFF", VI_ASRL_FLOW_XON_XOFF),
    flowBit("RTS_CTS", VI_ASRL_FLOW_RTS_CTS),
    flowBit("DTR_DSR", VI_ASRL_FLOW_DTR_DSR),
};

// The value behind each item of the serial panel's rings, in item order.
struct RingValues {
    const char *control;
    std::vector<int> values;
};

const RingValues kRings[] = {
    {"BAUD", {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}},
    {"PARITY",
     {VI_ASRL_PAR_NONE, VI_ASRL_PAR_ODD, VI_ASRL_PAR_EVEN, VI_ASRL_PAR_MARK, VI_ASRL_PAR_SPACE}},
    {"STOP_BITS", {VI_ASRL_STOP_ONE, VI_ASRL_STOP_ONE5, VI_ASRL_STOP_TWO}},
    {"END_IN", {VI_ASRL_END_NONE, VI_ASRL_END_LAST_BIT, VI_ASRL_END_TERMCHAR}},
    {"END_OUT", {VI_ASRL_END_NONE, VI_ASRL_END_LAST_BIT, VI_ASRL_END_TERMCHAR, VI_ASRL_END_BREAK}},
    {"DTR_STATE", {VI_STATE_UNASSERTED, VI_STATE_ASSERTED}},
    {"DCD_STATE", {VI_STATE_UNASSERTED, VI_STATE_ASSERTED}},
    // RS232 DTE, DCE, auto; RS485 4-wire, 2-wire DTR echo, 2-wire DTR, 2-wire auto.
    {"WIRE_MODE", {128, 129, 130, 0, 1, 2, 3}},
};

const char *panelName(uint16_t type) {
    switch (type) {
        case VI_INTF_GPIB:
            return "GPIBCONF";
        case VI_INTF_ASRL:
            return "ASRLCONF";
        case VI_INTF_USB:
            return "USBCONF";
        case VI_INTF_TCPIP:
            return "LANCONF";
        default:
            return nullptr;
    }
}

std::span<const Field> fieldsOf(uint16_t type) {
    if (type == VI_INTF_ASRL) {
        return kSerialFields;
    }
    return kGenericFields;
}

template <class Widget>
Widget *control(QDialog *dialog, uint16_t type, const char *name) {
    return dialog->findChild<Widget *>(QStringLiteral("%1_%2").arg(panelName(type), name));
}

int fillField(QDialog *dialog, uint16_t type, const Field &f, const ConnectionSettings &s) {
    const int64_t value = f.get(s);
    switch (f.kind) {
        case Kind::Number: {
            auto *spin = control<QSpinBox>(dialog, type, f.control);
            if (!spin) {
                return kNoControl;
            }
            // The spin box itself keeps the value within its range.
            spin->setValue(int(std::clamp<int64_t>(value, INT_MIN, INT_MAX)));
            return 0;
        }
        case Kind::Ring: {
            auto *ring = control<QComboBox>(dialog, type, f.control);
            if (!ring) {
                return kNoControl;
            }
            const int index = ring->findData(QVariant::fromValue(int(value)));
            if (index < 0) {
                return kValueRefused;
            }
            ring->setCurrentIndex(index);
            return 0;
        }
        case Kind::Check:
        case Kind::Protocol:
        case Kind::FlowBit: {
            auto *box = control<QCheckBox>(dialog, type, f.control);
            if (!box) {
                return kNoControl;
            }
            const bool ticked = f.kind == Kind::Check      ? value != 0
                                : f.kind == Kind::Protocol ? value == VI_PROT_4882_STRS
                                                           : (value & f.bit) != 0;
            box->setChecked(ticked);
            return 0;
        }
    }
    return kNoControl;
}

// Reads one control; false when the panel lacks it or it holds no value.
bool readField(QDialog *dialog, uint16_t type, const Field &f, int64_t *value) {
    switch (f.kind) {
        case Kind::Number:
            if (auto *spin = control<QSpinBox>(dialog, type, f.control)) {
                *value = spin->value();
                return true;
            }
            return false;
        case Kind::Ring:
            if (auto *ring = control<QComboBox>(dialog, type, f.control);
                ring && ring->currentIndex() >= 0) {
                *value = ring->currentData().toInt();
                return true;
            }
            return false;
        case Kind::Check:
        case Kind::Protocol:
        case Kind::FlowBit:
            if (auto *box = control<QCheckBox>(dialog, type, f.control)) {
                const bool ticked = box->isChecked();
                *value = f.kind == Kind::Check      ? (ticked ? 1 : 0)
                         : f.kind == Kind::Protocol ? (ticked ? VI_PROT_4882_STRS : VI_PROT_NORMAL)
                                                    : (ticked ? f.bit : 0);
                return true;
            }
            return false;
    }
    return false;
}

QDialog *loadPanel(uint16_t type, QWidget *parent) {
    auto *dialog = new QDialog(parent);
    switch (type) {
        case VI_INTF_GPIB:
            Ui::GPIBCONF().setupUi(dialog);
            break;
        case VI_INTF_ASRL:
            Ui::ASRLCONF().setupUi(dialog);
            for (const RingValues &ring : kRings) {
                QComboBox *box = control<QComboBox>(dialog, type, ring.control);
                int item = 0;
                for (int value : ring.values) {
                    if (box && item < box->count()) {
                        box->setItemData(item, value);
                    }
                    ++item;
                }
            }
            break;
        case VI_INTF_TCPIP:
            Ui::LANCONF().setupUi(dialog);
            break;
        default:
            Ui::USBCONF().setupUi(dialog);
            break;
    }
    return dialog;
}

}  // namespace

ConfigDialog::ConfigDialog(ConnectionSettings &settings, SessionState &state, QWidget *parent)
    : m_settings(settings), m_state(state), m_parent(parent) {}

ConfigDialog::~ConfigDialog() {
    delete m_dialog.data();
}

int ConfigDialog::show_config_dialog(uint16_t type, Completion completion) {
    if (!panelName(type)) {
        return 0;
    }
    if (m_dialog) {
        return kDialogOpen;
    }
    m_dialog = loadPanel(type, m_parent);
    m_type = type;
    m_completion = std::move(completion);
    ++m_generation;

    // Button events are handled from the event loop, not from inside the
    // button's own event handler, so that OK and Cancel can destroy the
    // dialog before they complete it.
    const uint64_t generation = m_generation;
    const std::pair<const char *, ConfigButton> buttons[] = {
        {"HELP", ConfigButton::HELP},     {"LOAD", ConfigButton::LOAD},
        {"SAVE", ConfigButton::SAVE},     {"OK", ConfigButton::OK},
        {"CANCEL", ConfigButton::CANCEL},
    };
    for (const auto &[name, which] : buttons) {
        if (auto *button = control<QPushButton>(m_dialog, type, name)) {
            connect(
                button, &QPushButton::clicked, this,
                // Copied by name: clang before 16 cannot capture a structured binding.
                [this, generation, chosen = which] {
                    if (generation == m_generation) {
                        dispatch(m_type, chosen);
                    }
                },
                Qt::QueuedConnection);
        }
    }
    // Esc and the window's close box answer like Cancel.
    connect(
        m_dialog, &QDialog::rejected, this,
        [this, generation] {
            if (generation == m_generation) {
                dispatch(m_type, ConfigButton::CANCEL);
            }
        },
        Qt::QueuedConnection);

    if (type == VI_INTF_TCPIP)
        prepareLanPanel();

    const int status = fill_config_dialog();
    // A raw socket has no END: without the termination character every read
    // of a reply would run into the time-out. Connecting to one starts with
    // it enabled; Setup shows what is in effect.
    if (type == VI_INTF_TCPIP && is_socket_resource(m_state.resource) && m_state.online != 1) {
        if (auto *box = control<QCheckBox>(m_dialog, type, "TERMCHAR_EN"))
            box->setChecked(true);
    }
    m_dialog->open();
    return status;
}

void ConfigDialog::prepareLanPanel() {
    const uint16_t type = VI_INTF_TCPIP;
    // The hint speaks of sockets only.
    if (auto *hint = control<QLabel>(m_dialog, type, "SOCKET_HINT"))
        hint->setVisible(is_socket_resource(m_state.resource));
    // F1 as the Help button, as in the Find Instrument dialog.
    if (auto *help = control<QPushButton>(m_dialog, type, "HELP")) {
        auto *f1 = new QShortcut(QKeySequence(Qt::Key_F1), m_dialog);
        connect(f1, &QShortcut::activated, help, &QPushButton::click);
    }
}

int ConfigDialog::fill_config_dialog() {
    if (!m_dialog) {
        return kNoDialog;
    }
    for (const Field &f : fieldsOf(m_type)) {
        if (const int status = fillField(m_dialog, m_type, f, m_settings); status < 0) {
            return status;
        }
    }
    return 0;
}

int ConfigDialog::read_config_dialog() {
    if (!m_dialog) {
        return kNoDialog;
    }
    int64_t flow = 0;
    int flowBoxesRead = 0;
    for (const Field &f : fieldsOf(m_type)) {
        int64_t value = 0;
        if (!readField(m_dialog, m_type, f, &value)) {
            return kNoControl;
        }
        if (f.kind == Kind::FlowBit) {
            flow |= value;
            ++flowBoxesRead;
        } else {
            f.set(m_settings, value);
        }
    }
    // flow_cntrl only as a whole, once every box was read.
    if (flowBoxesRead == 3) {
        m_settings.flow_cntrl = static_cast<uint16_t>(flow);
    }
    return 0;
}

int ConfigDialog::cb_usb_conf(ConfigButton control, int event) {
    return onButton(control, event);
}

int ConfigDialog::cb_gpib_conf(ConfigButton control, int event) {
    return onButton(control, event);
}

int ConfigDialog::cb_asrl_conf(ConfigButton control, int event) {
    return onButton(control, event);
}

int ConfigDialog::cb_lan_conf(ConfigButton control, int event) {
    return onButton(control, event);
}

void ConfigDialog::dispatch(uint16_t type, ConfigButton control) {
    switch (type) {
        case VI_INTF_GPIB:
            cb_gpib_conf(control, kEventCommit);
            break;
        case VI_INTF_ASRL:
            cb_asrl_conf(control, kEventCommit);
            break;
        case VI_INTF_USB:
            cb_usb_conf(control, kEventCommit);
            break;
        case VI_INTF_TCPIP:
            cb_lan_conf(control, kEventCommit);
            break;
        default:
            break;
    }
}

int ConfigDialog::onButton(ConfigButton control, int event) {
    if (event != kEventCommit || !m_dialog) {
        return 0;
    }
    switch (control) {
        case ConfigButton::HELP:
            if (m_help)
                m_help(m_type);
            return 0;
        case ConfigButton::LOAD:
            if (m_loadSetup) {
                m_loadSetup();
            }
            return 0;
        case ConfigButton::SAVE:
            if (m_saveSetup) {
                m_saveSetup();
            }
            return 0;
        case ConfigButton::OK:
            m_dialog->hide();
            // A control that cannot be read keeps its field; OK still completes.
            read_config_dialog();
            discard();
            return complete(1);
        case ConfigButton::CANCEL:
            m_dialog->hide();
            discard();
            return complete(0);
    }
    return 0;
}

void ConfigDialog::discard() {
    QDialog *dialog = m_dialog;
    m_dialog = nullptr;
    ++m_generation;
    delete dialog;
}

int ConfigDialog::complete(int completed) {
    // Moved out first: the completion may open the next dialog.
    Completion completion = std::move(m_completion);
    m_completion = nullptr;
    return completion ? completion(completed) : 0;
}

}  // namespace parlanto
