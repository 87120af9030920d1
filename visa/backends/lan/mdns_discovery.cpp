/*
 * Finds instruments announced by mDNS through the avahi client library, loaded at run time so that
 * its absence only means no results. MdnsBrowse starts a thread that runs browse(): each service
 * reported to onBrowsed gets a resolver, and onResolved turns its address and port into a resource
 * name stored in Shared. collect() waits for the browse to finish or the deadline, copies the
 * names and ends the thread through finish(). Shared is the only state both threads touch, under
 * its mutex, and it outlives whichever side goes first.
 */
#include "mdns_discovery.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

#include "avahi_api.h"
#include "rsrc_name.h"

namespace pvisa::lan {

namespace avahi {

namespace {

// All or nothing: one missing symbol gives null and closes the library, so callers never have to
// test single functions.
const Api *load(const std::string &path) {
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto *api = new Api;
    bool all = true;
    auto get = [&](auto &fn, const char *name) {
        // `fn` is a reference to a member of Api, so decltype yields a reference type; it is
        // stripped to get the function pointer type for the cast.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        all = all && fn;
    };
    // The simple poll and the address type come from libavahi-common, which
    // the client library depends on, so dlsym on its handle finds them.
    get(api->simple_poll_new, "avahi_simple_poll_new");
    get(api->simple_poll_free, "avahi_simple_poll_free");
    get(api->simple_poll_get, "avahi_simple_poll_get");
    get(api->simple_poll_iterate, "avahi_simple_poll_iterate");
    get(api->client_new, "avahi_client_new");
    get(api->client_free, "avahi_client_free");
    get(api->service_browser_new, "avahi_service_browser_new");
    get(api->service_browser_free, "avahi_service_browser_free");
    get(api->service_resolver_new, "avahi_service_resolver_new");
    get(api->service_resolver_free, "avahi_service_resolver_free");
    if (all)
        return api;
    delete api;
    ::dlclose(handle);
    return nullptr;
}

}  // namespace

const Api *api() {
    // Each library stays loaded for the life of the process: a browse left
    // behind on its thread may still be in one of its calls.
    static std::mutex mutex;
    // Allocated and never freed, so no destructor takes the map away at process exit. A failed
    // load is kept as null under its path and not tried again; a changed variable means another
    // path and a fresh load.
    static auto *loaded = new std::map<std::string, const Api *>;
    const char *chosen = std::getenv("PARLANTO_VISA_LIBAVAHI");
    const std::string path = chosen ? chosen : "libavahi-client.so.3";
    // Setting the variable to an empty string switches the mDNS browse off.
    if (path.empty())
        return nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = loaded->find(path);
    if (it == loaded->end())
        it = loaded->emplace(path, load(path)).first;
    return it->second;
}

}  // namespace avahi

// The port of a _vxi-11._tcp service is ignored, since its name has no place for one. For HiSLIP,
// port 4880 gives "hislip0" and port 5000 gives "hislip0,5000".
std::string serviceResourceName(std::string_view type, const std::string &host, uint16_t port) {
    std::string text;
    if (type == "_vxi-11._tcp")
        text = "TCPIP0::" + host + "::inst0::INSTR";
    else if (type == "_hislip._tcp")
        text = "TCPIP0::" + host + "::hislip0" + (port == 4880 ? "" : "," + std::to_string(port)) +
               "::INSTR";
    else if (type == "_scpi-raw._tcp" && port != 0)
        text = "TCPIP0::" + host + "::" + std::to_string(port) + "::SOCKET";
    else
        return {};
    // Parsing rejects hosts that make no valid name and yields the canonical spelling, by which a
    // set of names drops duplicates from the broadcast and mDNS.
    ResourceName name;
    if (parseResourceName(text, name) != VI_SUCCESS)
        return {};
    return name.canonical;
}

std::string serviceHost(const avahi::Address &a, int interface) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.proto == avahi::kProtoInet) {
        inet_ntop(AF_INET, &a.data.ipv4, text, sizeof text);
        return text;
    }
    if (a.proto != avahi::kProtoInet6 || !inet_ntop(AF_INET6, a.data.ipv6, text, sizeof text))
        return {};
    std::string host = std::string("[") + text;
    char zone[IF_NAMESIZE] = {};
    // Link-local is fe80::/10: first byte 0xfe, top two bits of the second 10. So febf:: matches
    // (0xbf & 0xc0 is 0x80) and fec0:: does not. Such an address is ambiguous without its
    // interface; if the index has no name, the zone is left out.
    if (a.data.ipv6[0] == 0xfe && (a.data.ipv6[1] & 0xc0) == 0x80 && interface > 0 &&
        if_indextoname(static_cast<unsigned>(interface), zone))
        host += std::string("%") + zone;
    return host + "]";
}

struct MdnsBrowse::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> names;
    bool finished = false;
};

