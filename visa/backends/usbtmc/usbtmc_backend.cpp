/*
 * Lists USB-TMC interfaces as VISA resources and opens them as instruments. A refresh walks the
 * transports and stores a snapshot with one entry per interface whose name parses and is not taken
 * yet. Listing hands out an entry's index as its token, and open accepts the token only while that
 * entry still bears the same name. Open then configures the device, detaches a kernel driver if
 * need be and claims the interface, before wrapping the handle in an instrument that passes its
 * I/O to a TmcLink. The snapshot is shared between threads under a mutex.
 */
#include "usbtmc_backend.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "libusb_transport.h"
#include "sim_usb_device.h"
#include "tmc_link.h"

namespace pvisa::usbtmc {

namespace {

// Serves the open, configuration, detach and claim steps alike. A device that vanished midway
// therefore reads the same as one that was not found.
ViStatus openStatus(UsbResult r) {
    switch (r) {
        case UsbResult::Ok:
            return VI_SUCCESS;
        case UsbResult::Access:
            return VI_ERROR_NPERMISSION;
        case UsbResult::Busy:
            return VI_ERROR_RSRC_BUSY;
        case UsbResult::NoDevice:
        case UsbResult::NotFound:
            return VI_ERROR_RSRC_NFOUND;
        default:
            return VI_ERROR_IO;
    }
}

// Holds its own copies of the descriptors and a share of the transport, so an entry copied by open
// stays usable after a refresh replaces the list.
struct Listed {
    std::shared_ptr<UsbTransport> transport;
    DeviceInfo device;
    TmcInterface intf;
    ResourceName name;
};

class UsbTmcInstrument : public Instrument {
public:
    // Members initialise in declaration order, so m_link comes last: it dereferences m_usb and
    // reads m_listed. The handle must not be null.
    UsbTmcInstrument(std::shared_ptr<UsbTransport> transport, Listed listed,
                     std::unique_ptr<UsbHandle> usb, bool reattach)
        : m_transport(std::move(transport)),
          m_listed(std::move(listed)),
          m_usb(std::move(usb)),
          m_reattach(reattach),
          m_link(std::make_unique<TmcLink>(*m_usb, m_listed.intf)) {}

    // The interface is released before the kernel driver is attached, because a driver cannot bind
    // to an interface that is still claimed.
    ~UsbTmcInstrument() override {
        m_link.reset();  // its listener first
        m_usb->releaseInterface(m_listed.intf.number);
        // The kernel's driver gets back what it had before.
        if (m_reattach)
            m_usb->attachKernelDriver(m_listed.intf.number);
    }

    TmcLink &link() { return *m_link; }

