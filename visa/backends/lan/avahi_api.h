// The few types and functions of the avahi client library (libavahi-client.so.3
// and the libavahi-common.so.3 it brings along) that browsing for instruments
// needs, declared from avahi's public API documentation. The library is loaded
// with dlopen, so the runtime neither links against it nor needs it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvisa::lan::avahi {

extern "C" {

struct Poll;  // AvahiPoll: the event loop abstraction a client runs on
struct SimplePoll;
struct Client;
struct ServiceBrowser;
struct ServiceResolver;
struct StringList;

using IfIndex = int;
using Protocol = int;
using LookupFlags = int;
using LookupResultFlags = int;

constexpr IfIndex kIfUnspec = -1;
constexpr Protocol kProtoInet = 0;
constexpr Protocol kProtoInet6 = 1;
constexpr Protocol kProtoUnspec = -1;

// AvahiClientState: only the failure matters here.
constexpr int kClientFailure = 100;

// AvahiBrowserEvent
constexpr int kBrowserNew = 0;
// AvahiResolverEvent
constexpr int kResolverFound = 0;

// AvahiAddress: the protocol, then the address in network byte order.
struct Address {
    Protocol proto;
    union {
        uint8_t ipv6[16];
        uint32_t ipv4;
    } data;
};

using ClientCallback = void (*)(Client *, int state, void *userdata);
using ServiceBrowserCallback = void (*)(ServiceBrowser *, IfIndex, Protocol, int event,
                                        const char *name, const char *type, const char *domain,
                                        LookupResultFlags, void *userdata);
using ServiceResolverCallback = void (*)(ServiceResolver *, IfIndex, Protocol, int event,
                                         const char *name, const char *type, const char *domain,
                                         const char *hostName, const Address *address,
                                         uint16_t port, StringList *txt, LookupResultFlags,
                                         void *userdata);

}  // extern "C"

// The functions, looked up by name; every one or none is used.
struct Api {
    SimplePoll *(*simple_poll_new)() = nullptr;
    void (*simple_poll_free)(SimplePoll *) = nullptr;
    const Poll *(*simple_poll_get)(SimplePoll *) = nullptr;
    int (*simple_poll_iterate)(SimplePoll *, int sleepMs) = nullptr;
    Client *(*client_new)(const Poll *, int flags, ClientCallback, void *userdata,
                          int *error) = nullptr;
    void (*client_free)(Client *) = nullptr;
    ServiceBrowser *(*service_browser_new)(Client *, IfIndex, Protocol, const char *type,
                                           const char *domain, LookupFlags, ServiceBrowserCallback,
                                           void *userdata) = nullptr;
    int (*service_browser_free)(ServiceBrowser *) = nullptr;
    ServiceResolver *(*service_resolver_new)(Client *, IfIndex, Protocol, const char *name,
                                             const char *type, const char *domain,
                                             Protocol addressProtocol, LookupFlags,
                                             ServiceResolverCallback, void *userdata) = nullptr;
    int (*service_resolver_free)(ServiceResolver *) = nullptr;
};

// The library's functions, loaded once per process and kept loaded (libdbus
// under it does not take being unloaded well); nullptr when the library or
// one of its functions is missing. PARLANTO_VISA_LIBAVAHI names another file
// than libavahi-client.so.3, an empty value none.
const Api *api();

}  // namespace pvisa::lan::avahi