namespace {

constexpr const char *kServiceTypes[] = {"_vxi-11._tcp", "_hislip._tcp", "_scpi-raw._tcp"};

// After the deadline the browse gets this long to close its connection to the
// daemon; a daemon that hangs is left to the browse's thread.
constexpr auto kCloseTime = std::chrono::milliseconds(200);

// What the browse's thread keeps; the callbacks run on that thread only.
struct Browse {
    const avahi::Api *api = nullptr;
    std::shared_ptr<MdnsBrowse::Shared> shared;
    avahi::Client *client = nullptr;
    // Resolvers still waiting for an answer; browse() frees what is left here at the end.
    std::set<avahi::ServiceResolver *> resolvers;
    bool failed = false;
};

// Only sets a flag, which ends the loop in browse(); the client is freed there, not inside its own
// callback.
void onClientState(avahi::Client *, int state, void *userdata) {
    if (state == avahi::kClientFailure)
        static_cast<Browse *>(userdata)->failed = true;
}

void onResolved(avahi::ServiceResolver *resolver, avahi::IfIndex interface, avahi::Protocol,
                int event, const char *, const char *type, const char *, const char *,
                const avahi::Address *address, uint16_t port, avahi::StringList *,
                avahi::LookupResultFlags, void *userdata) {
    auto *b = static_cast<Browse *>(userdata);
    if (event == avahi::kResolverFound && address && type) {
        const std::string host = serviceHost(*address, interface);
        const std::string name =
            host.empty() ? std::string() : serviceResourceName(type, host, port);
        if (!name.empty()) {
            std::lock_guard<std::mutex> guard(b->shared->mutex);
            b->shared->names.insert(name);
        }
    }
    // One answer is all a listing needs.
    b->resolvers.erase(resolver);
    // Freed after a failure as well as after an answer. It has just left the set, so browse() does
    // not free it a second time.
    b->api->service_resolver_free(resolver);
}

void onBrowsed(avahi::ServiceBrowser *, avahi::IfIndex interface, avahi::Protocol protocol,
               int event, const char *name, const char *type, const char *domain,
               avahi::LookupResultFlags, void *userdata) {
    auto *b = static_cast<Browse *>(userdata);
    // Removals are ignored too, so a service that goes away before the deadline stays listed.
    if (event != avahi::kBrowserNew || !b->client)
        return;
    // Asks on the interface and protocol the service was seen on, but accepts an address of either
    // family.
    if (avahi::ServiceResolver *r =
            b->api->service_resolver_new(b->client, interface, protocol, name, type, domain,
                                         avahi::kProtoUnspec, 0, onResolved, b))
        b->resolvers.insert(r);
}

void browse(const avahi::Api *api, std::shared_ptr<MdnsBrowse::Shared> shared, Deadline deadline) {
    Browse b;
    b.api = api;
    b.shared = shared;
    if (avahi::SimplePoll *poll = api->simple_poll_new()) {
        int error = 0;
        // No flags: without a daemon this fails at once instead of waiting.
        b.client = api->client_new(api->simple_poll_get(poll), 0, onClientState, &b, &error);
        if (b.client) {
            std::vector<avahi::ServiceBrowser *> browsers;
            for (const char *type : kServiceTypes)
                if (avahi::ServiceBrowser *sb =
                        api->service_browser_new(b.client, avahi::kIfUnspec, avahi::kProtoUnspec,
                                                 type, nullptr, 0, onBrowsed, &b))
                    browsers.push_back(sb);
            // Runs until the deadline even when answers stop coming, as a late announcement still
            // counts. A lost daemon, a failed poll or having no browser at all ends it early.
            while (!browsers.empty() && !b.failed && Clock::now() < deadline)
                if (api->simple_poll_iterate(poll, pollTimeout(deadline)) != 0)
                    break;
            // Resolvers and browsers go before the client, because avahi_client_free frees
            // whatever is still attached to it and later calls would free them twice. The poll
            // goes last, since the client uses it.
            for (avahi::ServiceResolver *r : b.resolvers)
                api->service_resolver_free(r);
            for (avahi::ServiceBrowser *sb : browsers)
                api->service_browser_free(sb);
            api->client_free(b.client);
        }
        api->simple_poll_free(poll);
    }
    // Reached on every path, also when there was no poll or client, and only after all avahi
    // objects are freed, so a thread that sees `finished` can join with next to no wait.
    std::lock_guard<std::mutex> guard(shared->mutex);
    shared->finished = true;
    shared->cv.notify_all();
}

}  // namespace

MdnsBrowse::MdnsBrowse(Deadline deadline) : m_deadline(deadline) {
    const avahi::Api *a = avahi::api();
    // m_shared stays null without the library, which makes collect() return at once; the missing
    // thread does the same for finish().
    if (!a)
        return;
    m_shared = std::make_shared<Shared>();
    try {
        m_thread = std::thread(browse, a, m_shared, deadline);
    } catch (const std::system_error &) {
        m_shared.reset();  // no thread to spare: the broadcast still runs
    }
}

MdnsBrowse::~MdnsBrowse() {
    finish();
}

void MdnsBrowse::collect(std::set<std::string> &names) {
    if (!m_shared)
        return;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        // Returns early when the browse has ended, for example without a daemon. At the deadline
        // the names found so far are taken even if the thread is still closing down.
        m_shared->cv.wait_until(lock, m_deadline, [this] { return m_shared->finished; });
        names.insert(m_shared->names.begin(), m_shared->names.end());
    }
    finish();
}

// Called by both collect() and the destructor: after a join or detach the thread is no longer
// joinable, so the second call does nothing.
void MdnsBrowse::finish() {
    if (!m_thread.joinable())
        return;
    bool finished;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        // With a deadline 500 ms after the start, this gives up at 700 ms.
        finished = m_shared->cv.wait_until(lock, m_deadline + kCloseTime,
                                           [this] { return m_shared->finished; });
    }
    // A detached thread keeps working on its own reference to Shared and on a library that is
    // never unloaded, so it does not need this object any more.
    if (finished)
        m_thread.join();
    else
        m_thread.detach();
}

}  // namespace pvisa::lan