    // REN, trigger and service requests belong to USB488 interfaces; the
    // link answers VI_ERROR_NSUP_OPER on a plain USBTMC one.
    pvisa::Capabilities capabilities() const override {
        pvisa::Capabilities c;
        c.statusByte = c.trigger = c.clear = c.ren = true;
        c.serviceRequests = true;
        return c;
    }

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                   ViUInt32 &written) override {
        // The count is copied out whatever the status, so a transfer that fails partway still
        // reports what the link counted.
        size_t done = 0;
        ViStatus st = m_link->write(buf, cnt, end, io.tmoValue, done);
        written = static_cast<ViUInt32>(done);
        return st;
    }
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        // The termination rules are rebuilt from the settings passed with each call; nothing about
        // them is kept here between reads.
        ReadRules rules;
        rules.termCharEn = io.termCharEn;
        rules.termChar = io.termChar;
        rules.suppressEnd = io.suppressEndEn;
        size_t done = 0;
        ViStatus st = m_link->read(buf, cnt, rules, io.tmoValue, done);
        got = static_cast<ViUInt32>(done);
        return st;
    }
    ViStatus readStb(ViUInt16 &stb, const IoSettings &io) override {
        return m_link->readStb(stb, io.tmoValue);
    }
    ViStatus assertTrigger(const IoSettings &io) override { return m_link->trigger(io.tmoValue); }
    ViStatus clear(const IoSettings &io) override { return m_link->clear(io.tmoValue); }
    ViStatus controlRen(ViUInt16 mode, const IoSettings &io) override {
        return m_link->controlRen(mode, io.tmoValue);
    }
    ViStatus flush(ViUInt16 mask, const IoSettings &) override {
        // A lost device fails the flush even when the mask names only write buffers.
        if (m_link->gone())
            return VI_ERROR_IO;
        // These four bits are 1, 4, 16 and 64. A mask of 3 (read and write) shares bit 1 and drops
        // input; a mask of 2 just succeeds.
        if (mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD))
            m_link->dropInput();
        return VI_SUCCESS;  // writes go out at once
    }
    // The vendor-specific messages are not spoken: such a session would
    // still exchange device-dependent ones.
    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        // Other attributes are accepted without being stored here.
        if (attr == VI_ATTR_IO_PROT && value != VI_PROT_NORMAL)
            return VI_ERROR_NSUP_ATTR_STATE;
        return VI_SUCCESS;
    }
    // An empty result means this backend has no answer of its own. Text goes to out.text, numbers
    // to out.number.
    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        const DeviceInfo &d = m_listed.device;
        switch (attr) {
            case VI_ATTR_INTF_INST_NAME: {
                // The blank goes in only between two non-empty parts: "Maker" and "M1" give "Maker
                // M1", while "M1" alone gets no leading blank.
                std::string what = d.manufacturer;
                if (!d.product.empty())
                    what += (what.empty() ? "" : " ") + d.product;
                out.text = (what.empty() ? "USB-TMC device" : what) + " (" + m_transport->kind() +
                           " " + d.location + ", interface " +
                           std::to_string(m_listed.intf.number) + ")";
                return VI_SUCCESS;
            }
            case VI_ATTR_MANF_NAME:
            case VI_ATTR_MODEL_NAME:
                out.text = attr == VI_ATTR_MANF_NAME ? d.manufacturer : d.product;
                if (out.text.empty())
                    return std::nullopt;  // the core gives the id in hex
                return VI_SUCCESS;
            case VI_ATTR_USB_SERIAL_NUM:
                // Also when the name holds a shortened one.
                out.text = serialField(d);
                return VI_SUCCESS;
            case VI_ATTR_USB_INTFC_NUM:
                out.number = m_listed.intf.number;
                return VI_SUCCESS;
            case VI_ATTR_USB_PROTOCOL:
                out.number = m_listed.intf.protocol;
                return VI_SUCCESS;
            case VI_ATTR_USB_MAX_INTR_SIZE:
                out.number = m_listed.intf.interruptIn.maxPacket;
                return VI_SUCCESS;
            case VI_ATTR_GPIB_REN_STATE:
                // Narrowing to 16 bits first turns a negative state such as VI_STATE_UNKNOWN (-1)
                // into 0xFFFF without extending its sign.
                out.number = static_cast<ViUInt16>(m_link->renState());
                return VI_SUCCESS;
            default:
                return std::nullopt;
        }
    }
    void cancel() override { m_link->cancel(); }
    void resumeAfterCancel() override { m_link->resume(); }

private:
    // Declared before m_usb and so destroyed after it: the transport outlives the handle it
    // opened.
    std::shared_ptr<UsbTransport> m_transport;
    Listed m_listed;
    std::unique_ptr<UsbHandle> m_usb;
    // True only when open detached a kernel driver from this interface.
    bool m_reattach;
    std::unique_ptr<TmcLink> m_link;
};

class UsbTmcBackend : public Backend {
public:
    explicit UsbTmcBackend(std::vector<std::shared_ptr<UsbTransport>> transports)
        : m_transports(std::move(transports)) {}

    void refresh() override {
        // Built without the lock, so slow enumeration does not hold up list or open.
        std::vector<Listed> found;
        std::set<std::string> names;
        for (const std::shared_ptr<UsbTransport> &t : m_transports) {
            if (!t || !t->wanted())
                continue;
            for (const DeviceInfo &d : t->enumerate()) {
                for (const TmcInterface &i : d.interfaces) {
                    const std::string text = resourceText(d, i.number);
                    // parseResourceName fills in the empty name. As || stops at a parse failure,
                    // only names that parse enter the set, and they are compared case-folded.
                    Listed l{t, d, i, {}};
                    // Two devices with the same serial number: the first
                    // one found keeps the name.
                    if (parseResourceName(text, l.name) != VI_SUCCESS ||
                        !names.insert(foldCase(l.name.canonical)).second)
                        continue;
                    found.push_back(std::move(l));
                }
            }
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_listed = std::move(found);
    }

    void list(std::vector<ResourceEntry> &out) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The index i becomes the token that open checks.
        for (size_t i = 0; i < m_listed.size(); ++i)
            out.push_back({m_listed[i].name, m_listed[i].device.aliases, i});
    }

    bool opensUnlisted(const ResourceName &) const override { return false; }

