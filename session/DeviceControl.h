// The Tools menu: the IEEE 488.2 device operations (trigger, status byte,
// device clear) and remote-enable control on the open session, each reported
// into the transcript and, on failure, in an error box.
#pragma once

#include "SessionLifecycle.h"

namespace parlanto {

// The items of the "488.2 Control" submenu.
enum class Control4882Item { Trigger, ReadStb, Clear };
// The items of the "REN Control" submenu.
enum class RenItem { Assert, AssertLlo, Deassert, DeassertGtl };

class DeviceControl {
public:
    explicit DeviceControl(SessionContext context);

    // Assert Trigger, Poll Status Byte ("STB value: HEX:51 BIN:0101 0001") or
    // Clear Device on the open session: a CTL entry, or on failure an ERR
    // entry and then the error box. The session stays open either way.
    void cb_menu_4882(Control4882Item item);
    // Sets one of the four REN modes: its text as a CTL entry, or on failure
    // as an ERR entry and then the error box.
    void cb_menu_RENCtrl(RenItem item);

private:
    void report(ViStatus status, const char *text);

    SessionContext m_context;
};

}  // namespace parlanto
