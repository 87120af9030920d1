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

    void cb_menu_4882(Control4882Item item);
    void cb_menu_RENCtrl(RenItem item);

private:
    SessionContext m_context;
};

}  // namespace parlanto
