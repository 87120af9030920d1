// VXI-11 resources: the core channel (one port for every VXI-11 resource,
// told apart by the device name of create_link, registered with the
// system's portmapper), the abort channel on a port of its own, and an
// interrupt channel per client connection that asks for one, over which
// the device's service requests go out as device_intr_srq.
#include "vxi11_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "rpc_client.h"

namespace pvisa::server {

namespace v = lan::vxi11;
using lan::rpc::XdrReader;
using lan::rpc::XdrWriter;

namespace {

// The most a device_write carries (the link's maxRecvSize), and so the
// largest request record taken.
constexpr uint32_t kMaxRecvSize = 1u << 20;
constexpr size_t kMaxRequest = kMaxRecvSize + 1024;
// A device_read reply carries at most this much.
constexpr uint32_t kMaxReadChunk = 1u << 20;
// One message written in pieces without END, and the replies to one message.
constexpr size_t kMaxMessage = 16u << 20;
constexpr size_t kMaxReplies = 64u << 20;
constexpr size_t kMaxLinksPerConnection = 64;
// A client that reads no reply for this long is gone.
constexpr ViUInt32 kSendTimeoutMs = 10000;

bool sameName(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

uint32_t peerIpv4(const lan::Connection &conn) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(conn.fd(), reinterpret_cast<sockaddr *>(&ss), &len) != 0 ||
        ss.ss_family != AF_INET)
        return 0;
    return ntohl(reinterpret_cast<sockaddr_in &>(ss).sin_addr.s_addr);
}

}  // namespace

// ---- the interrupt channel ----

// The connection to a client's interrupt server. Service requests are queued
// and sent from a thread of its own: they arise while the device is locked.
class Vxi11Server::InterruptChannel {
public:
    explicit InterruptChannel(std::unique_ptr<lan::Connection> conn)
        : m_client(std::move(conn)), m_thread([this] { run(); }) {}
    ~InterruptChannel() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_client.connection().cancel();
        m_thread.join();
    }
    void post(std::vector<uint8_t> handle) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_queue.size() < 64)
            m_queue.push_back(std::move(handle));
        m_changed.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(m_mutex);
        while (true) {
            m_changed.wait(guard, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            std::vector<uint8_t> handle = std::move(m_queue.front());
            m_queue.pop_front();
            guard.unlock();
            // device_intr_srq is one-way: whatever the client answers is
            // read and dropped, so its replies never fill the connection.
            uint8_t sink[512];
            size_t got = 0;
            while (m_client.connection().recvNow(sink, sizeof sink, got) == VI_SUCCESS && got)
                ;
            const uint32_t xid = m_client.nextXid();
            m_client.send(v::callRecord(xid, v::kIntrProgram, v::DeviceIntrSrq,
                                        v::SrqParms{{handle.data(), uint32_t(handle.size())}}),
                          lan::deadlineIn(kSendTimeoutMs));
            guard.lock();
        }
    }

    lan::rpc::Client m_client;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// ---- links ----

struct Vxi11Server::Link {
    int32_t lid = 0;
    ServedResource *resource = nullptr;
    ClientId client = 0;  // the lock table's holder
    bool locked = false;
    std::string input;               // a message written without END so far
    std::deque<std::string> output;  // replies, each ending with END
    size_t outputPos = 0;            // read of output.front()
    std::vector<uint8_t> srqHandle;  // device_enable_srq's handle
    bool srqEnabled = false;
    StopFlag abort;              // device_abort, the end of the connection
    lan::CancelFlag abortEvent;  // the same for waits on a socket
};

std::shared_ptr<Vxi11Server::Link> Vxi11Server::findLink(int32_t lid) {
    std::lock_guard<std::mutex> guard(m_linksMutex);
    auto it = m_links.find(lid);
    return it == m_links.end() ? nullptr : it->second.lock();
}

