// VXI-11 instruments (TCPIP::host[::inst<N>|gpib<N>,<addr>]::INSTR): ONC RPC
// over TCP with our own codec (visa/lan/rpc.h says why), the core channel
// found through the instrument's portmapper, the abort channel to end what
// the instrument is doing after a time-out or viTerminate, and an
// interrupt channel (an RPC server of ours the instrument calls) for its
// service requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "lan_common.h"
#include "lan_instruments.h"
#include "rpc_client.h"
#include "vxi11.h"

namespace pvisa::lan {

namespace {

namespace v = vxi11;
using rpc::XdrReader;

// A reply is waited for this much longer than the instrument was told to
// take (io_timeout), so that its own time-out answer arrives rather than
// ours cutting it off; with VI_TMO_IMMEDIATE it is the round trip's time.
constexpr ViUInt32 kReplyGraceMs = 250;
// The largest reply but a device_read's data.
constexpr size_t kSmallReply = 4096;
// device_abort and destroy_link at close: bounded, so that an instrument
// that stopped answering cannot hold up viClose for long.
constexpr ViUInt32 kAbortMs = 1000;
constexpr ViUInt32 kCloseMs = 1000;
// What a device_read may ask for in one call.
constexpr uint32_t kMaxReadRequest = 16u << 20;

ViStatus statusOf(int32_t error) {
    switch (error) {
        case v::NoError:
            return VI_SUCCESS;
        case v::DeviceNotAccessible:
        case v::InvalidAddress:
            return VI_ERROR_RSRC_NFOUND;
        case v::InvalidLinkId:
            return VI_ERROR_CONN_LOST;
        case v::ChannelNotEstablished:
        case v::OperationNotSupported:
        case v::ChannelAlreadyEstablished:
            return VI_ERROR_NSUP_OPER;
        case v::OutOfResources:
            return VI_ERROR_RSRC_BUSY;
        case v::DeviceLocked:
            return VI_ERROR_RSRC_LOCKED;
        case v::NoLockHeld:
            return VI_ERROR_SESN_NLOCKED;
        case v::IoTimeout:
            return VI_ERROR_TMO;
        case v::Abort:
            return VI_ERROR_ABORT;
        default:
            return VI_ERROR_IO;
    }
}

// The time left until `d` as an io_timeout: never 0 (an instrument would
// not even look), all ones without a deadline.
uint32_t msLeft(Deadline d) {
    if (d == Deadline::max())
        return 0xFFFFFFFFu;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now());
    return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 1, 0xFFFFFFFEll));
}

Deadline withGrace(Deadline d) {
    if (d == Deadline::max())
        return d;
    return d + std::chrono::milliseconds(kReplyGraceMs);
}

// Our own address on a connection: where the instrument calls us back.
bool localIpv4(const Connection &conn, uint32_t &addr, std::string &text) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(conn.fd(), reinterpret_cast<sockaddr *>(&ss), &len) != 0 ||
        ss.ss_family != AF_INET)
        return false;
    const in_addr a = reinterpret_cast<sockaddr_in &>(ss).sin_addr;
    addr = ntohl(a.s_addr);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    text = buf;
    return true;
}

// The RPC server the instrument calls with device_intr_srq: a listener on
// our side of the core connection's address, and a thread that takes the
// instrument's connection and raises a service request for every call that
// carries our handle. The calls are one-way: nothing is answered.
class InterruptServer {
public:
    InterruptServer(EventSink &events, std::vector<uint8_t> handle)
        : m_events(events), m_handle(std::move(handle)) {}
    ~InterruptServer() { stop(); }

    bool listen(const std::string &address, std::string &error) {
        return m_listener.listen(address, 0, error);
    }
    uint16_t port() const { return m_listener.port(); }
    void start() {
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_listener.stop();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopping = true;
            if (m_conn)
                m_conn->cancel();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run() {
        std::unique_ptr<Connection> conn;
        while (m_listener.accept(conn)) {
            Connection *c = conn.get();
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (m_stopping)
                    return;
                m_conn = c;
            }
            serve(*c);
            std::lock_guard<std::mutex> guard(m_mutex);
            m_conn = nullptr;
            conn.reset();
        }
    }

