// What the LAN instruments share: reading the initial attributes, the time
// a call may wait, the interface's description.
#pragma once

#include <string>

#include "backend.h"
#include "net.h"

namespace pvisa::lan {

inline ViAttrState initialValue(const AttrMap &initial, ViAttr attr, ViAttrState fallback) {
    auto it = initial.find(attr);
    return it == initial.end() ? fallback : it->second;
}

// The deadline of one operation. VI_TMO_INFINITE waits until cancelled.
inline Deadline ioDeadline(const IoSettings &io) {
    return deadlineIn(io.tmoValue);
}

// "LAN instrument 192.0.2.7 (HiSLIP)": VI_ATTR_INTF_INST_NAME.
inline std::string interfaceName(const ResourceName &name, const char *protocol) {
    return "LAN instrument " + name.host + " (" + protocol + ")";
}

}  // namespace pvisa::lan
