/*
 * Turns loaded sim definitions into network resources and runs one protocol server for each
 * protocol they use. Server::load() must come first, since it fills the resource list that start()
 * groups by protocol and hands on as raw pointers. ServedResource runs one transaction at a time
 * against its device and passes service requests to the registered listeners. LockTable arbitrates
 * exclusive and shared locks by resource name and client. Acceptor hands new connections to a
 * callback, and ClientThreads runs a detached thread for each one it is given. Shutdown sets stop
 * flags first and then wakes the waiters, which recheck their flag.
 */
#include "server.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace pvisa::server {

// ---- locks ----

bool LockTable::canLock(const Entry &e, ClientId client, const std::string &key) const {
    if (e.exclusive != 0 && e.exclusive != client)
        return false;
    bool othersShare = false;
    for (const auto &[holder, count] : e.shared)
        othersShare = othersShare || (holder != client && count > 0);
    if (key.empty())
        return !othersShare;
    return !othersShare || key == e.sharedKey;
}

LockTable::Result LockTable::lock(const std::string &resource, ClientId client,
                                  const std::string &key, Deadline deadline, const StopFlag &stop) {
    std::unique_lock<std::mutex> guard(m_mutex);
    auto ready = [&] {
        auto it = m_entries.find(resource);
        return stop.stopped || it == m_entries.end() || canLock(it->second, client, key);
    };
    // The endless case has its own wait because converting Deadline::max() to another clock inside
    // wait_until can overflow. wait_until tests ready once more at the deadline, so a lock that is
    // free is granted even if the deadline has already passed.
    if (deadline == Deadline::max())
        m_changed.wait(guard, ready);
    else if (!m_changed.wait_until(guard, deadline, ready))
        return Result::TimedOut;
    // ready is also true on stop, so this check must come before the entry is touched, or a
    // stopping client would be given a lock it may not be entitled to.
    if (stop.stopped)
        return Result::Stopped;
    Entry &e = m_entries[resource];
    if (key.empty()) {
        // Exclusive locks do not nest: locking twice still takes one unlock. Shared locks are
        // counted per client and need one unlock each.
        e.exclusive = client;
    } else {
        // The first sharer sets the key for all who join later. A key left over from an earlier
        // round of sharing is overwritten here.
        if (e.shared.empty())
            e.sharedKey = key;
        ++e.shared[client];
    }
    return Result::Granted;
}

// Releases one lock and returns 1 for exclusive, 2 for shared, or 0 if the client held none. The
// exclusive lock goes first: a client that holds it and has locked shared twice gets 1, 2, 2 and
// then 0.
int LockTable::unlock(const std::string &resource, ClientId client) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(resource);
    if (it == m_entries.end())
        return 0;
    Entry &e = it->second;
    int released = 0;
    if (e.exclusive == client) {
        e.exclusive = 0;
        released = 1;
    } else if (auto h = e.shared.find(client); h != e.shared.end()) {
        if (--h->second == 0)
            e.shared.erase(h);
        released = 2;
    }
    // Entries without holders are removed, so a resource missing from the table is an unlocked
    // one, as lock() and accessible() assume.
    if (e.exclusive == 0 && e.shared.empty())
        m_entries.erase(it);
    m_changed.notify_all();
    return released;
}

// Drops the client's locks on every resource at once, whatever its shared counts.
void LockTable::releaseAll(ClientId client) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Entry &e = it->second;
        if (e.exclusive == client)
            e.exclusive = 0;
        e.shared.erase(client);
        it = e.exclusive == 0 && e.shared.empty() ? m_entries.erase(it) : std::next(it);
    }
    m_changed.notify_all();
}

// Expects m_mutex to be held, which is why mayAccess() and waitAccess() wrap it. An exclusive lock
// overrides shares. With shares alone, only the sharers have access.
bool LockTable::accessible(const std::string &resource, ClientId client) const {
    auto it = m_entries.find(resource);
    if (it == m_entries.end())
        return true;
    const Entry &e = it->second;
    if (e.exclusive != 0)
        return e.exclusive == client;
    return e.shared.empty() || e.shared.count(client) > 0;
}