    void serve(Connection &conn) {
        rpc::RecordAssembler records(1024);
        uint8_t in[1024];
        while (true) {
            size_t got = 0;
            if (conn.recvSome(in, sizeof in, Deadline::max(), got) != VI_SUCCESS)
                return;
            size_t pos = 0;
            while (pos < got) {
                size_t used = 0;
                const auto res = records.feed(in + pos, got - pos, used);
                pos += used;
                if (res == rpc::RecordAssembler::Result::TooLarge)
                    return;
                if (res == rpc::RecordAssembler::Result::Record)
                    take(records.record());
            }
        }
    }

    void take(const std::vector<uint8_t> &record) {
        XdrReader r(record.data(), record.size());
        rpc::CallHeader call;
        v::SrqParms srq;
        if (!rpc::decodeCall(r, call) || call.program != v::kIntrProgram ||
            call.procedure != v::DeviceIntrSrq || !v::decode(r, srq))
            return;
        if (srq.handle.size == m_handle.size() &&
            std::equal(m_handle.begin(), m_handle.end(), srq.handle.data))
            m_events.raise(VI_EVENT_SERVICE_REQ);
    }

    EventSink &m_events;
    std::vector<uint8_t> m_handle;
    Listener m_listener;
    std::thread m_thread;
    std::mutex m_mutex;
    Connection *m_conn = nullptr;
    bool m_stopping = false;
};

class Vxi11Instrument : public Instrument {
public:
    Vxi11Instrument(ResourceName name, std::string host, std::unique_ptr<rpc::Client> core)
        : m_name(std::move(name)), m_host(std::move(host)), m_core(std::move(core)) {}

    ~Vxi11Instrument() override { close(); }

    // create_link (locking the device for viOpen's exclusive lock, waiting
    // for it as long as the open may take), then the interrupt channel where
    // the instrument has one (and `events` is wanted).
    ViStatus link(const std::string &device, bool lock, Deadline deadline, EventSink *events) {
        v::CreateLinkResp resp;
        ViStatus st =
            call(v::CreateLink,
                 v::CreateLinkParms{int32_t(::getpid()), lock, lock ? msLeft(deadline) : 0, device},
                 // The instrument answers "locked" only when its lock_timeout has
                 // run out: wait a little longer for that answer.
                 resp, lock ? withGrace(deadline) : deadline, kSmallReply, false);
        if (st != VI_SUCCESS)
            return st == VI_ERROR_TMO || st == VI_ERROR_ABORT ? st : VI_ERROR_RSRC_NFOUND;
        if (resp.error != v::NoError)
            return statusOf(resp.error);
        m_lid = resp.lid;
        m_linked = true;
        m_lockedAtOpen = lock;
        m_abortPort = resp.abortPort;
        // A maxRecvSize under a sensible minimum is the instrument's mistake:
        // blocks of at least 1 byte still go out.
        m_maxRecvSize = std::max<uint32_t>(resp.maxRecvSize, 1);
        if (events)
            openInterruptChannel(deadline, *events);
        return VI_SUCCESS;
    }