void Vxi11Server::abortLink(Link &link) {
    link.abort.stopped = true;
    link.abortEvent.set();
    m_server.locks().wakeAll();
    link.resource->device().wake();
}

// ---- the core channel of one client connection ----

Vxi11Session::Vxi11Session(Vxi11Server &server, lan::Connection *conn, bool interruptsAllowed)
    : m_server(server), m_conn(conn), m_interruptsAllowed(interruptsAllowed) {}

Vxi11Session::~Vxi11Session() {
    for (auto &[lid, link] : m_links)
        dropLink(*link);
    m_links.clear();
    m_interrupt.reset();
}

void Vxi11Session::dropLink(Vxi11Server::Link &link) {
    link.resource->removeServiceListener(link.client);
    m_server.m_server.locks().releaseAll(link.client);
    std::lock_guard<std::mutex> guard(m_server.m_linksMutex);
    m_server.m_links.erase(link.lid);
}

namespace {

template <typename T>
void reply(std::vector<uint8_t> &out, uint32_t xid, const T &result) {
    const size_t mark = lan::rpc::beginRecord(out);
    XdrWriter w(out);
    lan::rpc::encodeAcceptedReply(w, xid, lan::rpc::AcceptStat::Success);
    v::encode(w, result);
    lan::rpc::sealRecord(out, mark);
}

void refuse(std::vector<uint8_t> &out, uint32_t xid, lan::rpc::AcceptStat stat) {
    const size_t mark = lan::rpc::beginRecord(out);
    XdrWriter w(out);
    lan::rpc::encodeAcceptedReply(w, xid, stat, v::kVersion, v::kVersion);
    lan::rpc::sealRecord(out, mark);
}

}  // namespace

std::shared_ptr<Vxi11Server::Link> Vxi11Session::link(int32_t lid) {
    auto it = m_links.find(lid);
    return it == m_links.end() ? nullptr : it->second;
}

ViUInt32 Vxi11Session::waitMs(uint32_t asked) const {
    return std::min<ViUInt32>(asked, m_maxWaitMs);
}

int32_t Vxi11Session::access(Vxi11Server::Link &l, int32_t flags, uint32_t lockTimeout) {
    LockTable &locks = m_server.m_server.locks();
    const std::string &key = l.resource->lockKey();
    if (locks.mayAccess(key, l.client))
        return v::NoError;
    if (!(flags & v::kFlagWaitLock))
        return v::DeviceLocked;
    // Waiting for access is waiting to get the lock, then giving it back.
    const auto res = locks.lock(key, l.client, "", lan::deadlineIn(waitMs(lockTimeout)), l.abort);
    if (res == LockTable::Result::Granted) {
        locks.unlock(key, l.client);
        return v::NoError;
    }
    return res == LockTable::Result::Stopped ? v::Abort : v::DeviceLocked;
}

// The rest of a device_read: the time left, or until device_abort or the
// client going away. Nothing arrives meanwhile: replies come only from this
// link's own writes, which wait behind this call.
bool Vxi11Session::idle(Vxi11Server::Link &l, ViUInt32 ms) {
    const lan::Deadline deadline = lan::deadlineIn(ms);
    while (!l.abort.stopped) {
        pollfd fds[2] = {{l.abortEvent.fd(), POLLIN, 0}, {-1, POLLRDHUP, 0}};
        if (m_conn)
            fds[1].fd = m_conn->fd();
        const int timeout = lan::pollTimeout(deadline);
        const int n = poll(fds, m_conn ? 2 : 1, timeout);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true;
        if (m_conn && fds[1].revents)
            return false;
    }
    return false;
}

