#include "SessionLifecycle.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <QString>

#include "ProductInfo.h"

namespace parlanto {

namespace {

// Copies a NUL-terminated text into a fixed buffer, cut to fit.
template <size_t N>
void copyText(char (&target)[N], const char *source) {
    const size_t length = std::min(std::strlen(source), N - 1);
    std::memmove(target, source, length);
    target[length] = '\0';
}

// 16-bit attribute values travel in the 64-bit attribute state; signed ones
// keep their 16-bit pattern.
ViAttrState attr16(int16_t value) {
    return static_cast<ViAttrState>(static_cast<ViUInt16>(value));
}

}  // namespace

SessionLifecycle::SessionLifecycle(SessionContext context) : m_context(std::move(context)) {}

void SessionLifecycle::cb_menu_instr(InstrumentItem item) {
    switch (item) {
        case InstrumentItem::Connect:
            m_context.dialogs.show_find_instr_popup();
            break;
        case InstrumentItem::Disconnect:
            disconnect_session();
            break;
        case InstrumentItem::Setup:
            m_context.dialogs.show_config_dialog(m_context.state.type, [this](int completed) {
                return reapply_session_settings(completed);
            });
            break;
    }
}

int SessionLifecycle::connect_to_resource(const char *resource) {
    if (!resource || resource[0] == '\0') {
        return 0;
    }
    const ViStatus status = parse_resource(resource);
    if (status < 0) {
        return show_visa_error(m_context.defaultRm, status);
    }
    return m_context.dialogs.show_config_dialog(
        m_context.state.type, [this](int completed) { return connect_session(completed); });
}

int SessionLifecycle::connect_session(int completed) {
    if (completed != 1) {
        return 0;
    }
    return go_online([this](ViStatus status) {
        // When viOpen itself failed there is no session to describe the
        // status; the resource manager knows the description.
        const ViSession vi = m_context.state.vi;
        show_visa_error(vi != VI_NULL ? vi : m_context.defaultRm, status);
    });
}

ViStatus SessionLifecycle::go_online(const std::function<void(ViStatus)> &onFailure) {
    SessionState &state = m_context.state;
    if (!connectable(state.type)) {
        return VI_SUCCESS;
    }
    const ViStatus status = open_session_for_type();
    if (status < 0) {
        if (onFailure) {
            onFailure(status);
        }
        // A failed viOpen leaves no handle; a refused attribute an open session.
        if (state.vi != VI_NULL) {
            m_context.visa.viClose(state.vi);
        }
        return status;
    }
    state.online = 1;
    m_context.window.update_main_window();
    m_context.log.append_log_entry(EntryKind::CTL, "Connect");
    return status;
}

int SessionLifecycle::reapply_session_settings(int completed) {
    if (completed != 1) {
        return 0;
    }
    return apply_settings_for_type();
}

ViStatus SessionLifecycle::open_gpib_session() {
    return openSession(&SessionLifecycle::apply_gpib_settings);
}

ViStatus SessionLifecycle::open_usb_session() {
    return openSession(&SessionLifecycle::apply_usb_settings);
}

ViStatus SessionLifecycle::open_tcpip_session() {
    return openSession(&SessionLifecycle::apply_tcpip_settings);
}

ViStatus SessionLifecycle::open_asrl_session() {
    const ViStatus status = openSession(&SessionLifecycle::apply_asrl_settings);
    if (status < 0) {
        return status;
    }
    // DTR is set only here, never when the settings are re-applied.
    return m_context.visa.viSetAttribute(m_context.state.vi, VI_ATTR_ASRL_DTR_STATE,
                                         attr16(m_context.settings.dtr_state));
}

ViStatus SessionLifecycle::openSession(ViStatus (SessionLifecycle::*apply)()) {
    SessionState &state = m_context.state;
    const uint32_t tmo = m_context.settings.tmo_value;
    // Twice the I/O time-out; an infinite or huge one stays at the maximum.
    const ViUInt32 openTimeout = tmo > std::numeric_limits<ViUInt32>::max() / 2
                                     ? std::numeric_limits<ViUInt32>::max()
                                     : tmo * 2;
    ViSession vi = VI_NULL;
    const ViStatus status =
        m_context.visa.viOpen(m_context.defaultRm, state.resource, VI_NO_LOCK, openTimeout, &vi);
    // Never keep a handle from a failed open: closing it could hit a session
    // that now belongs to someone else.
    state.vi = status < 0 ? VI_NULL : vi;
    if (status < 0) {
        return status;
    }
    // A warning from viOpen (for example that the device does not answer)
    // still leaves an open session, and the user expects the settings chosen
    // in the dialog to be in effect on it: they are applied as after a plain
    // success.
    return (this->*apply)();
}

ViStatus SessionLifecycle::setAttributes(std::initializer_list<AttributeStep> steps) {
    // A warning does not stop the sequence; the first error does.
    ViStatus status = VI_SUCCESS;
    for (const AttributeStep &step : steps) {
        status = m_context.visa.viSetAttribute(m_context.state.vi, step.attribute, step.value);
        if (status < 0) {
            return status;
        }
    }
    return status;
}

ViStatus SessionLifecycle::applyGenericSettings() {
    const ConnectionSettings &s = m_context.settings;
    return setAttributes({
        {VI_ATTR_TMO_VALUE, s.tmo_value},
        {VI_ATTR_TERMCHAR, s.termchar},
        {VI_ATTR_TERMCHAR_EN, s.termchar_en},
        {VI_ATTR_SEND_END_EN, s.send_end_en},
    });
}

ViStatus SessionLifecycle::apply_gpib_settings() {
    return applyGenericSettings();
}

ViStatus SessionLifecycle::apply_usb_settings() {
    return applyGenericSettings();
}

bool SessionLifecycle::sessionIsSocket() {
    // The open session says what it is: after Open Setup online, `resource`
    // names the file's instrument, which may be a socket when the session
    // is not, or the other way round.
    ViChar resourceClass[kResourceSize] = {};
    if (m_context.visa.viGetAttribute(m_context.state.vi, VI_ATTR_RSRC_CLASS, resourceClass) >= 0) {
        resourceClass[kResourceSize - 1] = '\0';
        return std::strcmp(resourceClass, "SOCKET") == 0;
    }
    return is_socket_resource(m_context.state.resource);
}

ViStatus SessionLifecycle::apply_tcpip_settings() {
    if (!sessionIsSocket())
        return applyGenericSettings();
    const ConnectionSettings &s = m_context.settings;
    return setAttributes({
        {VI_ATTR_TMO_VALUE, s.tmo_value},
        {VI_ATTR_IO_PROT, VI_PROT_4882_STRS},
        {VI_ATTR_TERMCHAR, s.termchar},
        {VI_ATTR_TERMCHAR_EN, s.termchar_en},
        {VI_ATTR_SEND_END_EN, s.send_end_en},
    });
}

ViStatus SessionLifecycle::apply_asrl_settings() {
    const ConnectionSettings &s = m_context.settings;
    const int16_t protocol = m_context.state.type == VI_INTF_ASRL ? s.io_prot : VI_PROT_NORMAL;
    return setAttributes({
        {VI_ATTR_TMO_VALUE, s.tmo_value},
        {VI_ATTR_IO_PROT, attr16(protocol)},
        {VI_ATTR_TERMCHAR, s.termchar},
        {VI_ATTR_TERMCHAR_EN, s.termchar_en},
        {VI_ATTR_SEND_END_EN, s.send_end_en},
        {VI_ATTR_SUPPRESS_END_EN, s.suppress_end_en},
        {VI_ATTR_ASRL_BAUD, s.baud},
        {VI_ATTR_ASRL_DATA_BITS, s.data_bits},
        {VI_ATTR_ASRL_PARITY, s.parity},
        {VI_ATTR_ASRL_STOP_BITS, s.stop_bits},
        {VI_ATTR_ASRL_FLOW_CNTRL, s.flow_cntrl},
        {VI_ATTR_ASRL_END_IN, s.end_in},
        {VI_ATTR_ASRL_END_OUT, s.end_out},
        {VI_ATTR_ASRL_XON_CHAR, s.xon_char},
        {VI_ATTR_ASRL_XOFF_CHAR, s.xoff_char},
        {VI_ATTR_ASRL_REPLACE_CHAR, s.replace_char},
    });
}

bool SessionLifecycle::connectable(uint16_t type) {
    return type == VI_INTF_GPIB || type == VI_INTF_ASRL || type == VI_INTF_USB ||
           type == VI_INTF_TCPIP;
}

ViStatus SessionLifecycle::open_session_for_type() {
    switch (m_context.state.type) {
        case VI_INTF_GPIB:
            return open_gpib_session();
        case VI_INTF_ASRL:
            return open_asrl_session();
        case VI_INTF_USB:
            return open_usb_session();
        case VI_INTF_TCPIP:
            return open_tcpip_session();
        default:
            return VI_SUCCESS;
    }
}

ViStatus SessionLifecycle::apply_settings_for_type() {
    switch (m_context.state.type) {
        case VI_INTF_GPIB:
            return apply_gpib_settings();
        case VI_INTF_ASRL:
            return apply_asrl_settings();
        case VI_INTF_USB:
            return apply_usb_settings();
        case VI_INTF_TCPIP:
            return apply_tcpip_settings();
        default:
            return VI_SUCCESS;
    }
}

ViStatus SessionLifecycle::parse_resource(const char *resource) {
    SessionState &state = m_context.state;
    // Parsed into buffers of our own: the caller may pass state.resource.
    ViUInt16 type = 0;
    ViUInt16 number = 0;
    ViChar resourceClass[kResourceSize] = {};
    ViChar expanded[kResourceSize] = {};
    ViChar alias[kResourceSize] = {};
    const ViStatus status = m_context.visa.viParseRsrcEx(m_context.defaultRm, resource, &type,
                                                         &number, resourceClass, expanded, alias);
    if (status < 0) {
        return status;
    }
    expanded[kResourceSize - 1] = '\0';
    alias[kResourceSize - 1] = '\0';
    state.type = type;
    copyText(state.resource, expanded);
    copyText(state.alias, alias[0] != '\0' ? alias : expanded);
    return status;
}

void SessionLifecycle::disconnect_session() {
    SessionState &state = m_context.state;
    if (m_context.settings.gtl_on_disconnect != 0 &&
        m_context.visa.viGpibControlREN(state.vi, VI_GPIB_REN_DEASSERT_GTL) >= 0) {
        // A session without a REN line (serial) refuses silently.
        m_context.log.append_log_entry(EntryKind::CTL, "Deassert REN and Go To Local.");
    }
    state.online = 0;
    m_context.visa.viClose(state.vi);
    m_context.log.append_log_entry(EntryKind::CTL, "Disconnect");
    m_context.window.update_main_window();
}

ViStatus show_visa_error(VisaLibrary &visa, UiServices &ui, ViSession session, ViStatus status) {
    ViChar description[kResourceSize] = {};
    QString text;
    if (visa.viStatusDesc(session, status, description) < 0) {
        text = QString::asprintf("Unknown VISA error 0x%08X", static_cast<unsigned>(status));
    } else {
        description[kResourceSize - 1] = '\0';
        text = QString::fromLatin1(description);
    }
    ui.messageBox(QString::fromLatin1(product::kErrorTitle), text);
    return status;
}

ViStatus SessionLifecycle::show_visa_error(ViSession session, ViStatus status) {
    return parlanto::show_visa_error(m_context.visa, m_context.ui, session, status);
}

void SessionLifecycle::reset_session_state() {
    SessionState &state = m_context.state;
    state.online = 0;
    state.vi = 0;
    state.resource[0] = '\0';
    state.alias[0] = '\0';
}

}  // namespace parlanto
