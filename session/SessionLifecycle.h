// Opening, re-configuring and closing the one instrument session, the VISA
// error box, and the Instrument menu. Knows nothing of the window, the
// transcript or the dialogs: it reaches them through the interfaces of its
// context.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "ConnectionSettings.h"
#include "LogSink.h"
#include "UiServices.h"
#include "VisaLibrary.h"
#include "WindowRefresh.h"

namespace parlanto {

// The two dialogs of connecting. They live in setup/ and discovery/, which
// build on this folder, so the session reaches them through this interface.
class ConnectDialogs {
public:
    virtual ~ConnectDialogs() = default;
    // Opens the configuration dialog for an interface type; the completion
    // gets 1 (OK) or 0 (Cancel). Returns the dialog's fill status, 0 and no
    // completion for types without a dialog.
    virtual int show_config_dialog(uint16_t type, std::function<int(int completed)> completion) = 0;
    // Opens the Find Instrument dialog.
    virtual void show_find_instr_popup() = 0;
};

// What the session lifecycle works on and whom it tells.
struct SessionContext {
    VisaLibrary &visa;
    // The default resource manager session; read at each use, so it may be
    // opened after the context is made.
    const ViSession &defaultRm;
    SessionState &state;
    ConnectionSettings &settings;
    UiServices &ui;
    // The transcript, for the CTL entries.
    LogSink &log;
    // Title, menus and command controls after each change of the online state.
    WindowRefresh &window;
    ConnectDialogs &dialogs;
};

// Error box "Instrument Parlanto - Error" with the VISA description of
// `status` asked of `session` ("Unknown VISA error 0x..." when there is none).
// Returns `status`.
ViStatus show_visa_error(VisaLibrary &visa, UiServices &ui, ViSession session, ViStatus status);

// The items of the Instrument menu.
enum class InstrumentItem { Connect, Disconnect, Setup };

class SessionLifecycle {
public:
    explicit SessionLifecycle(SessionContext context);

    // Instrument menu: Connect opens the Find Instrument dialog, Disconnect
    // closes the session, Setup re-opens the configuration dialog with
    // reapply_session_settings as completion.
    void cb_menu_instr(InstrumentItem item);

    // Parses `resource` into SessionState (type, full name, alias) and opens
    // the configuration dialog with connect_session as completion. An empty
    // text does nothing. Returns the parse status (after the error box) or
    // the dialog's status.
    int connect_to_resource(const char *resource);
    // Completion of the connect dialog: go_online, with the error box on
    // failure: a session that was opened describes the status (before it is
    // closed); when viOpen itself failed the default resource manager
    // describes it. Returns the VISA status (0 when cancelled or for another
    // interface type).
    int connect_session(int completed);
    // Opens the session for `type` (open_session_for_type) and goes online:
    // `online` set, the window refreshed, then the "Connect" entry. On
    // failure `onFailure` (when given) runs while a session that was opened
    // is still open, then that session is closed and the program stays
    // offline. A type that cannot be connected changes nothing. Returns the
    // VISA status (0 for such a type).
    ViStatus go_online(const std::function<void(ViStatus status)> &onFailure = {});
    // Completion of the Setup dialog: applies ConnectionSettings to the open
    // session; a rejected attribute is not reported.
    int reapply_session_settings(int completed);

    // viOpen of `resource` on the default resource manager, VI_NO_LOCK, with
    // an open time-out of twice tmo_value (VI_TMO_INFINITE when that does
    // not fit 32 bits), into `vi`; then the settings of the interface type,
    // and for serial DTR last. Return the VISA status.
    //
    // A warning from viOpen (for example that the device does not answer)
    // still leaves an open session: the settings are applied to it as after
    // VI_SUCCESS, so the values the user confirmed are in effect on every
    // session the program holds, and the status of the settings is returned.
    // A failed viOpen sets `vi` to VI_NULL, sets no attribute and returns its
    // status; the handle it may have written is never kept, as closing it
    // could hit a session that belongs to someone else.
    ViStatus open_gpib_session();
    ViStatus open_asrl_session();
    ViStatus open_usb_session();
    // LAN instruments (VXI-11, HiSLIP) and raw sockets.
    ViStatus open_tcpip_session();

    // Set the attributes of one interface type on `vi`, in a fixed order,
    // stopping at the first rejected one. Return the VISA status.
    ViStatus apply_gpib_settings();
    ViStatus apply_asrl_settings();
    ViStatus apply_usb_settings();
    // Those of GPIB and USB; a raw socket also gets VI_ATTR_IO_PROT set to
    // 488.2 strings (second), so that trigger, status byte and clear reach
    // an instrument that speaks SCPI on a plain port.
    ViStatus apply_tcpip_settings();

    // True for the interface types that can be connected: GPIB, serial, USB
    // and LAN.
    static bool connectable(uint16_t type);
    // The open_*_session or apply_*_settings of the interface type in
    // SessionState; VI_SUCCESS without a call for a type that cannot be connected.
    ViStatus open_session_for_type();
    ViStatus apply_settings_for_type();

    // viParseRsrcEx of `resource` on the default resource manager into
    // SessionState: the interface type, the full resource name, and the alias
    // (the full name when there is none). Returns the VISA status; on
    // failure nothing changes.
    ViStatus parse_resource(const char *resource);

    // Go To Local (when configured and the session accepts it, with its
    // entry), offline, close, the "Disconnect" entry, then the window
    // refresh. `vi` keeps the closed handle.
    void disconnect_session();

    // Error box "Instrument Parlanto - Error" with the VISA description of
    // `status` asked of `session`. Returns `status`.
    ViStatus show_visa_error(ViSession session, ViStatus status);

    // Offline, no session handle, empty resource and alias.
    void reset_session_state();

private:
    struct AttributeStep {
        ViAttr attribute;
        ViAttrState value;
    };
    ViStatus setAttributes(std::initializer_list<AttributeStep> steps);
    ViStatus openSession(ViStatus (SessionLifecycle::*apply)());
    ViStatus applyGenericSettings();
    // Whether the open session is a raw socket (VI_ATTR_RSRC_CLASS; by its
    // name when the library cannot say).
    bool sessionIsSocket();

    SessionContext m_context;
};

}  // namespace parlanto
