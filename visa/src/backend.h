// The private interface between the runtime core and its backends (the
// simulated instruments now; serial and USB-TMC later). The core owns handles,
// names, attributes, locks and the 488.2-over-serial strings; a backend only
// moves bytes and keeps the state of its devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rsrc_name.h"
#include "visa.h"

namespace pvisa {

// A wait that nothing in this process can end (VI_TMO_INFINITE included) is
// cut after this long, so a simulation never hangs its client.
constexpr ViUInt32 kWaitCapMs = 60000;

// `timeout` (ms) as a wait of at most kWaitCapMs.
inline ViUInt32 cappedWait(ViUInt32 timeout) {
    return timeout < kWaitCapMs ? timeout : kWaitCapMs;
}

// The session attributes that shape a transfer, copied for each call.
struct IoSettings {
    ViUInt32 tmoValue = 2000;
    ViUInt8 termChar = '\n';
    bool termCharEn = false;
    bool sendEndEn = true;
    bool suppressEndEn = false;
    ViUInt16 intfType = 0;
    ViUInt16 asrlEndIn = VI_ASRL_END_TERMCHAR;
    ViUInt16 asrlEndOut = VI_ASRL_END_NONE;
};

// A resource a backend lists, its name parsed once when the backend loads.
struct ResourceEntry {
    ResourceName name;
    std::vector<std::string> aliases;
    size_t token = 0;  // the backend's own reference, handed back to open()
};

// One open session's link to a device.
class Instrument {
public:
    virtual ~Instrument() = default;

    // Sends cnt bytes; `end` marks the last byte with END.
    virtual ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                           ViUInt32 &written) = 0;
    // Reads as VISA does: up to cnt bytes, ending at END, the termination
    // character, the count or the time-out; `got` is valid on failure too.
    virtual ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) = 0;
    // 488.2 over the bus (GPIB, USB); the core handles serial itself.
    virtual ViStatus readStb(ViUInt16 &stb, const IoSettings &io) = 0;
    virtual ViStatus assertTrigger(const IoSettings &io) = 0;
    // Device clear: pending input and output are dropped.
    virtual ViStatus clear(const IoSettings &io) = 0;
    virtual ViStatus controlRen(ViUInt16 mode) = 0;
    virtual ViInt16 renState() const = 0;
    virtual ViStatus flush(ViUInt16 mask) = 0;
    // Bytes received from the device and not yet read.
    virtual ViUInt32 bytesAvailable() const = 0;
    // Backend-specific acceptance of an attribute value (supported baud rates).
    virtual bool acceptsAttribute(ViAttr attr, ViAttrState value) const = 0;
    // A lock held outside this process (VI_NO_LOCK when none).
    virtual ViAccessMode externalLock() const = 0;
    // Interface description; nullopt when it cannot be read.
    virtual std::optional<std::string> interfaceName() const = 0;
    virtual std::string manufacturerName() const = 0;
    virtual std::string modelName() const = 0;
};

// What a backend may say about the runtime as a whole (the simulator lets a
// definition file play another VISA implementation). Unset means the
// runtime's own behaviour.
struct RuntimeOverrides {
    std::optional<ViStatus> rmOpenStatus;  // viOpenDefaultRM returns this
    std::optional<ViVersion> implVersion;  // VI_ATTR_RSRC_IMPL_VERSION
    bool implVersionUnreadable = false;    // VI_ATTR_RSRC_IMPL_VERSION cannot be read
};

class Backend {
public:
    virtual ~Backend() = default;
    // Called at every viOpenDefaultRM so the backend can pick up new devices.
    virtual void refresh() = 0;
    // The resources to list. The core indexes them: names, aliases and the
    // name equivalences are looked up there, for every backend alike.
    virtual void list(std::vector<ResourceEntry> &out) const = 0;
    // Whether the backend opens a name it does not list (a tty by path).
    virtual bool opensUnlisted(const ResourceName &name) const = 0;
    // Opens a session. `token` is the listed entry's (SIZE_MAX for an
    // unlisted name). The open time-out in ms bounds any wait for a busy device.
    virtual ViStatus open(const ResourceName &name, size_t token, ViUInt32 openTimeout,
                          std::unique_ptr<Instrument> &out) = 0;
    // Asked after refresh(), at every viOpenDefaultRM.
    virtual RuntimeOverrides runtimeOverrides() const { return {}; }
};

// Backends compiled into the library, in lookup order.
std::vector<std::unique_ptr<Backend>> makeBackends();

}  // namespace pvisa
