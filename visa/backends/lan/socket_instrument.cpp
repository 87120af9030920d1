// Raw socket instruments (TCPIP::host::port::SOCKET): bytes both ways and
// nothing else. No END travels on the wire, so a read ends at the
// termination character (when enabled), the count or the time-out; the
// 488.2 operations go as strings when VI_ATTR_IO_PROT asks so.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "lan_common.h"
#include "lan_instruments.h"

namespace pvisa::lan {

namespace {

// How long the line must be quiet before a device clear on a raw socket is done.
constexpr int kClearQuietMs = 50;

class SocketInstrument : public Instrument {
public:
    SocketInstrument(ResourceName name, std::unique_ptr<Connection> conn)
        : m_name(std::move(name)), m_conn(std::move(conn)) {}

    Capabilities capabilities() const override {
        Capabilities c;
        c.strings4882 = true;
        c.end = Capabilities::End::None;
        c.minTimeoutMs = kMinTimeoutMs;
        return c;
    }

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool, const IoSettings &io,
                   ViUInt32 &written) override {
        size_t sent = 0;
        const ViStatus st = m_conn->sendAll(buf, cnt, ioDeadline(io), &sent);
        written = static_cast<ViUInt32>(sent);
        return st;
    }

    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        got = 0;
        if (cnt == 0)
            return VI_SUCCESS_MAX_CNT;
        const Deadline deadline = ioDeadline(io);
        const int stop = io.termCharEn ? io.termChar : -1;
        // Bytes that came after a termination character last time.
        if (m_pendingPos < m_pending.size()) {
            size_t n = std::min<size_t>(m_pending.size() - m_pendingPos, cnt);
            bool atChar = false;
            if (stop >= 0) {
                if (const void *hit = std::memchr(m_pending.data() + m_pendingPos, stop, n)) {
                    n = static_cast<size_t>(static_cast<const char *>(hit) -
                                            (m_pending.data() + m_pendingPos)) +
                        1;
                    atChar = true;
                }
            }
            std::memcpy(buf, m_pending.data() + m_pendingPos, n);
            m_pendingPos += n;
            got = static_cast<ViUInt32>(n);
            if (m_pendingPos == m_pending.size()) {
                m_pending.clear();
                m_pendingPos = 0;
            }
            if (atChar)
                return VI_SUCCESS_TERM_CHAR;
            if (got == cnt)
                return VI_SUCCESS_MAX_CNT;
        }
        // Straight into the caller's buffer; what follows a termination
        // character is kept for the next read.
        for (;;) {
            size_t n = 0;
            ViStatus st = m_conn->recvNow(buf + got, cnt - got, n);
            if (st == VI_SUCCESS && n == 0) {
                if (io.tmoValue == VI_TMO_IMMEDIATE)
                    return VI_ERROR_TMO;
                st = m_conn->recvSome(buf + got, cnt - got, deadline, n);
            }
            if (n > 0 && stop >= 0) {
                if (const void *hit = std::memchr(buf + got, stop, n)) {
                    const size_t upTo =
                        static_cast<size_t>(static_cast<const ViByte *>(hit) - (buf + got)) + 1;
                    m_pending.assign(reinterpret_cast<const char *>(buf + got + upTo), n - upTo);
                    m_pendingPos = 0;
                    got += static_cast<ViUInt32>(upTo);
                    return VI_SUCCESS_TERM_CHAR;
                }
            }
            got += static_cast<ViUInt32>(n);
            if (st != VI_SUCCESS)
                return st;
            if (got == cnt)
                return VI_SUCCESS_MAX_CNT;
        }
    }

    // A raw socket has no device clear of its own: what the instrument sent
    // goes, and so does what it is still sending (the answer to the last
    // query may be on its way) until the line has been quiet for a while,
    // within the session's time-out.
    ViStatus clear(const IoSettings &io) override {
        const Deadline deadline = ioDeadline(io);
        for (;;) {
            if (ViStatus st = dropInput(); st != VI_SUCCESS)
                return st;
            const Deadline quiet =
                std::min(deadline, Clock::now() + std::chrono::milliseconds(kClearQuietMs));
            if (m_conn->waitReadable(quiet) != VI_SUCCESS || Clock::now() >= deadline)
                return VI_SUCCESS;
        }
    }

    ViStatus flush(ViUInt16 mask, const IoSettings &) override {
        if (mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD))
            dropInput();
        return VI_SUCCESS;  // writes are not buffered
    }

    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        switch (attr) {
            case VI_ATTR_TCPIP_NODELAY:
                return m_conn->setNoDelay(value != 0);
            case VI_ATTR_TCPIP_KEEPALIVE:
                return m_conn->setKeepAlive(value != 0);
            default:
                return VI_SUCCESS;
        }
    }

    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        switch (attr) {
            case VI_ATTR_INTF_INST_NAME:
                out.text = interfaceName(m_name, "socket");
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_ADDR:
                out.text = m_conn->peerAddress();
                return VI_SUCCESS;
            default:
                return std::nullopt;
        }
    }

    // The most common trouble with sockets: no termination character set,
    // so every read runs into its time-out.
    std::optional<std::string> describe(ViStatus status) const override {
        if (status != VI_ERROR_TMO)
            return std::nullopt;
        return "VI_ERROR_TMO: The time-out expired before the operation completed. A raw socket "
               "carries no END: a read ends only at the termination character (set "
               "VI_ATTR_TERMCHAR_EN), the count or the time-out.";
    }

    void cancel() override { m_conn->cancel(); }
    void resumeAfterCancel() override { m_conn->resume(); }

private:
    // What has arrived and was not read goes: kept bytes and the socket's.
    ViStatus dropInput() {
        m_pending.clear();
        m_pendingPos = 0;
        char scratch[4096];
        for (;;) {
            size_t n = 0;
            if (ViStatus st = m_conn->recvNow(scratch, sizeof scratch, n);
                st != VI_SUCCESS || n == 0)
                return st;
        }
    }

    ResourceName m_name;
    std::unique_ptr<Connection> m_conn;
    std::string m_pending;
    size_t m_pendingPos = 0;
};

}  // namespace

ViStatus openSocketInstrument(const ResourceName &name, ViUInt32 openTimeout,
                              const AttrMap &initial, EventSink &,
                              std::unique_ptr<Instrument> &out) {
    std::unique_ptr<Connection> conn;
    ViStatus st = Connection::open(name.host, name.port, deadlineIn(openTimeoutMs(openTimeout)),
                                   nullptr, conn);
    if (st != VI_SUCCESS)
        return st;
    conn->setNoDelay(initialValue(initial, VI_ATTR_TCPIP_NODELAY, VI_TRUE) != 0);
    conn->setKeepAlive(initialValue(initial, VI_ATTR_TCPIP_KEEPALIVE, VI_FALSE) != 0);
    out = std::make_unique<SocketInstrument>(name, std::move(conn));
    return VI_SUCCESS;
}

bool probeSocket(const ResourceName &name, ViUInt32 timeoutMs) {
    std::unique_ptr<Connection> conn;
    return Connection::open(name.host, name.port, deadlineIn(timeoutMs), nullptr, conn) ==
           VI_SUCCESS;
}

}  // namespace pvisa::lan