bool Vxi11Session::handle(const uint8_t *record, size_t size, std::vector<uint8_t> &out) {
    XdrReader r(record, size);
    lan::rpc::CallHeader call;
    if (!lan::rpc::decodeCall(r, call))
        return false;  // no call: nothing to answer, the stream goes on
    const uint32_t xid = call.xid;
    if (call.rpcVersion != lan::rpc::kRpcVersion) {
        const size_t mark = lan::rpc::beginRecord(out);
        XdrWriter w(out);
        lan::rpc::encodeDeniedReply(w, xid, lan::rpc::RejectStat::RpcMismatch,
                                    lan::rpc::kRpcVersion, lan::rpc::kRpcVersion);
        lan::rpc::sealRecord(out, mark);
        return true;
    }
    if (call.program != v::kCoreProgram) {
        refuse(out, xid, lan::rpc::AcceptStat::ProgUnavail);
        return true;
    }
    if (call.version != v::kVersion) {
        refuse(out, xid, lan::rpc::AcceptStat::ProgMismatch);
        return true;
    }
    const auto garbage = [&] {
        refuse(out, xid, lan::rpc::AcceptStat::GarbageArgs);
        return true;
    };
    // Each call starts afresh: an abort meant for an earlier one is spent.
    for (auto &[lid, l] : m_links) {
        l->abort.stopped = false;
        l->abortEvent.reset();
    }
    switch (call.procedure) {
        case v::CreateLink: {
            v::CreateLinkParms p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, createLink(p));
            return true;
        }
        case v::DeviceWrite: {
            v::WriteParms p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, write(p));
            return true;
        }
        case v::DeviceRead: {
            v::ReadParms p;
            if (!v::decode(r, p))
                return garbage();
            std::string data;
            v::ReadResp resp = read(p, data);
            resp.data = {reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size())};
            reply(out, xid, resp);
            return true;
        }
        case v::DeviceReadStb:
        case v::DeviceTrigger:
        case v::DeviceClear:
        case v::DeviceRemote:
        case v::DeviceLocal: {
            v::GenericParms p;
            if (!v::decode(r, p))
                return garbage();
            v::ReadStbResp stb;
            const int32_t error = generic(call.procedure, p, stb.stb);
            if (call.procedure == v::DeviceReadStb) {
                stb.error = error;
                reply(out, xid, stb);
            } else {
                reply(out, xid, v::DeviceError{error});
            }
            return true;
        }
        case v::DeviceLock: {
            v::LockParms p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, v::DeviceError{lock(p)});
            return true;
        }
        case v::DeviceUnlock: {
            v::LinkId p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, v::DeviceError{unlock(p.lid)});
            return true;
        }
        case v::DeviceEnableSrq: {
            v::EnableSrqParms p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, v::DeviceError{enableSrq(p)});
            return true;
        }
        case v::DeviceDocmd: {
            v::DocmdParms p;
            if (!v::decode(r, p))
                return garbage();
            // No gateway commands: a link of ours is one device.
            const bool known = link(p.lid) != nullptr;
            reply(out, xid, v::DocmdResp{known ? v::OperationNotSupported : v::InvalidLinkId, {}});
            return true;
        }
        case v::DestroyLink: {
            v::LinkId p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, v::DeviceError{destroyLink(p.lid)});
            return true;
        }
        case v::CreateIntrChan: {
            v::RemoteFunc p;
            if (!v::decode(r, p))
                return garbage();
            reply(out, xid, v::DeviceError{createInterruptChannel(p)});
            return true;
        }
        case v::DestroyIntrChan: {
            const bool had = m_interrupt != nullptr;
            m_interrupt.reset();
            reply(out, xid, v::DeviceError{had ? v::NoError : v::ChannelNotEstablished});
            return true;
        }
        default:
            refuse(out, xid, lan::rpc::AcceptStat::ProcUnavail);
            return true;
    }
}

