// Instruments announced by mDNS/DNS-SD, browsed through the avahi daemon on a
// thread of its own, so that the browse runs while the portmapper broadcast
// waits for its answers.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "avahi_api.h"
#include "net.h"

namespace pvisa::lan {

// The canonical resource name of a service of `type` resolved to `host` (an
// address as a resource name writes it) and `port`: _vxi-11._tcp
// TCPIP0::host::inst0::INSTR, _hislip._tcp TCPIP0::host::hislip0[,port]::INSTR
// (the port only when not 4880), _scpi-raw._tcp TCPIP0::host::port::SOCKET.
// Empty for any other type or what gives no valid name.
std::string serviceResourceName(std::string_view type, const std::string &host, uint16_t port);

// A resolved address as the host of a resource name: 192.0.2.7, [2001:db8::7],
// a link-local IPv6 address with the zone of the interface it was found on
// ([fe80::1%eth0]). Empty for an address of no known protocol.
std::string serviceHost(const avahi::Address &address, int interface);

class MdnsBrowse {
public:
    // Starts browsing the three service types until `deadline`. Without the
    // avahi client library, or without a daemon, it finds nothing.
    explicit MdnsBrowse(Deadline deadline);
    ~MdnsBrowse();
    MdnsBrowse(const MdnsBrowse &) = delete;
    MdnsBrowse &operator=(const MdnsBrowse &) = delete;

    // Waits for the deadline and adds the names found by then to `names`.
    void collect(std::set<std::string> &names);

    struct Shared;

private:
    void finish();

    Deadline m_deadline;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace pvisa::lan
