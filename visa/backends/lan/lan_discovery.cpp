// Discovery of LAN instruments, only when PARLANTO_VISA_LAN_DISCOVERY=on: it
// sends traffic to the user's networks, so it never runs by default. A
// portmapper GETPORT for the VXI-11 core channel goes as a UDP broadcast on
// each IPv4 interface that has one; every host that answers with a port has
// a VXI-11 server and is listed as TCPIP0::<address>::inst0::INSTR. Meanwhile
// the avahi daemon, when one runs, is asked for the instruments announced by
// mDNS/DNS-SD; both end at the same deadline.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lan_instruments.h"
#include "mdns_discovery.h"
#include "rpc_client.h"
#include "vxi11.h"

namespace pvisa::lan {

namespace {

// How long answers are waited for at each viOpenDefaultRM.
constexpr int kAnswerMs = 500;

bool switchedOn() {
    const char *v = std::getenv("PARLANTO_VISA_LAN_DISCOVERY");
    return v && std::strcmp(v, "on") == 0;
}

// One UDP socket per interface, bound to its address so that the broadcast
// leaves through it, with the GETPORT call sent.
std::vector<int> broadcastGetPort(uint32_t xid) {
    std::vector<int> sockets;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return sockets;
    // A GETPORT call over UDP: the message without record marking.
    const std::vector<uint8_t> record =
        rpc::pmap::getPortCall(xid, vxi11::kCoreProgram, vxi11::kVersion);
    const uint8_t *call = record.data() + 4;
    const size_t callSize = record.size() - 4;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr)
            continue;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        const int one = 1;
        sockaddr_in local = *reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        local.sin_port = 0;
        sockaddr_in to = *reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr);
        to.sin_port = htons(rpc::pmap::kPort);
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            sendto(fd, call, callSize, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            close(fd);
            continue;
        }
        sockets.push_back(fd);
    }
    freeifaddrs(list);
    return sockets;
}

}  // namespace

void discoverInstruments(std::vector<ResourceEntry> &out) {
    if (!switchedOn())
        return;
    const Deadline deadline = deadlineIn(kAnswerMs);
    MdnsBrowse mdns(deadline);
    const uint32_t xid = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
    std::vector<int> sockets = broadcastGetPort(xid);
    // Canonical names: an instrument found several ways is listed once.
    std::set<std::string> names;
    std::vector<pollfd> fds;
    for (int fd : sockets)
        fds.push_back({fd, POLLIN, 0});
    while (!fds.empty()) {
        const int n = poll(fds.data(), fds.size(), pollTimeout(deadline));
        if (n <= 0)
            break;
        for (pollfd &p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            uint8_t reply[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t got = recvfrom(p.fd, reply, sizeof reply, 0,
                                         reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (got <= 0 || from.sin_family != AF_INET)
                continue;
            const rpc::ReplyVerdict v = rpc::judgeReply(reply, size_t(got), xid);
            if (v.kind != rpc::ReplyVerdict::Kind::Results)
                continue;
            rpc::XdrReader r(reply + v.offset, size_t(got) - v.offset);
            uint16_t port = 0;
            if (!rpc::pmap::decodePort(r, port) || port == 0)
                continue;  // a portmapper without a VXI-11 server
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            names.insert(serviceResourceName("_vxi-11._tcp", text, 0));
        }
    }
    for (int fd : sockets)
        close(fd);
    mdns.collect(names);
    for (const std::string &name : names) {
        ResourceEntry e;
        if (!name.empty() && parseResourceName(name, e.name) == VI_SUCCESS)
            out.push_back(std::move(e));
    }
}

}  // namespace pvisa::lan