    Capabilities capabilities() const override {
        Capabilities c;
        c.statusByte = true;
        c.trigger = true;
        c.clear = true;
        c.ren = true;
        c.end = Capabilities::End::WithData;
        c.serviceRequests = m_interrupt != nullptr;
        c.minTimeoutMs = kMinTimeoutMs;
        return c;
    }

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                   ViUInt32 &written) override {
        written = 0;
        const Deadline deadline = ioDeadline(io);
        // One call even for no bytes: an END alone is a message.
        do {
            const uint32_t block = std::min<uint32_t>(cnt - written, m_maxRecvSize);
            const bool last = written + block == cnt;
            v::WriteParms p{
                m_lid, msLeft(deadline), 0, last && end ? v::kFlagEnd : 0, {buf + written, block}};
            v::WriteResp resp;
            ViStatus st = call(v::DeviceWrite, p, resp, withGrace(deadline), kSmallReply);
            if (st != VI_SUCCESS)
                return st;
            // An instrument never takes more than it was given.
            written += std::min(resp.size, block);
            if (resp.error != v::NoError)
                return statusOf(resp.error);
            if (resp.size == 0 && block > 0 && Clock::now() >= deadline)
                return VI_ERROR_TMO;
        } while (written < cnt);
        return VI_SUCCESS;
    }

    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        got = 0;
        if (cnt == 0)
            return VI_SUCCESS_MAX_CNT;
        const Deadline deadline = ioDeadline(io);
        while (true) {
            const uint32_t request = std::min<uint32_t>(cnt - got, kMaxReadRequest);
            v::ReadParms p{
                m_lid,      request, msLeft(deadline), 0, io.termCharEn ? v::kFlagTermCharSet : 0,
                io.termChar};
            v::ReadResp resp;
            // The reply holds at most what was asked, plus its headers.
            ViStatus st = call(v::DeviceRead, p, resp, withGrace(deadline), size_t(request) + 64);
            if (st != VI_SUCCESS)
                return st;
            if (resp.data.size > request)
                return VI_ERROR_IO;  // more than asked: a broken instrument
            std::memcpy(buf + got, resp.data.data, resp.data.size);
            got += resp.data.size;
            if (resp.error != v::NoError)
                return statusOf(resp.error);
            // END says more than the termination character at the same byte.
            if ((resp.reason & v::kReasonEnd) && !io.suppressEndEn)
                return VI_SUCCESS;
            if ((resp.reason & v::kReasonTermChar) && io.termCharEn)
                return VI_SUCCESS_TERM_CHAR;
            if (got == cnt)
                return VI_SUCCESS_MAX_CNT;
            if (Clock::now() >= deadline)
                return VI_ERROR_TMO;
        }
    }

    ViStatus readStb(ViUInt16 &stb, const IoSettings &io) override {
        v::ReadStbResp resp;
        ViStatus st = generic(v::DeviceReadStb, io, resp);
        stb = resp.stb;
        return st;
    }
    ViStatus assertTrigger(const IoSettings &io) override {
        v::DeviceError resp;
        return generic(v::DeviceTrigger, io, resp);
    }
    ViStatus clear(const IoSettings &io) override {
        v::DeviceError resp;
        return generic(v::DeviceClear, io, resp);
    }
    ViStatus controlRen(ViUInt16 mode, const IoSettings &io) override {
        v::DeviceError resp;
        switch (mode) {
            case VI_GPIB_REN_DEASSERT:
            case VI_GPIB_REN_DEASSERT_GTL:
            case VI_GPIB_REN_ADDRESS_GTL:
                return generic(v::DeviceLocal, io, resp);
            case VI_GPIB_REN_ASSERT:
            case VI_GPIB_REN_ASSERT_ADDRESS:
            case VI_GPIB_REN_ASSERT_LLO:
            case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
                return generic(v::DeviceRemote, io, resp);
            default:
                return VI_ERROR_INV_MODE;
        }
    }
    // Nothing is buffered on our side: replies are asked for as they are read.
    ViStatus flush(ViUInt16, const IoSettings &) override { return VI_SUCCESS; }

    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        switch (attr) {
            case VI_ATTR_TCPIP_NODELAY:
                return m_core->connection().setNoDelay(value != 0);
            case VI_ATTR_TCPIP_KEEPALIVE:
                return m_core->connection().setKeepAlive(value != 0);
            default:
                return VI_SUCCESS;
        }
    }

    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        switch (attr) {
            case VI_ATTR_INTF_INST_NAME:
                out.text = interfaceName(m_name, "VXI-11");
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_ADDR:
                out.text = m_core->connection().peerAddress();
                return VI_SUCCESS;
            default:
                return std::nullopt;
        }
    }

    void cancel() override { m_core->connection().cancel(); }
    void resumeAfterCancel() override { m_core->connection().resume(); }

    // An exclusive lock is the instrument's own (device_lock), waited for
    // up to viLock's time-out; VXI-11 has no shared locks, so a shared one
    // stays between the sessions of this process.
    ViStatus lock(ViAccessMode type, ViUInt32 timeout, const std::string &) override {
        if (type != VI_EXCLUSIVE_LOCK) {
            ++m_sharedLocks;
            return VI_SUCCESS;
        }
        if (m_deviceLocks > 0) {
            ++m_deviceLocks;
            return VI_SUCCESS;
        }
        if (m_lockedAtOpen) {  // viOpen's lock, taken with the link
            m_lockedAtOpen = false;
            m_deviceLocks = 1;
            return VI_SUCCESS;
        }
        const Deadline deadline = deadlineIn(timeout);
        v::DeviceError resp;
        ViStatus st = call(v::DeviceLock, v::LockParms{m_lid, v::kFlagWaitLock, msLeft(deadline)},
                           resp, withGrace(deadline), kSmallReply);
        if (st == VI_SUCCESS && resp.error != v::NoError)
            st = resp.error == v::DeviceLocked ? VI_ERROR_TMO : statusOf(resp.error);
        if (st == VI_SUCCESS)
            m_deviceLocks = 1;
        return st;
    }

    void unlock() override {
        if (m_deviceLocks > 0) {
            if (--m_deviceLocks == 0) {
                v::DeviceError resp;
                call(v::DeviceUnlock, v::LinkId{m_lid}, resp, deadlineIn(kCloseMs), kSmallReply);
            }
        } else if (m_sharedLocks > 0) {
            --m_sharedLocks;
        }
    }

