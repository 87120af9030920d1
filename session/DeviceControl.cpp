#include "DeviceControl.h"

namespace parlanto {

DeviceControl::DeviceControl(SessionContext context) : m_context(std::move(context)) {}

void DeviceControl::cb_menu_4882(Control4882Item) {
    // Not part of the program yet.
}

void DeviceControl::cb_menu_RENCtrl(RenItem) {
    // Not part of the program yet.
}

}  // namespace parlanto
