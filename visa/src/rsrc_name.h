// Resource names: parsing into fields and the canonical expanded form.
#pragma once

#include <string>
#include <string_view>

#include "visa.h"

namespace pvisa {

struct ResourceName {
    ViUInt16 intfType = 0;  // VI_INTF_GPIB, VI_INTF_ASRL, VI_INTF_TCPIP, VI_INTF_USB
    ViUInt16 board = 0;     // interface number
    std::string rsrcClass;  // "INSTR", "INTFC", "RAW", "SOCKET"
    std::string canonical;  // expanded name, e.g. "GPIB0::12::INSTR"

    int primary = -1;        // GPIB
    int secondary = -1;      // GPIB, -1 when none
    std::string devicePath;  // ASRL: the tty behind the name
    ViUInt16 vendorId = 0;   // USB
    ViUInt16 productId = 0;
    std::string serial;
    int usbInterface = -1;  // -1 when not given
    std::string host;       // TCPIP
    std::string lanDevice;
    ViUInt16 port = 0;
};

// Parses a resource name. Returns VI_SUCCESS, VI_ERROR_INV_RSRC_NAME when the
// text starts with a known interface keyword but is malformed, or
// VI_ERROR_RSRC_NFOUND when it names no interface at all (it may be an alias).
ViStatus parseResourceName(std::string_view text, ResourceName &out);

// Case-insensitive ASCII comparison, used for names and aliases.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pvisa