bool LockTable::mayAccess(const std::string &resource, ClientId client) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return accessible(resource, client);
}

// Waits without a deadline, so false means that stop was set. Setting the flag does not wake the
// wait; a notification such as wakeAll() has to follow.
bool LockTable::waitAccess(const std::string &resource, ClientId client, const StopFlag &stop) {
    std::unique_lock<std::mutex> guard(m_mutex);
    m_changed.wait(guard, [&] { return stop.stopped || accessible(resource, client); });
    return !stop.stopped;
}

void LockTable::info(const std::string &resource, bool &exclusive, unsigned &holders) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    exclusive = false;
    holders = 0;
    auto it = m_entries.find(resource);
    if (it == m_entries.end())
        return;
    exclusive = it->second.exclusive != 0;
    holders = static_cast<unsigned>(it->second.shared.size()) + (exclusive ? 1 : 0);
    // canLock() lets no one else share beside an exclusive holder, so with both kinds held the sum
    // is 1 + 1 - 1 = 1.
    if (exclusive && it->second.shared.count(it->second.exclusive))
        --holders;  // one client holding both counts once
}

// Stop flags are set without m_mutex. Taking it here keeps the notification from falling between a
// waiter's test of its flag and its going to sleep, where it would be lost.
void LockTable::wakeAll() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_changed.notify_all();
}

// ---- resources ----