    ViStatus open(const ResourceName &name, size_t token, ViUInt32 openTimeout, const AttrMap &,
                  EventSink &events, std::unique_ptr<Instrument> &out) override {
        Listed l;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // A refresh may have shortened or reordered the list since the token was given out:
            // the size check catches the first, the name check the second.
            if (token >= m_listed.size() || m_listed[token].name.canonical != name.canonical)
                return VI_ERROR_RSRC_NFOUND;
            // Copied so that the USB calls below run without the lock.
            l = m_listed[token];
        }
        std::unique_ptr<UsbHandle> usb;
        if (ViStatus st = openStatus(l.transport->open(l.device, usb)); st != VI_SUCCESS)
            return st;
        const uint8_t intf = l.intf.number;
        // A configured device is left as it is: setting the configuration
        // again would take it from the drivers of its other interfaces.
        int configuration = 0;
        if (ViStatus st = openStatus(usb->getConfiguration(configuration)); st != VI_SUCCESS)
            return st;
        // Configuration 0 is USB's unconfigured state, in which no interface can be claimed.
        if (configuration == 0) {
            if (ViStatus st = openStatus(usb->setConfiguration(l.device.configuration));
                st != VI_SUCCESS)
                return st;
        }
        bool active = false;
        bool detached = false;
        // A failed query counts as no active driver; the claim below then decides.
        if (usb->kernelDriverActive(intf, active) == UsbResult::Ok && active) {
            if (ViStatus st = openStatus(usb->detachKernelDriver(intf)); st != VI_SUCCESS)
                return st;
            detached = true;
        }
        // A failed claim must give the driver back here, since no instrument exists yet to do it.
        if (ViStatus st = openStatus(usb->claimInterface(intf)); st != VI_SUCCESS) {
            if (detached)
                usb->attachKernelDriver(intf);
            return st;
        }
        // From here the instrument's destructor releases the interface and reattaches the driver,
        // so later returns need no cleanup.
        auto instrument =
            std::make_unique<UsbTmcInstrument>(l.transport, l, std::move(usb), detached);
        // The open's time-out bounds its waits: a scan that probes an
        // unresponsive device is not held up for the I/O time-out.
        if (instrument->link().start(openTimeout) != VI_SUCCESS)
            return VI_ERROR_RSRC_NFOUND;  // unplugged while opening
        // The callback holds a reference to events, so the sink must outlive the link.
        instrument->link().listen([&events] { events.raise(VI_EVENT_SERVICE_REQ); });
        out = std::move(instrument);
        return VI_SUCCESS;
    }

private:
    std::vector<std::shared_ptr<UsbTransport>> m_transports;
    // Mutable so that the const list can lock it; guards m_listed alone.
    mutable std::mutex m_mutex;
    std::vector<Listed> m_listed;
};

}  // namespace

std::string serialField(const DeviceInfo &device) {
    std::string s = device.serial.value_or("");
    // Only the ends are trimmed. " AB:12" followed by a NUL becomes "AB_12", while a NUL in the
    // middle turns into an underscore below.
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t'))
        ++start;
    s.erase(0, start);
    for (char &c : s) {
        // Unsigned, so bytes from 0x80 up compare as large instead of negative. Each byte of a
        // multi-byte character becomes its own underscore.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ':')
            c = '_';
    }
    if (s.empty())
        return "NOSERIAL-" + (device.location.empty() ? std::string("0") : device.location);
    return s;
}

std::string resourceText(const DeviceInfo &device, uint8_t interfaceNumber) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "::0x%04X::0x%04X::", device.vendorId, device.productId);
    const std::string head = "USB" + std::to_string(device.board) + ids;
    // Interface 2 of serial SN1 on board 0 gives "USB0::0x1234::0x5678::SN1::2::INSTR".
    const std::string tail =
        (interfaceNumber != 0 ? "::" + std::to_string(interfaceNumber) : std::string()) + "::INSTR";
    std::string serial = serialField(device);
    if (head.size() + serial.size() + tail.size() > kMaxNameLength) {
        // Cut to fit, the hash of the whole field keeping long serial
        // numbers that share their start apart.
        uint32_t hash = 2166136261u;  // FNV-1a
        // Unsigned arithmetic wraps at 32 bits, as the hash requires.
        for (unsigned char c : serial)
            hash = (hash ^ c) * 16777619u;
        char mark[16];
        std::snprintf(mark, sizeof mark, "~%08X", hash);
        // With a 22-character head, "::INSTR" (7) and the mark (9), 255 - 22 - 7 - 9 leaves 217
        // characters of serial. The branch is entered only above 226, so this resize shortens.
        serial.resize(kMaxNameLength - head.size() - tail.size() - std::strlen(mark));
        serial += mark;
    }
    return head + serial + tail;
}

std::unique_ptr<Backend> makeUsbTmcBackend(std::vector<std::shared_ptr<UsbTransport>> transports) {
    return std::make_unique<UsbTmcBackend>(std::move(transports));
}

std::unique_ptr<Backend> makeUsbTmcBackend() {
    // Order matters: if both buses yield the same name, the libusb device keeps it.
    return makeUsbTmcBackend({makeLibusbTransport(), simulatedBus()});
}

}  // namespace pvisa::usbtmc