v::CreateLinkResp Vxi11Session::createLink(const v::CreateLinkParms &p) {
    v::CreateLinkResp resp;
    resp.abortPort = m_server.m_abortPort;
    resp.maxRecvSize = kMaxRecvSize;
    ServedResource *resource = nullptr;
    for (ServedResource *candidate : m_server.m_resources) {
        if (sameName(candidate->subAddress(), p.device))
            resource = candidate;
    }
    if (!resource) {
        resp.error = v::DeviceNotAccessible;
        return resp;
    }
    if (m_links.size() >= kMaxLinksPerConnection) {
        resp.error = v::OutOfResources;
        return resp;
    }
    auto l = std::make_shared<Vxi11Server::Link>();
    l->resource = resource;
    l->client = m_server.m_server.newClient();
    if (p.lockDevice) {
        const auto res = m_server.m_server.locks().lock(
            resource->lockKey(), l->client, "", lan::deadlineIn(waitMs(p.lockTimeout)), l->abort);
        if (res != LockTable::Result::Granted) {
            resp.error = v::DeviceLocked;
            return resp;
        }
        l->locked = true;
    }
    {
        std::lock_guard<std::mutex> guard(m_server.m_linksMutex);
        l->lid = ++m_server.m_lastLid;
        m_server.m_links[l->lid] = l;
    }
    m_links[l->lid] = l;
    resp.lid = l->lid;
    return resp;
}

v::WriteResp Vxi11Session::write(const v::WriteParms &p) {
    v::WriteResp resp;
    auto l = link(p.lid);
    if (!l) {
        resp.error = v::InvalidLinkId;
        return resp;
    }
    if (p.data.size > kMaxRecvSize) {
        resp.error = v::ParameterError;
        return resp;
    }
    if ((resp.error = access(*l, p.flags, p.lockTimeout)) != v::NoError)
        return resp;
    if (l->input.size() + p.data.size > kMaxMessage) {
        l->input.clear();
        resp.error = v::OutOfResources;
        return resp;
    }
    l->input.append(reinterpret_cast<const char *>(p.data.data), p.data.size);
    resp.size = p.data.size;
    if (!(p.flags & v::kFlagEnd))
        return resp;
    std::string message;
    message.swap(l->input);
    // A device that drops a reply nobody read when a new message comes
    // (IEEE 488.2) drops what this link holds of it too.
    if (l->resource->device().extensions().discardUnread) {
        l->output.clear();
        l->outputPos = 0;
    }
    std::string replies;
    if (!l->resource->transact(message, replies, kMaxReplies, l->abort)) {
        resp.error = v::Abort;
        return resp;
    }
    if (!replies.empty())
        l->output.push_back(std::move(replies));
    return resp;
}

v::ReadResp Vxi11Session::read(const v::ReadParms &p, std::string &data) {
    v::ReadResp resp;
    auto l = link(p.lid);
    if (!l) {
        resp.error = v::InvalidLinkId;
        return resp;
    }
    if ((resp.error = access(*l, p.flags, p.lockTimeout)) != v::NoError)
        return resp;
    if (l->output.empty()) {
        resp.error = idle(*l, waitMs(p.ioTimeout)) ? v::IoTimeout : v::Abort;
        return resp;
    }
    const std::string &front = l->output.front();
    const size_t want = std::min<size_t>(p.requestSize, kMaxReadChunk);
    size_t n = std::min(want, front.size() - l->outputPos);
    if (p.flags & v::kFlagTermCharSet) {
        const void *hit = std::memchr(front.data() + l->outputPos, p.termChar, n);
        if (hit) {
            n = size_t(static_cast<const char *>(hit) - (front.data() + l->outputPos)) + 1;
            resp.reason |= v::kReasonTermChar;
        }
    }
    data.assign(front, l->outputPos, n);
    l->outputPos += n;
    if (l->outputPos == front.size()) {
        resp.reason |= v::kReasonEnd;
        l->output.pop_front();
        l->outputPos = 0;
    }
    if (n == p.requestSize)
        resp.reason |= v::kReasonRequestCount;
    return resp;
}