namespace {

bool startsWith(const std::string &s, const char *prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

ServedResource::ServedResource(sim::LoadedResource loaded) : m_sim(std::move(loaded)) {
    if (m_sim.termination.empty())
        m_sim.termination = "\n";
    const ResourceName &n = m_sim.name;
    if (n.rsrcClass == "SOCKET") {
        m_protocol = Protocol::Socket;
        m_port = n.port;
    } else if (startsWith(n.lanDevice, "hislip")) {
        m_protocol = Protocol::Hislip;
        m_port = n.port;
        // "hislip0,5000" gives "hislip0". Without a comma, find() returns npos and substr() keeps
        // the whole name.
        m_subAddress = n.lanDevice.substr(0, n.lanDevice.find(','));
    } else {
        m_protocol = Protocol::Vxi11;
        m_subAddress = n.lanDevice;
    }
    // Service requests of the device go to whoever listens now.
    m_sim.device->setServiceRequestHandler([this](ViUInt16 stb) {
        std::lock_guard<std::mutex> guard(m_listenersMutex);
        for (auto &[client, listener] : m_listeners)
            listener(stb);
    });
}

// Builds the resource name a client would open on host. A host containing a colon is bracketed so
// that its colons do not blend with the "::" separators. The HiSLIP port is left out when it is
// the standard 4880: on board 0 and host lab, hislip0 becomes TCPIP0::lab::hislip0::INSTR, and
// with port 5000 TCPIP0::lab::hislip0,5000::INSTR.
std::string ServedResource::clientName(const std::string &host) const {
    const ResourceName &n = m_sim.name;
    const std::string h =
        host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    const std::string prefix = "TCPIP" + std::to_string(n.board) + "::" + h + "::";
    switch (m_protocol) {
        case Protocol::Socket:
            return prefix + std::to_string(m_port) + "::SOCKET";
        case Protocol::Hislip:
            return prefix + m_subAddress + (m_port == 4880 ? "" : "," + std::to_string(m_port)) +
                   "::INSTR";
        case Protocol::Vxi11:
            break;
    }
    return prefix + n.lanDevice + "::INSTR";
}

bool ServedResource::transact(const std::string &message, std::string &replies, size_t limit,
                              const StopFlag &stop) {
    // Held across the write and the reading of replies, so that one client's replies cannot end up
    // with another's.
    std::lock_guard<std::mutex> guard(m_transaction);
    m_sim.device->write(m_sim.eomKey, reinterpret_cast<const ViByte *>(message.data()),
                        static_cast<ViUInt32>(message.size()), true);
    return collect(replies, limit, stop);
}

bool ServedResource::trigger(std::string &replies, size_t limit, const StopFlag &stop) {
    std::lock_guard<std::mutex> guard(m_transaction);
    m_sim.device->trigger(m_sim.eomKey);
    return collect(replies, limit, stop);
}

// Called with m_transaction held. Reads until the device reports an empty queue and returns false
// if the read is aborted by stop. Whatever replies already contains counts towards limit.
bool ServedResource::collect(std::string &replies, size_t limit, const StopFlag &stop) {
    char chunk[65536];
    for (;;) {
        ViUInt32 got = 0;
        const ViStatus st = m_sim.device->readQueued(reinterpret_cast<ViByte *>(chunk),
                                                     sizeof chunk, got, stop.stopped);
        if (st == VI_ERROR_ABORT)
            return false;
        // Data past the limit is read but dropped, so it does not stay queued for the next
        // transaction. With an empty replies and a limit of 100000, full chunks add 65536, then
        // 34464, then nothing.
        const size_t room = replies.size() < limit ? limit - replies.size() : 0;
        replies.append(chunk, std::min<size_t>(got, room));
        if (st == VI_SUCCESS_QUEUE_EMPTY)
            return true;
    }
}

void ServedResource::addServiceListener(ClientId client, ServiceListener listener) {
    std::lock_guard<std::mutex> guard(m_listenersMutex);
    m_listeners[client] = std::move(listener);
}

// Waits for a running round of listener calls, so after it returns this client's listener is no
// longer called.
void ServedResource::removeServiceListener(ClientId client) {
    std::lock_guard<std::mutex> guard(m_listenersMutex);
    m_listeners.erase(client);
}

// ---- connections ----

bool ClientThreads::start(std::shared_ptr<lan::Connection> conn,
                          std::function<void(lan::Connection &, StopFlag &)> serve) {
    auto stop = std::make_shared<StopFlag>();
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_stopping)
            return false;
        id = ++m_next;
        // Registered before the thread exists. Otherwise a short-lived thread could erase its id
        // first, and the entry added afterwards would keep stopAll() waiting forever.
        m_running[id] = {conn, stop};
    }
    try {
        std::thread([this, id, conn, stop, serve = std::move(serve)] {
            serve(*conn, *stop);
            conn->shutdown();
            std::lock_guard<std::mutex> guard(m_mutex);
            m_running.erase(id);
            // Notifies with the mutex still held: the thread is detached, and stopAll() cannot
            // return, letting its owner destroy m_done, until the guard is released.
            m_done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_running.erase(id);
        return false;
    }
    return true;
}

// Refuses new clients, stops the running ones and returns once m_running is empty. wake is for
// waits that a connection shutdown does not end, and it runs after all flags are set so that woken
// threads see them.
void ClientThreads::stopAll(const std::function<void()> &wake) {
    std::unique_lock<std::mutex> guard(m_mutex);
    m_stopping = true;
    for (auto &[id, running] : m_running) {
        running.stop->stopped = true;
        running.conn->shutdown();
    }
    // Released so that finishing threads can remove themselves while wake runs.
    guard.unlock();
    if (wake)
        wake();
    guard.lock();
    m_done.wait(guard, [&] { return m_running.empty(); });
}

// The callback runs on the accepting thread, so the next connection is not accepted until it
// returns.
void Acceptor::run(std::function<void(std::unique_ptr<lan::Connection>)> accepted) {
    m_thread = std::thread([this, accepted = std::move(accepted)] {
        std::unique_ptr<lan::Connection> conn;
        while (m_listener.accept(conn))
            accepted(std::move(conn));
    });
}

void Acceptor::stop() {
    // Stopping the listener makes accept() return false and ends the loop; joining first would
    // wait for a thread that is still accepting. The joinable() test covers a stop without run()
    // and a repeated stop.
    m_listener.stop();
    if (m_thread.joinable())
        m_thread.join();
}

// ---- the server ----

Server::~Server() {
    stop();
}

bool Server::load(const std::vector<std::string> &files, std::string &error) {
    std::vector<std::string> errors;
    std::vector<sim::LoadedResource> loaded = sim::loadDefinitions(files, errors);
    if (!errors.empty()) {
        error = "cannot load " + errors.front();
        return false;
    }
    for (sim::LoadedResource &r : loaded) {
        // Resources of other interfaces or classes are skipped without an error. It is an error
        // only if none remain.
        if (r.name.intfType != VI_INTF_TCPIP ||
            (r.name.rsrcClass != "INSTR" && r.name.rsrcClass != "SOCKET"))
            continue;
        m_resources.push_back(std::make_unique<ServedResource>(std::move(r)));
    }
    if (m_resources.empty()) {
        error = "no TCPIP resources to serve in the files given";
        return false;
    }
    // A port serves one raw socket, or the HiSLIP resources of any number
    // of sub-addresses.
    std::map<uint16_t, const ServedResource *> ports;
    std::set<std::string> hislipNames;
    for (const auto &r : m_resources) {
        if (r->protocol() == Protocol::Vxi11 || r->port() == 0)
            continue;
        // emplace() keeps the first resource on a port, which the message then names. hislip0 and
        // hislip1 may share 4880, but a raw socket there clashes with either. VXI-11 resources and
        // port 0 claim no fixed port and are not compared.
        auto [it, fresh] = ports.emplace(r->port(), r.get());
        if (!fresh &&
            !(r->protocol() == Protocol::Hislip && it->second->protocol() == Protocol::Hislip)) {
            error = r->name().canonical + " and " + it->second->name().canonical +
                    " both want port " + std::to_string(r->port());
            return false;
        }
        if (r->protocol() == Protocol::Hislip &&
            !hislipNames.insert(std::to_string(r->port()) + "/" + r->subAddress()).second) {
            error = r->name().canonical + ": sub-address " + r->subAddress() +
                    " served twice on port " + std::to_string(r->port());
            return false;
        }
    }
    return true;
}

bool Server::start(std::string &error) {
    // The indexes here and in readyLines() rely on Protocol numbering Socket 0, Hislip 1 and Vxi11
    // 2. The pointers stay valid only while m_resources keeps its elements.
    std::vector<ServedResource *> byProtocol[3];
    for (const auto &r : m_resources)
        byProtocol[static_cast<int>(r->protocol())].push_back(r.get());
    if (!byProtocol[0].empty())
        m_protocols.push_back(makeSocketServer(*this, byProtocol[0]));
    if (!byProtocol[1].empty())
        m_protocols.push_back(makeHislipServer(*this, byProtocol[1]));
    if (!byProtocol[2].empty())
        m_protocols.push_back(makeVxi11Server(*this, byProtocol[2]));
    for (const auto &p : m_protocols) {
        // Servers started before a failure keep running until stop(), which the destructor calls.
        if (!p->start(error))
            return false;
    }
    return true;
}

std::vector<std::string> Server::readyLines() const {
    static const char *const kNames[] = {"socket", "hislip", "vxi11"};
    std::vector<std::string> lines;
    for (const auto &r : m_resources) {
        lines.push_back(r->clientName(m_options.listen) + " " +
                        kNames[static_cast<int>(r->protocol())] + " " + std::to_string(r->port()));
    }
    return lines;
}

void Server::stop() {
    for (const auto &p : m_protocols)
        p->stop();
    // With the list emptied, a second call, such as the destructor's after an explicit stop(), has
    // no server left to stop.
    m_protocols.clear();
    m_locks.wakeAll();
}

}  // namespace pvisa::server
