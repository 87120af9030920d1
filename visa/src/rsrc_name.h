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
    std::string host;       // TCPIP: a host name, IPv4 address or "[IPv6%zone]"
    std::string lanDevice;  // "inst0", "hislip0,4881", "gpib0,5", ...
    ViUInt16 port = 0;      // SOCKET; HiSLIP (4880 unless the device name says)
};

// Parses a resource name. Returns VI_SUCCESS, VI_ERROR_INV_RSRC_NAME when the
// text starts with a known interface keyword but is malformed, or
// VI_ERROR_RSRC_NFOUND when it names no interface at all (it may be an alias).
// Fields are separated by "::"; in ":::" the first colon ends the field
// before, so a field may end with ':' and its canonical form parses again.
ViStatus parseResourceName(std::string_view text, ResourceName &out);

// The canonical name a name also reaches, as clients such as PyVISA write
// them: "GPIB0::12::0::INSTR" reaches GPIB0::12::INSTR (secondary address 0)
// and "USB0::v::p::SN::0::INSTR" reaches USB0::v::p::SN::INSTR (interface 0).
// Empty when there is none.
std::string equivalentName(const ResourceName &name);
// A USB name without its interface number (a name without one reaches the
// resource with any); empty for other names.
std::string interfaceFreeName(const ResourceName &name);

// Case-insensitive ASCII comparison, used for names and aliases.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// The ASCII lower-case form: the key names and aliases are looked up by.
std::string foldCase(std::string_view s);

}  // namespace pvisa