int32_t Vxi11Session::generic(uint32_t procedure, const v::GenericParms &p, uint8_t &stb) {
    auto l = link(p.lid);
    if (!l)
        return v::InvalidLinkId;
    if (const int32_t error = access(*l, p.flags, p.lockTimeout); error != v::NoError)
        return error;
    ServedResource &res = *l->resource;
    switch (procedure) {
        case v::DeviceReadStb:
            stb = uint8_t(res.device().statusByte());
            return v::NoError;
        case v::DeviceTrigger: {
            // What the device answers to a trigger is read like any reply.
            std::string replies;
            if (!res.trigger(replies, kMaxReplies, l->abort))
                return v::Abort;
            if (!replies.empty())
                l->output.push_back(std::move(replies));
            return v::NoError;
        }
        case v::DeviceClear:
            res.device().clear();
            l->input.clear();
            l->output.clear();
            l->outputPos = 0;
            return v::NoError;
        case v::DeviceRemote:
            res.device().controlRen(VI_GPIB_REN_ASSERT_ADDRESS);
            return v::NoError;
        case v::DeviceLocal:
            res.device().controlRen(VI_GPIB_REN_ADDRESS_GTL);
            return v::NoError;
        default:
            return v::OperationNotSupported;
    }
}

int32_t Vxi11Session::lock(const v::LockParms &p) {
    auto l = link(p.lid);
    if (!l)
        return v::InvalidLinkId;
    if (l->locked)
        return v::NoError;
    const ViUInt32 wait = p.flags & v::kFlagWaitLock ? waitMs(p.lockTimeout) : 0;
    const auto res = m_server.m_server.locks().lock(l->resource->lockKey(), l->client, "",
                                                    lan::deadlineIn(wait), l->abort);
    if (res == LockTable::Result::Granted) {
        l->locked = true;
        return v::NoError;
    }
    return res == LockTable::Result::Stopped ? v::Abort : v::DeviceLocked;
}

int32_t Vxi11Session::unlock(int32_t lid) {
    auto l = link(lid);
    if (!l)
        return v::InvalidLinkId;
    if (!l->locked)
        return v::NoLockHeld;
    m_server.m_server.locks().unlock(l->resource->lockKey(), l->client);
    l->locked = false;
    return v::NoError;
}

int32_t Vxi11Session::enableSrq(const v::EnableSrqParms &p) {
    auto l = link(p.lid);
    if (!l)
        return v::InvalidLinkId;
    l->srqEnabled = p.enable;
    l->srqHandle.assign(p.handle.data, p.handle.data + p.handle.size);
    if (!p.enable) {
        l->resource->removeServiceListener(l->client);
        return v::NoError;
    }
    // The listener lives as long as the link; it reaches the interrupt
    // channel of whatever connection the link belongs to now.
    std::weak_ptr<Vxi11Server::Link> weak = l;
    std::weak_ptr<Vxi11Server::InterruptChannel> channel = m_interrupt;
    std::vector<uint8_t> handle = l->srqHandle;
    l->resource->addServiceListener(l->client, [channel, handle](ViUInt16) {
        if (auto c = channel.lock())
            c->post(handle);
    });
    return v::NoError;
}

