// How a feature that changed the online state has the main window show it:
// title, menu dimming and command controls. The main window (app/) implements it.
#pragma once

namespace parlanto {

class WindowRefresh {
public:
    virtual ~WindowRefresh() = default;
    // Refreshes the window from the session state. Returns 0.
    virtual int update_main_window() = 0;
};

}  // namespace parlanto
