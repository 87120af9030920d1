// The private interface between the runtime core and its backends (simulated
// instruments, serial ports, USB-TMC). The core owns handles, names, stored
// attributes, locks between sessions, events and the 488.2-over-serial
// strings; a backend moves bytes, applies settings to its device and reports
// what only the device knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
    ViUInt16 ioProt = VI_PROT_NORMAL;
    ViUInt16 asrlEndIn = VI_ASRL_END_TERMCHAR;
    ViUInt16 asrlEndOut = VI_ASRL_END_NONE;
};

// A resource a backend lists, its name parsed once when the backend loads.
struct ResourceEntry {
    ResourceName name;
    std::vector<std::string> aliases;
    size_t token = 0;  // the backend's own reference, handed back to open()
};

// An attribute value as a backend reports it: `text` for string attributes.
struct AttrValue {
    ViAttrState number = 0;
    std::string text;
};

// The stored attributes of a session, as the core keeps them.
using AttrMap = std::map<ViAttr, ViAttrState>;

// Where a backend delivers the events of one open session (service requests).
// May be called from any thread while the session is open.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void raise(ViEventType type) = 0;
};

// What one open instrument can do. The core reads this instead of guessing
// from the interface type, so a backend for a new kind of link needs no
// change in the core.
struct Capabilities {
    // The 488.2 operations as messages of the link itself (GPIB, USB488,
    // VXI-11, HiSLIP): readStb(), assertTrigger(), clear().
    bool statusByte = false;
    bool trigger = false;
    bool clear = false;
    bool ren = false;  // controlRen()
    // A link without them (a serial line, a raw socket) carries them as
    // "*STB?", "*TRG" and "*CLS" when VI_ATTR_IO_PROT is VI_PROT_4882_STRS;
    // clear() then only drops what is buffered.
    bool strings4882 = false;
    // How END travels: with the data (EOI, EOM bits, END flags), as the
    // serial END modes say (VI_ATTR_ASRL_END_IN/OUT), or not at all (a raw
    // socket: a read ends on the termination character, the count or the
    // time-out).
    enum class End { WithData, SerialModes, None };
    End end = End::WithData;
    bool serviceRequests = false;  // raises VI_EVENT_SERVICE_REQ
};

// One open session's link to a device. The core calls I/O members one at a
// time; setAttribute and getAttribute may run while I/O is pending in another
// thread, and cancel() comes from any thread.
class Instrument {
public:
    virtual ~Instrument() = default;

    // Fixed for the life of the instrument.
    virtual Capabilities capabilities() const = 0;

    // Sends cnt bytes; `end` marks the last byte with END.
    virtual ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                           ViUInt32 &written) = 0;
    // Reads as VISA does: up to cnt bytes, ending at END, the termination
    // character, the count or the time-out; `got` is valid on failure too.
    virtual ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) = 0;
    // The 488.2 operations of the link, called only when capabilities()
    // offers them; the core sends the strings itself.
    virtual ViStatus readStb(ViUInt16 &, const IoSettings &) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus assertTrigger(const IoSettings &) { return VI_ERROR_NSUP_OPER; }
    // Device clear: pending input and output are dropped. Also called
    // without Capabilities::clear, where it only drops what is buffered.
    virtual ViStatus clear(const IoSettings &io) = 0;
    virtual ViStatus controlRen(ViUInt16, const IoSettings &) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus flush(ViUInt16 mask, const IoSettings &io) = 0;

    // Called with a new value before the core stores it; a failure is the
    // caller's status and the value is not stored. The core has checked the
    // attribute's scope, width and range.
    virtual ViStatus setAttribute(ViAttr, ViAttrState) { return VI_SUCCESS; }
    // A live value (modem lines, bytes waiting, names): VI_SUCCESS with `out`
    // filled, or an error status for the caller; nullopt leaves the answer to
    // the core.
    virtual std::optional<ViStatus> getAttribute(ViAttr, AttrValue &) { return std::nullopt; }

    // Makes a pending read or write end soon with VI_ERROR_ABORT, and every
    // later one until resumeAfterCancel(). Any thread.
    virtual void cancel() {}
    virtual void resumeAfterCancel() {}

    // The lock as other programs see it: taken when a session of this process
    // locks the resource, released when the last lock goes. VI_SUCCESS,
    // VI_ERROR_TMO or VI_ERROR_RSRC_LOCKED.
    // `key` is the shared lock's access key (empty for an exclusive lock),
    // for links that lock at the device (VXI-11, HiSLIP lock strings).
    virtual ViStatus lock(ViAccessMode, ViUInt32, const std::string &) { return VI_SUCCESS; }
    virtual void unlock() {}
    // A lock held outside this process (VI_NO_LOCK when none).
    virtual ViAccessMode externalLock() const { return VI_NO_LOCK; }

    // viStatusDesc for this session: a text only the link can give (why a
    // raw socket's reads time out); nullopt leaves it to the core.
    virtual std::optional<std::string> describe(ViStatus) const { return std::nullopt; }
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
    // Whether the backend opens a name it does not list (a tty by path, a
    // LAN instrument by address).
    virtual bool opensUnlisted(const ResourceName &name) const = 0;
    // Whether the device a name opensUnlisted() answers within `timeoutMs`:
    // a search expression that is one such name lists it when it does (a
    // LAN instrument typed by its address).
    virtual bool probe(const ResourceName &, ViUInt32) { return false; }
    // Whether a name the alias file gives is to be listed although list()
    // did not give it (a tty under a udev name, a configured LAN
    // instrument). Such entries carry the token SIZE_MAX.
    virtual bool listsNamed(const ResourceName &) const { return false; }
    // Opens a session, with the session's initial attributes in effect from
    // the start. `token` is the listed entry's (SIZE_MAX for an unlisted
    // name). The open time-out in ms bounds any wait for a busy device.
    // `events` outlives the instrument.
    virtual ViStatus open(const ResourceName &name, size_t token, ViUInt32 openTimeout,
                          const AttrMap &initial, EventSink &events,
                          std::unique_ptr<Instrument> &out) = 0;
    // Asked after refresh(), at every viOpenDefaultRM.
    virtual RuntimeOverrides runtimeOverrides() const { return {}; }
};

// Backends compiled into the library, in lookup order (generated from the
// build options: backends.cpp.in).
std::vector<std::unique_ptr<Backend>> makeBackends();

}  // namespace pvisa