int32_t Vxi11Session::createInterruptChannel(const v::RemoteFunc &p) {
    if (m_interrupt)
        return v::ChannelAlreadyEstablished;
    if (!m_interruptsAllowed || !m_conn)
        return v::OperationNotSupported;
    if (p.progFamily != v::kFamilyTcp)
        return v::OperationNotSupported;
    // Calls go back only to the client itself, never to a host it names.
    if (p.hostAddr != peerIpv4(*m_conn))
        return v::ParameterError;
    in_addr addr{htonl(p.hostAddr)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    std::unique_ptr<lan::Connection> conn;
    if (lan::Connection::open(text, p.hostPort, lan::deadlineIn(2000), nullptr, conn) != VI_SUCCESS)
        return v::ChannelNotEstablished;
    conn->setNoDelay(true);
    m_interrupt = std::make_shared<Vxi11Server::InterruptChannel>(std::move(conn));
    // Links that enabled service requests before the channel existed.
    for (auto &[lid, l] : m_links) {
        if (l->srqEnabled) {
            v::EnableSrqParms again{
                lid, true, {l->srqHandle.data(), uint32_t(l->srqHandle.size())}};
            enableSrq(again);
        }
    }
    return v::NoError;
}

int32_t Vxi11Session::destroyLink(int32_t lid) {
    auto l = link(lid);
    if (!l)
        return v::InvalidLinkId;
    dropLink(*l);
    m_links.erase(lid);
    return v::NoError;
}

// ---- the server ----

Vxi11Server::Vxi11Server(Server &server, std::vector<ServedResource *> resources)
    : m_server(server), m_resources(std::move(resources)) {}

Vxi11Server::~Vxi11Server() {
    stop();
}

bool Vxi11Server::portmapperRuns(std::string &error) {
    // Asked over TCP with our own client: libtirpc would wait its own
    // time-outs, and a missing portmapper must be said at once.
    std::unique_ptr<lan::Connection> conn;
    const lan::Deadline deadline = lan::deadlineIn(2000);
    if (lan::Connection::open("127.0.0.1", lan::rpc::pmap::kPort, deadline, nullptr, conn) !=
        VI_SUCCESS) {
        error =
            "no portmapper runs on this machine (nothing answers on port 111): VXI-11 "
            "resources are found through it. Start it (Debian: rpcbind, as root) and "
            "try again";
        return false;
    }
    lan::rpc::Client client(std::move(conn));
    const uint32_t xid = client.nextXid();
    std::vector<uint8_t> reply;
    size_t results = 0;
    if (client.call(lan::rpc::pmap::getPortCall(xid, v::kCoreProgram, v::kVersion), xid, 1024,
                    deadline, reply, results) != VI_SUCCESS) {
        error = "the program on port 111 does not answer as a portmapper";
        return false;
    }
    return true;
}

bool Vxi11Server::start(std::string &error) {
    for (size_t i = 0; i < m_resources.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (sameName(m_resources[i]->subAddress(), m_resources[j]->subAddress())) {
                error = m_resources[i]->name().canonical + " and " +
                        m_resources[j]->name().canonical + " both want the VXI-11 device name " +
                        m_resources[i]->subAddress();
                return false;
            }
        }
    }
    if (!portmapperRuns(error))
        return false;
    const std::string &address = m_server.options().listen;
    if (!m_core.listen(address, 0, error) || !m_abort.listen(address, 0, error))
        return false;
    m_abortPort = m_abort.port();
    for (ServedResource *r : m_resources)
        r->setPort(m_core.port());
    // A registration left by a server that was killed is taken over.
    if (!pmap_set(v::kCoreProgram, v::kVersion, IPPROTO_TCP, m_core.port())) {
        pmap_unset(v::kCoreProgram, v::kVersion);
        if (!pmap_set(v::kCoreProgram, v::kVersion, IPPROTO_TCP, m_core.port())) {
            error = "the portmapper refused to register VXI-11 (program 0x0607AF) on port " +
                    std::to_string(m_core.port());
            return false;
        }
    }
    m_registered = true;
    m_core.run([this](std::unique_ptr<lan::Connection> conn) {
        conn->setNoDelay(true);
        m_coreClients.start(std::shared_ptr<lan::Connection>(std::move(conn)),
                            [this](lan::Connection &c, StopFlag &stop) { serveCore(c, stop); });
    });
    m_abort.run([this](std::unique_ptr<lan::Connection> conn) {
        conn->setNoDelay(true);
        m_abortClients.start(std::shared_ptr<lan::Connection>(std::move(conn)),
                             [this](lan::Connection &c, StopFlag &stop) { serveAbort(c, stop); });
    });
    return true;
}

