/*
 * Serves TCPIP INSTR and SOCKET names by passing each to one of three protocols, and keeps the
 * result of the latest discovery. refresh() replaces that result and list() appends a copy of it
 * to the caller's entries, both under one mutex. probe() and open() never look at it: they refuse
 * names that are not LAN ones, pick the protocol from the name alone and call its function, so
 * neither needs refresh() first.
 */
#include "lan_backend.h"

#include <mutex>

#include "lan_instruments.h"

namespace pvisa::lan {

// The resource class decides first, so a SOCKET name never reaches the device name test. Only the
// prefix counts: "hislip0" is HiSLIP, while "inst0", "gpib0,5" and an empty device name are all
// VXI-11.
Protocol protocolOf(const ResourceName &name) {
    if (name.rsrcClass == "SOCKET")
        return Protocol::Socket;
    if (name.lanDevice.compare(0, 6, "hislip") == 0)
        return Protocol::Hislip;
    return Protocol::Vxi11;
}

namespace {

bool isLanName(const ResourceName &name) {
    return name.intfType == VI_INTF_TCPIP &&
           (name.rsrcClass == "INSTR" || name.rsrcClass == "SOCKET");
}

class LanBackend : public Backend {
public:
    void refresh() override {
        std::vector<ResourceEntry> found;
        discoverInstruments(found);
        for (size_t i = 0; i < found.size(); ++i)
            found[i].token = i;
        // Locked only after discovery has finished, as that can wait on the network and list()
        // would be held up meanwhile.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_discovered = std::move(found);
    }

    void list(std::vector<ResourceEntry> &out) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        out.insert(out.end(), m_discovered.begin(), m_discovered.end());
    }

    // Any well-formed LAN name opens, configured or not.
    bool opensUnlisted(const ResourceName &name) const override { return isLanName(name); }

    // A LAN instrument the alias file names is listed whether or not it
    // answers, as vendor runtimes list their configured instruments.
    bool listsNamed(const ResourceName &name) const override { return isLanName(name); }

    bool probe(const ResourceName &name, ViUInt32 timeoutMs) override {
        if (!isLanName(name))
            return false;
        switch (protocolOf(name)) {
            case Protocol::Socket:
                return probeSocket(name, timeoutMs);
            case Protocol::Hislip:
                return probeHislip(name, timeoutMs);
            case Protocol::Vxi11:
                return probeVxi11(name, timeoutMs);
        }
        return false;
    }

    ViStatus open(const ResourceName &name, size_t, ViUInt32 openTimeout, const AttrMap &initial,
                  EventSink &events, std::unique_ptr<Instrument> &out) override {
        if (!isLanName(name))
            return VI_ERROR_RSRC_NFOUND;
        switch (protocolOf(name)) {
            case Protocol::Socket:
                return openSocketInstrument(name, openTimeout, initial, events, out);
            case Protocol::Hislip:
                return openHislipInstrument(name, openTimeout, initial, events, out);
            case Protocol::Vxi11:
                return openVxi11Instrument(name, openTimeout, initial, events, out);
        }
        return VI_ERROR_RSRC_NFOUND;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ResourceEntry> m_discovered;
};

}  // namespace

std::unique_ptr<Backend> makeLanBackend() {
    return std::make_unique<LanBackend>();
}

}  // namespace pvisa::lan