private:
    // One call on the core channel. A call given up on (time-out, cancel)
    // is ended at the instrument through the abort channel; its reply, if
    // it still comes, is skipped by its transaction id.
    template <typename Args, typename Resp>
    ViStatus call(uint32_t procedure, const Args &args, Resp &resp, Deadline deadline,
                  size_t maxReply, bool recover = true) {
        std::lock_guard<std::mutex> guard(m_callMutex);
        const uint32_t xid = m_core->nextXid();
        size_t results = 0;
        ViStatus st = m_core->call(v::callRecord(xid, v::kCoreProgram, procedure, args), xid,
                                   maxReply, deadline, m_reply, results);
        if (st == VI_ERROR_TMO || st == VI_ERROR_ABORT) {
            if (recover)
                abortAtInstrument();
            return st;
        }
        if (st != VI_SUCCESS)
            return st;
        XdrReader r(m_reply.data() + results, m_reply.size() - results);
        return v::decode(r, resp) ? VI_SUCCESS : VI_ERROR_IO;
    }

    template <typename Resp>
    ViStatus generic(uint32_t procedure, const IoSettings &io, Resp &resp) {
        const Deadline deadline = ioDeadline(io);
        ViStatus st = call(procedure, v::GenericParms{m_lid, 0, 0, msLeft(deadline)}, resp,
                           withGrace(deadline), kSmallReply);
        if (st != VI_SUCCESS)
            return st;
        return statusOf(resp.error);
    }

    // device_abort on the abort channel, connected the first time it is
    // needed. A failure leaves the instrument to finish on its own.
    void abortAtInstrument() {
        if (!m_linked || m_abortPort == 0)
            return;
        const Deadline deadline = deadlineIn(kAbortMs);
        if (!m_abort) {
            std::unique_ptr<Connection> conn;
            if (Connection::open(m_host, m_abortPort, deadline, nullptr, conn) != VI_SUCCESS)
                return;
            conn->setNoDelay(true);
            m_abort = std::make_unique<rpc::Client>(std::move(conn));
        }
        const uint32_t xid = m_abort->nextXid();
        std::vector<uint8_t> reply;
        size_t results = 0;
        if (m_abort->call(v::callRecord(xid, v::kAbortProgram, v::DeviceAbort, v::LinkId{m_lid}),
                          xid, kSmallReply, deadline, reply, results) != VI_SUCCESS)
            m_abort.reset();  // connected afresh next time
    }

    void openInterruptChannel(Deadline deadline, EventSink &events) {
        uint32_t addr = 0;
        std::string text, error;
        if (!localIpv4(m_core->connection(), addr, text))
            return;  // the channel's address is IPv4 only
        std::vector<uint8_t> handle(8);
        const uint64_t tag = reinterpret_cast<uintptr_t>(this) ^ uint64_t(::getpid()) << 32;
        std::memcpy(handle.data(), &tag, sizeof tag);
        auto server = std::make_unique<InterruptServer>(events, handle);
        if (!server->listen(text, error))
            return;
        server->start();
        v::DeviceError resp;
        if (call(v::CreateIntrChan,
                 v::RemoteFunc{addr, server->port(), v::kIntrProgram, v::kVersion, v::kFamilyTcp},
                 resp, deadline, kSmallReply, false) != VI_SUCCESS ||
            resp.error != v::NoError)
            return;  // an instrument without service requests
        m_intrChannel = true;
        v::DeviceError enabled;
        if (call(v::DeviceEnableSrq,
                 v::EnableSrqParms{m_lid, true, {handle.data(), uint32_t(handle.size())}}, enabled,
                 deadline, kSmallReply, false) != VI_SUCCESS ||
            enabled.error != v::NoError)
            return;
        m_interrupt = std::move(server);
    }

    // destroy_link on every close: instruments keep a link until told, and
    // many take only a few.
    void close() {
        m_core->connection().resume();
        const Deadline deadline = deadlineIn(kCloseMs);
        if (m_intrChannel) {
            v::DeviceError resp;
            std::lock_guard<std::mutex> guard(m_callMutex);
            const uint32_t xid = m_core->nextXid();
            size_t results = 0;
            m_core->call(v::callRecord(xid, v::kCoreProgram, v::DestroyIntrChan), xid, kSmallReply,
                         deadline, m_reply, results);
        }
        if (m_linked) {
            v::DeviceError resp;
            call(v::DestroyLink, v::LinkId{m_lid}, resp, deadline, kSmallReply, false);
        }
        if (m_interrupt)
            m_interrupt->stop();
    }

    ResourceName m_name;
    std::string m_host;
    std::unique_ptr<rpc::Client> m_core;
    std::unique_ptr<rpc::Client> m_abort;
    std::unique_ptr<InterruptServer> m_interrupt;
    std::mutex m_callMutex;  // viLock runs beside I/O
    std::vector<uint8_t> m_reply;
    int32_t m_lid = 0;
    bool m_linked = false;
    bool m_intrChannel = false;
    uint16_t m_abortPort = 0;
    uint32_t m_maxRecvSize = 1;
    unsigned m_deviceLocks = 0;
    bool m_lockedAtOpen = false;
    unsigned m_sharedLocks = 0;
};