void Vxi11Server::stop() {
    m_core.stop();
    m_abort.stop();
    const auto wake = [this] {
        std::vector<std::shared_ptr<Link>> links;
        {
            std::lock_guard<std::mutex> guard(m_linksMutex);
            for (auto &[lid, weak] : m_links)
                if (auto l = weak.lock())
                    links.push_back(l);
        }
        for (auto &l : links)
            abortLink(*l);
    };
    m_abortClients.stopAll();
    m_coreClients.stopAll(wake);
    if (m_registered) {
        pmap_unset(v::kCoreProgram, v::kVersion);
        m_registered = false;
    }
}

// Reads records and answers each; a record over the bound or a client that
// stops reading ends the connection.
template <typename Handler>
static void serveRecords(lan::Connection &conn, StopFlag &stop, Handler &&handler) {
    lan::rpc::RecordAssembler records(kMaxRequest);
    std::vector<uint8_t> in(64 * 1024);
    std::vector<uint8_t> out;
    while (!stop.stopped) {
        size_t got = 0;
        if (conn.recvSome(in.data(), in.size(), lan::Deadline::max(), got) != VI_SUCCESS)
            return;
        size_t pos = 0;
        while (pos < got) {
            size_t used = 0;
            const auto res = records.feed(in.data() + pos, got - pos, used);
            pos += used;
            if (res == lan::rpc::RecordAssembler::Result::TooLarge)
                return;
            if (res != lan::rpc::RecordAssembler::Result::Record)
                continue;
            out.clear();
            handler(records.record(), out);
            if (!out.empty() &&
                conn.sendAll(out.data(), out.size(), lan::deadlineIn(kSendTimeoutMs)) != VI_SUCCESS)
                return;
        }
    }
}

void Vxi11Server::serveCore(lan::Connection &conn, StopFlag &stop) {
    Vxi11Session session(*this, &conn, true);
    serveRecords(conn, stop, [&](const std::vector<uint8_t> &record, std::vector<uint8_t> &out) {
        session.handle(record.data(), record.size(), out);
    });
}

bool Vxi11Server::handleAbort(const uint8_t *record, size_t size, std::vector<uint8_t> &out) {
    XdrReader r(record, size);
    lan::rpc::CallHeader call;
    if (!lan::rpc::decodeCall(r, call))
        return false;
    if (call.rpcVersion != lan::rpc::kRpcVersion) {
        const size_t mark = lan::rpc::beginRecord(out);
        XdrWriter w(out);
        lan::rpc::encodeDeniedReply(w, call.xid, lan::rpc::RejectStat::RpcMismatch,
                                    lan::rpc::kRpcVersion, lan::rpc::kRpcVersion);
        lan::rpc::sealRecord(out, mark);
        return true;
    }
    if (call.program != v::kAbortProgram) {
        refuse(out, call.xid, lan::rpc::AcceptStat::ProgUnavail);
        return true;
    }
    if (call.version != v::kVersion) {
        refuse(out, call.xid, lan::rpc::AcceptStat::ProgMismatch);
        return true;
    }
    if (call.procedure != v::DeviceAbort) {
        refuse(out, call.xid, lan::rpc::AcceptStat::ProcUnavail);
        return true;
    }
    v::LinkId p;
    if (!v::decode(r, p)) {
        refuse(out, call.xid, lan::rpc::AcceptStat::GarbageArgs);
        return true;
    }
    auto l = findLink(p.lid);
    if (l)
        abortLink(*l);
    reply(out, call.xid, v::DeviceError{l ? v::NoError : v::InvalidLinkId});
    return true;
}

void Vxi11Server::serveAbort(lan::Connection &conn, StopFlag &stop) {
    serveRecords(conn, stop, [&](const std::vector<uint8_t> &record, std::vector<uint8_t> &out) {
        handleAbort(record.data(), record.size(), out);
    });
}

std::unique_ptr<ProtocolServer> makeVxi11Server(Server &server,
                                                std::vector<ServedResource *> resources) {
    return std::make_unique<Vxi11Server>(server, std::move(resources));
}

}  // namespace pvisa::server