// "inst0" when the name has no LAN device name.
std::string deviceName(const ResourceName &name) {
    return name.lanDevice.empty() ? "inst0" : name.lanDevice;
}

// The core channel's port from the instrument's portmapper.
ViStatus corePort(const std::string &host, Deadline deadline, uint16_t &port) {
    std::unique_ptr<Connection> conn;
    ViStatus st = Connection::open(host, rpc::pmap::kPort, deadline, nullptr, conn);
    if (st != VI_SUCCESS)
        return st;
    rpc::Client pm(std::move(conn));
    const uint32_t xid = pm.nextXid();
    std::vector<uint8_t> reply;
    size_t results = 0;
    st = pm.call(rpc::pmap::getPortCall(xid, v::kCoreProgram, v::kVersion), xid, kSmallReply,
                 deadline, reply, results);
    if (st != VI_SUCCESS)
        return st == VI_ERROR_TMO ? st : VI_ERROR_RSRC_NFOUND;
    XdrReader r(reply.data() + results, reply.size() - results);
    if (!rpc::pmap::decodePort(r, port) || port == 0)
        return VI_ERROR_RSRC_NFOUND;  // no VXI-11 server there
    return VI_SUCCESS;
}

ViStatus openLinked(const ResourceName &name, Deadline deadline, const AttrMap &initial,
                    EventSink *events, std::unique_ptr<Vxi11Instrument> &out) {
    uint16_t port = 0;
    ViStatus st = corePort(name.host, deadline, port);
    if (st != VI_SUCCESS)
        return st;
    std::unique_ptr<Connection> conn;
    st = Connection::open(name.host, port, deadline, nullptr, conn);
    if (st != VI_SUCCESS)
        return st;
    conn->setNoDelay(initialValue(initial, VI_ATTR_TCPIP_NODELAY, VI_TRUE) != 0);
    conn->setKeepAlive(initialValue(initial, VI_ATTR_TCPIP_KEEPALIVE, VI_FALSE) != 0);
    auto instrument = std::make_unique<Vxi11Instrument>(
        name, name.host, std::make_unique<rpc::Client>(std::move(conn)));
    const bool lock =
        initialValue(initial, VI_ATTR_RSRC_LOCK_STATE, VI_NO_LOCK) == VI_EXCLUSIVE_LOCK;
    st = instrument->link(deviceName(name), lock, deadline, events);
    if (st != VI_SUCCESS)
        return st;
    out = std::move(instrument);
    return VI_SUCCESS;
}

}  // namespace

ViStatus openVxi11Instrument(const ResourceName &name, ViUInt32 openTimeout, const AttrMap &initial,
                             EventSink &events, std::unique_ptr<Instrument> &out) {
    std::unique_ptr<Vxi11Instrument> instrument;
    ViStatus st =
        openLinked(name, deadlineIn(openTimeoutMs(openTimeout)), initial, &events, instrument);
    if (st != VI_SUCCESS)
        return st;
    out = std::move(instrument);
    return VI_SUCCESS;
}

bool probeVxi11(const ResourceName &name, ViUInt32 timeoutMs) {
    std::unique_ptr<Vxi11Instrument> instrument;
    return openLinked(name, deadlineIn(timeoutMs), {}, nullptr, instrument) == VI_SUCCESS;
}

}  // namespace pvisa::lan
