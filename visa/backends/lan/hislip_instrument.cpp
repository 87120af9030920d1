// HiSLIP instruments (TCPIP::host::hislip<N>[,port]::INSTR), version 1.0.
// The synchronous channel carries the data, read in the caller's thread
// straight into its buffer; the asynchronous channel carries the status
// byte, locks, remote/local, the device clear and the instrument's service
// requests, read by a thread of the session's own.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "hislip.h"
#include "lan_common.h"
#include "lan_instruments.h"

namespace pvisa::lan {

namespace {

using hislip::Type;

// The byte a type or code goes on the wire as.
template <class E>
uint8_t code(E e) {
    return static_cast<uint8_t>(e);
}

// Payloads we keep (error texts): longer ones are cut, the rest skipped.
constexpr size_t kTextBound = 1024;
// ViVersion of HiSLIP 1.0 (major in bits 31-20, minor in 19-8).
constexpr ViVersion kVersion10 = 0x00100000;

// Three mutexes are taken in the order m_syncMutex, m_requestMutex, m_asyncMutex. A transfer holds
// the first throughout and may make an asynchronous request inside it, as the device clear does.
// The reader thread takes m_asyncMutex alone, so it can deliver the answer such a transfer is
// waiting for; making it take m_syncMutex would deadlock the two.
class HislipInstrument : public Instrument {
public:
    HislipInstrument(ResourceName name, EventSink &events)
        : m_name(std::move(name)), m_events(events), m_buf(65536) {}

    // m_stopping is set first so that the reader's die() returns before it touches the channels
    // being torn down here. Shutting down m_async ends the reader's unbounded receive, and the
    // join has to come before the members it uses are destroyed. Either channel may be null when
    // open() failed early.
    ~HislipInstrument() override {
        {
            std::lock_guard<std::mutex> guard(m_asyncMutex);
            m_stopping = true;
        }
        if (m_async)
            m_async->shutdown();
        if (m_sync)
            m_sync->shutdown();
        if (m_reader.joinable())
            m_reader.join();
    }

    // One deadline covers the whole handshake. The order is fixed: the answer on the synchronous
    // channel supplies the session number that the asynchronous channel must present, and the
    // message size can be negotiated once the reader thread is there to pass on the answer.
    ViStatus open(ViUInt32 openTimeout, const AttrMap &initial) {
        const Deadline deadline = deadlineIn(openTimeoutMs(openTimeout));
        // "hislip0,4880" gives "hislip0"; without a comma, find returns npos and the whole name is
        // taken.
        const std::string subAddress = m_name.lanDevice.substr(0, m_name.lanDevice.find(','));
        ViStatus st = Connection::open(m_name.host, m_name.port, deadline, nullptr, m_sync);
        if (st != VI_SUCCESS)
            return st;
        m_sync->setNoDelay(true);
        st = sendSync(Type::Initialize, 0, (uint32_t(hislip::kVersion10) << 16) | hislip::kVendorId,
                      subAddress.data(), subAddress.size(), deadline);
        hislip::Header h;
        if (st == VI_SUCCESS)
            st = readHeader(h, deadline);
        // A server that hangs up instead of answering counts as no such instrument rather than as
        // a lost session.
        if (st != VI_SUCCESS)
            return st == VI_ERROR_CONN_LOST ? VI_ERROR_RSRC_NFOUND : st;
        if (h.type != code(Type::InitializeResponse)) {
            // No instrument at that sub-address, or no HiSLIP server at all.
            return VI_ERROR_RSRC_NFOUND;
        }
        if (h.length > 0 && skip(h.length, deadline, nullptr) != VI_SUCCESS)
            return VI_ERROR_RSRC_NFOUND;
        // A newer server agrees on our version; one older than 1.0 there is not.
        m_serverVersion = static_cast<uint16_t>(h.param >> 16);
        if (m_serverVersion < hislip::kVersion10)
            return VI_ERROR_RSRC_NFOUND;
        // Bit 0 of the control byte is the mode the server starts in: set for overlapped, clear
        // for synchronized.
        m_overlap = (h.control & 1) != 0;
        // The parameter holds the version in its upper half and the session in its lower:
        // 0x01000007 means version 0x0100, session 7.
        const uint16_t sessionId = static_cast<uint16_t>(h.param & 0xFFFF);

        st = Connection::open(m_name.host, m_name.port, deadline, nullptr, m_async);
        if (st != VI_SUCCESS)
            return st;
        m_async->setNoDelay(true);
        // The session number ties this second connection to the first one.
        const std::string init = hislip::message(Type::AsyncInitialize, 0, sessionId);
        st = m_async->sendAll(init.data(), init.size(), deadline);
        if (st != VI_SUCCESS)
            return st;
        // Read the answer here, before the reader thread takes the channel.
        hislip::Parser parser(kTextBound, kTextBound);
        hislip::Header reply;
        std::string payload;
        st = readAsyncDirect(parser, deadline, reply, payload);
        if (st != VI_SUCCESS)
            return st == VI_ERROR_CONN_LOST ? VI_ERROR_RSRC_NFOUND : st;
        if (reply.type != code(Type::AsyncInitializeResponse))
            return VI_ERROR_RSRC_NFOUND;
        m_keepAlive = initialValue(initial, VI_ATTR_TCPIP_KEEPALIVE, VI_FALSE) != 0;
        m_sync->setKeepAlive(m_keepAlive);
        m_async->setKeepAlive(m_keepAlive);
        // From here on the reader alone receives on m_async; other threads just send on it. The
        // parser moves along with it, and the lambda is mutable because readerLoop takes the
        // parser by non-const reference.
        m_reader = std::thread([this, p = std::move(parser)]() mutable { readerLoop(p); });
        // The largest message each side takes.
        m_maxMessageKb =
            static_cast<ViUInt32>(initialValue(initial, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1024));
        // This waits for an answer that the reader hands over, so it cannot move above the
        // thread's start.
        return negotiateMaxMessage(deadline);
    }

    Capabilities capabilities() const override {
        Capabilities c;
        c.statusByte = c.trigger = c.clear = c.ren = true;
        c.serviceRequests = true;
        c.end = Capabilities::End::WithData;
        return c;
    }

    // Splits the data into messages the server accepts, each with its own MessageID, and marks
    // just the last one DataEnd, and that one only if the caller asked for END. `written` grows
    // after a whole message has been sent, so after a failure it counts complete messages.
    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                   ViUInt32 &written) override {
        written = 0;
        std::lock_guard<std::mutex> guard(m_syncMutex);
        const Deadline deadline = ioDeadline(io);
        if (ViStatus st = ready(deadline); st != VI_SUCCESS)
            return st;
        if (cnt == 0 && !end)
            return VI_SUCCESS;
        // With no limit known (UINT64_MAX) the chunk is capped at 1 GiB; a limit no larger than a
        // header still gives one byte, so the loop below moves forward.
        const uint64_t serverMax = m_serverMax.load();
        // Within the server's largest message, header included.
        const size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(
            serverMax > hislip::kHeaderSize ? serverMax - hislip::kHeaderSize : 1, 1, 1u << 30));
        size_t pos = 0;
        // The body runs once even for cnt 0, because END without data still needs an empty DataEnd
        // message.
        do {
            const size_t n = std::min<size_t>(chunk, cnt - pos);
            const bool last = pos + n == cnt;
            // takeRmtDelivered clears the flag as it reads it, so of several chunks the first
            // reports the delivered response and the rest send 0.
            ViStatus st = sendSync(last && end ? Type::DataEnd : Type::Data, takeRmtDelivered(),
                                   nextMessageId(), buf + pos, n, deadline);
            if (st != VI_SUCCESS)
                return failed(st);
            pos += n;
            written = static_cast<ViUInt32>(pos);
        } while (pos < cnt);
        return VI_SUCCESS;
    }

    // Alternates between taking a header and copying that message's payload. The position inside a
    // message lives in members, so a read that stops at its count, at the termination character or
    // at a time-out is continued by the next call. A Data message that runs out does not end the
    // read; the loop goes on to the next header.
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        got = 0;
        if (cnt == 0)
            return VI_SUCCESS_MAX_CNT;
        std::lock_guard<std::mutex> guard(m_syncMutex);
        const Deadline deadline = ioDeadline(io);
        if (ViStatus st = ready(deadline); st != VI_SUCCESS)
            return st;
        // -1 stands for no termination character, which lets 0 be used as one.
        const int stop = io.termCharEn ? io.termChar : -1;
        for (;;) {
            if (m_msgOpen) {
                if (isStale(m_msgId)) {
                    // A late answer to an earlier, interrupted query.
                    if (ViStatus st = skipLeft(m_msgLeft, deadline); st != VI_SUCCESS)
                        return failed(st);
                    m_msgOpen = false;
                    continue;
                }
                bool atChar = false;
                if (ViStatus st = copyPayload(buf, cnt, got, stop, atChar, io, deadline);
                    st != VI_SUCCESS)
                    return failed(st);
                // This also holds for a message without payload, which copyPayload leaves
                // untouched.
                const bool ended = m_msgLeft == 0;
                if (ended)
                    m_msgOpen = false;
                // END is tested before the count, so a response that exactly fills the buffer ends
                // with VI_SUCCESS. A 10-byte DataEnd read 4 bytes at a time gives
                // VI_SUCCESS_MAX_CNT twice, then 2 bytes with VI_SUCCESS. With suppressEndEn the
                // read carries on into the next message.
                if (ended && m_msgEnd && !io.suppressEndEn) {
                    m_rmtDelivered = true;
                    return atChar ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS;
                }
                if (atChar)
                    return VI_SUCCESS_TERM_CHAR;
                if (got == cnt)
                    return VI_SUCCESS_MAX_CNT;
                continue;
            }
            // An immediate read goes on to the header only if bytes are buffered or the socket has
            // some; otherwise it reports a time-out at once.
            if (io.tmoValue == VI_TMO_IMMEDIATE && m_pos == m_len &&
                m_sync->waitReadable(Clock::now()) != VI_SUCCESS)
                return VI_ERROR_TMO;
            hislip::Header h;
            if (ViStatus st = readHeader(h, deadline); st != VI_SUCCESS)
                return failed(st);
            switch (static_cast<Type>(h.type)) {
                case Type::Data:
                case Type::DataEnd:
                    // Just the header is recorded here; the next turn of the loop checks its
                    // MessageID and copies the payload.
                    m_msgOpen = true;
                    m_msgEnd = h.type == code(Type::DataEnd);
                    m_msgLeft = h.length;
                    m_msgId = h.param;
                    break;
                default:
                    if (ViStatus st = otherSyncMessage(h, deadline); st != VI_SUCCESS)
                        return failed(st);
                    break;
            }
        }
    }

    // Runs on the asynchronous channel without m_syncMutex, so the status byte can be fetched
    // while another thread is blocked in a read. That is why the two values it sends are atomics.
    // The delivered flag is reported but left set for the next synchronous message.
    ViStatus readStb(ViUInt16 &stb, const IoSettings &io) override {
        hislip::Header reply;
        const ViStatus st =
            asyncRequest(Type::AsyncStatusQuery, m_rmtDelivered ? 1 : 0, m_lastSentId,
                         std::string(), Type::AsyncStatusResponse, ioDeadline(io), reply);
        if (st == VI_SUCCESS)
            stb = reply.control;
        return st;
    }

    // A trigger uses up a MessageID just as data does, so in synchronized mode answers to anything
    // sent earlier become stale.
    ViStatus assertTrigger(const IoSettings &io) override {
        std::lock_guard<std::mutex> guard(m_syncMutex);
        const Deadline deadline = ioDeadline(io);
        if (ViStatus st = ready(deadline); st != VI_SUCCESS)
            return st;
        return failed(
            sendSync(Type::Trigger, takeRmtDelivered(), nextMessageId(), nullptr, 0, deadline));
    }

    // Checks deadStatus() instead of calling ready(), which would first carry out an owed clear
    // and so make this a second one.
    ViStatus clear(const IoSettings &io) override {
        std::lock_guard<std::mutex> guard(m_syncMutex);
        if (ViStatus st = deadStatus(); st != VI_SUCCESS)
            return st;
        return deviceClear(ioDeadline(io));
    }

    // The mode number itself is the control code. The answer carries nothing used here; its
    // arrival with the expected type is the success.
    ViStatus controlRen(ViUInt16 mode, const IoSettings &io) override {
        hislip::Header reply;
        return asyncRequest(Type::AsyncRemoteLocalControl, static_cast<uint8_t>(mode), m_lastSentId,
                            std::string(), Type::AsyncRemoteLocalResponse, ioDeadline(io), reply);
    }

    ViStatus flush(ViUInt16 mask, const IoSettings &io) override {
        if (!(mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)))
            return VI_SUCCESS;  // writes are not buffered
        // The rest of the response being read goes, as far as it has come.
        std::lock_guard<std::mutex> guard(m_syncMutex);
        // skipLeft counts m_msgLeft down as it goes, so after a time-out the message stays open at
        // the right byte. Messages behind the current one are not touched.
        if (m_msgOpen) {
            const ViStatus st = skipLeft(m_msgLeft, ioDeadline(io));
            if (st != VI_SUCCESS)
                return failed(st);
            m_msgOpen = false;
        }
        return VI_SUCCESS;
    }

    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        switch (attr) {
            case VI_ATTR_TCPIP_KEEPALIVE:
                m_sync->setKeepAlive(value != 0);
                return m_async->setKeepAlive(value != 0);
            case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
                // The mode changes with a device clear, before the next transfer.
                if ((value != 0) != m_overlap.load()) {
                    // The wanted mode is stored before the flag, so a thread that sees
                    // m_modeChange set finds the value belonging to it.
                    m_wantOverlap = value != 0;
                    m_modeChange = true;
                }
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
                m_maxMessageKb = static_cast<ViUInt32>(value);
                // Takes effect at once, with a limit of its own because attribute calls carry no
                // I/O time-out.
                return negotiateMaxMessage(deadlineIn(kDefaultOpenTimeoutMs));
            default:
                return VI_SUCCESS;
        }
    }

    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        switch (attr) {
            case VI_ATTR_INTF_INST_NAME:
                out.text = interfaceName(m_name, "HiSLIP");
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_ADDR:
                out.text = m_sync->peerAddress();
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_IS_HISLIP:
                out.number = VI_TRUE;
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_HISLIP_VERSION:
                out.number = kVersion10;
                return VI_SUCCESS;
            case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
                // A mode change that still waits for its device clear is already reported as set,
                // so a caller reads back what it wrote.
                out.number = (m_modeChange ? m_wantOverlap.load() : m_overlap.load()) ? 1 : 0;
                return VI_SUCCESS;
            default:
                // Nothing, as opposed to an error status, marks an attribute not answered by this
                // class.
                return std::nullopt;
        }
    }

    // Ends both kinds of wait: asyncRequest's on the condition variable and a transfer's on the
    // synchronous socket. It must not take m_syncMutex, which the transfer to be ended is holding.
    // Setting the flag under m_asyncMutex keeps it from slipping in between a waiter's check and
    // its sleep.
    void cancel() override {
        {
            std::lock_guard<std::mutex> guard(m_asyncMutex);
            m_cancelled = true;
        }
        m_asyncChanged.notify_all();
        m_sync->cancel();
    }
    void resumeAfterCancel() override {
        m_sync->resume();
        std::lock_guard<std::mutex> guard(m_asyncMutex);
        m_cancelled = false;
    }

    // The instrument's locks: a shared lock carries its key as the lock
    // string, an exclusive one none.
    ViStatus lock(ViAccessMode type, ViUInt32 timeout, const std::string &key) override {
        // Nested locks are merely counted: lock, lock, unlock, unlock sends one request, at the
        // first call, and one release, at the last.
        if (m_lockDepth > 0) {
            ++m_lockDepth;
            return VI_SUCCESS;  // the instrument's lock is held already
        }
        // The instrument times the wait itself, from the time-out passed as the parameter. Waiting
        // 5 seconds longer here lets its refusal arrive: a 2000 ms lock is given 7000 ms before
        // the host gives up.
        const Deadline deadline = timeout == VI_TMO_INFINITE
                                      ? Deadline::max()
                                      : deadlineIn(timeout) + std::chrono::seconds(5);
        hislip::Header reply;
        const ViStatus st = asyncRequest(Type::AsyncLock, hislip::kLockRequest, timeout,
                                         type == VI_SHARED_LOCK ? key : std::string(),
                                         Type::AsyncLockResponse, deadline, reply);
        if (st != VI_SUCCESS)
            return st;
        if (reply.control == hislip::kLockSuccess) {
            ++m_lockDepth;
            return VI_SUCCESS;
        }
        // A plain failure means the wait for the lock ran out; any other code is reported as the
        // resource being locked.
        return reply.control == hislip::kLockFailure ? VI_ERROR_TMO : VI_ERROR_RSRC_LOCKED;
    }
    void unlock() override {
        // Without a lock held nothing happens; otherwise the count drops here, and the release
        // goes out when it reaches 0.
        if (m_lockDepth == 0 || --m_lockDepth > 0)
            return;
        hislip::Header reply;
        // The result is dropped because unlock() has no way to report it; the depth is 0 whatever
        // the instrument answers.
        asyncRequest(Type::AsyncLock, hislip::kLockRelease, m_lastSentId, std::string(),
                     Type::AsyncLockResponse, deadlineIn(kDefaultOpenTimeoutMs), reply);
    }

    // Adds the recorded reason to two statuses; for others, or when no reason was recorded, the
    // caller gets nothing.
    std::optional<std::string> describe(ViStatus status) const override {
        std::lock_guard<std::mutex> guard(m_asyncMutex);
        if (status == VI_ERROR_CONN_LOST && !m_deadReason.empty())
            return "VI_ERROR_CONN_LOST: The HiSLIP session has ended: " + m_deadReason;
        if (status == VI_ERROR_IO && !m_lastError.empty())
            return "VI_ERROR_IO: The instrument refused a HiSLIP message: " + m_lastError;
        return std::nullopt;
    }

private:
    // ---- the synchronous channel ----

    uint32_t nextMessageId() {
        // The ID is published before it is sent, so isStale() and the status query already refer
        // to the message about to go out. Steps are of 2 and wrap around as unsigned arithmetic
        // does.
        m_lastSentId = m_nextId;
        m_nextId += 2;
        return m_lastSentId;
    }
    // The exchange reads and clears in one step, so each delivered response is reported by one
    // message.
    uint8_t takeRmtDelivered() { return m_rmtDelivered.exchange(false) ? 1 : 0; }

    // Synchronized mode: a response is current only for the message sent
    // last; anything older was interrupted and is dropped.
    bool isStale(uint32_t id) const { return !m_overlap && id != m_lastSentId; }

    ViStatus sendSync(Type type, uint8_t control, uint32_t param, const void *payload, size_t len,
                      Deadline deadline) {
        // Header and payload go out through one sendTwo call, which spares copying the payload
        // into a joint buffer. A message without payload passes null and 0.
        uint8_t head[hislip::kHeaderSize];
        hislip::Header h;
        h.type = code(type);
        h.control = control;
        h.param = param;
        h.length = len;
        hislip::encode(h, head);
        return m_sync->sendTwo(head, sizeof head, payload, len, deadline);
    }

    // More bytes into the read-ahead buffer.
    ViStatus fill(Deadline deadline) {
        // Unread bytes are moved to the front to make room behind them: with m_pos 65530 and m_len
        // 65536, 6 bytes move and 65530 are free. Callers come here with less than a header
        // unread, so the receive is not asked for zero bytes.
        if (m_pos == m_len) {
            m_pos = m_len = 0;
        } else if (m_pos > 0) {
            std::memmove(m_buf.data(), m_buf.data() + m_pos, m_len - m_pos);
            m_len -= m_pos;
            m_pos = 0;
        }
        size_t n = 0;
        const ViStatus st =
            m_sync->recvSome(m_buf.data() + m_len, m_buf.size() - m_len, deadline, n);
        m_len += n;
        return st;
    }

    // A header is taken only whole: a time-out leaves its first bytes for
    // the next read.
    ViStatus readHeader(hislip::Header &h, Deadline deadline) {
        while (m_len - m_pos < hislip::kHeaderSize) {
            if (ViStatus st = fill(deadline); st != VI_SUCCESS)
                return st;
        }
        if (!hislip::decode(m_buf.data() + m_pos, h)) {
            const std::string text = "the instrument sent a message that does not start with HS";
            // The instrument has to be told before die() shuts the socket. This gets a second of
            // its own, independent of what is left of the caller's deadline.
            sendSync(Type::FatalError, code(hislip::Fatal::PoorlyFormedHeader), 0, text.data(),
                     text.size(), deadlineIn(1000));
            return die(text);
        }
        m_pos += hislip::kHeaderSize;
        return VI_SUCCESS;
    }

    // Drops `left` payload bytes, counting down as they go.
    ViStatus skipLeft(uint64_t &left, Deadline deadline) {
        // `left` is the caller's own counter, changed in place, so a time-out halfway leaves the
        // exact number still to drop and a later call can carry on.
        while (left > 0) {
            if (m_pos == m_len) {
                if (ViStatus st = fill(deadline); st != VI_SUCCESS)
                    return st;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, m_len - m_pos));
            m_pos += n;
            left -= n;
        }
        return VI_SUCCESS;
    }
    ViStatus skip(uint64_t len, Deadline deadline, std::string *keep) {
        while (len > 0) {
            if (m_pos == m_len) {
                if (ViStatus st = fill(deadline); st != VI_SUCCESS)
                    return st;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(len, m_len - m_pos));
            // Everything is consumed but just the first kTextBound bytes are kept: of a 3000-byte
            // text, 1024 are stored and 1976 dropped.
            if (keep && keep->size() < kTextBound)
                keep->append(reinterpret_cast<const char *>(m_buf.data() + m_pos),
                             std::min(n, kTextBound - keep->size()));
            m_pos += n;
            len -= n;
        }
        return VI_SUCCESS;
    }

    // The current message's payload into the caller's buffer: from the
    // read-ahead buffer first, then large pieces straight from the socket.
    ViStatus copyPayload(ViByte *buf, ViUInt32 cnt, ViUInt32 &got, int stop, bool &atChar,
                         const IoSettings &io, Deadline deadline) {
        atChar = false;
        // Stops at the end of the message, a full buffer or the stop character, whichever comes
        // first; the caller tells them apart by m_msgLeft, got and atChar.
        while (m_msgLeft > 0 && got < cnt && !atChar) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(m_msgLeft, cnt - got));
            if (m_pos < m_len) {
                size_t n = std::min(want, m_len - m_pos);
                if (stop >= 0) {
                    // The stop character is copied too, hence the + 1. With "ab\ncd" buffered and
                    // LF as stop, 3 bytes are taken and "cd" stays for the next read.
                    if (const void *hit = std::memchr(m_buf.data() + m_pos, stop, n)) {
                        n = static_cast<size_t>(static_cast<const uint8_t *>(hit) -
                                                (m_buf.data() + m_pos)) +
                            1;
                        atChar = true;
                    }
                }
                std::memcpy(buf + got, m_buf.data() + m_pos, n);
                m_pos += n;
                got += static_cast<ViUInt32>(n);
                m_msgLeft -= n;
                continue;
            }
            // Reading straight into the caller's buffer is ruled out with a stop character, since
            // bytes received beyond it could not be put back. With the 65536-byte buffer this path
            // starts at 32768 bytes wanted.
            if (stop < 0 && want >= m_buf.size() / 2) {
                // A large block: no copy through our buffer.
                size_t n = 0;
                // What has already arrived is taken without waiting; the wait up to the deadline
                // follows if that was nothing.
                ViStatus st = m_sync->recvNow(buf + got, want, n);
                if (st == VI_SUCCESS && n == 0) {
                    if (io.tmoValue == VI_TMO_IMMEDIATE)
                        return VI_ERROR_TMO;
                    st = m_sync->recvSome(buf + got, want, deadline, n);
                }
                // Counted before the status is looked at, so bytes that came in ahead of a failure
                // are not lost from got or m_msgLeft.
                got += static_cast<ViUInt32>(n);
                m_msgLeft -= n;
                if (st != VI_SUCCESS)
                    return st;
                continue;
            }
            // The read-ahead buffer is empty here, so an immediate read has to find bytes on the
            // socket or give up.
            if (io.tmoValue == VI_TMO_IMMEDIATE && m_sync->waitReadable(Clock::now()) != VI_SUCCESS)
                return VI_ERROR_TMO;
            if (ViStatus st = fill(deadline); st != VI_SUCCESS)
                return st;
        }
        return VI_SUCCESS;
    }

    // A message on the synchronous channel other than data.
    ViStatus otherSyncMessage(const hislip::Header &h, Deadline deadline) {
        std::string text;
        // The payload is consumed before the type is looked at, which leaves the stream at the
        // next header for every case below.
        if (ViStatus st = skip(h.length, deadline, &text); st != VI_SUCCESS)
            return st;
        switch (static_cast<Type>(h.type)) {
            case Type::Interrupted:
            case Type::DeviceClearAcknowledge:
                return VI_SUCCESS;  // what it ends was dropped by its MessageID
            case Type::FatalError:
                return die("the instrument sent FatalError " + std::to_string(h.control) +
                           (text.empty() ? std::string() : ": " + text));
            case Type::Error: {
                std::lock_guard<std::mutex> guard(m_asyncMutex);
                // Kept for describe(), which adds it to VI_ERROR_IO. Unlike FatalError, this fails
                // the current call but not the session.
                m_lastError = "Error " + std::to_string(h.control) +
                              (text.empty() ? std::string() : ": " + text);
                return VI_ERROR_IO;
            }
            default: {
                const std::string why = hislip::typeName(h.type) + " is unknown here";
                // An unknown type is answered and passed over, so the read that met it goes on.
                sendSync(Type::Error, code(hislip::Error::UnrecognizedType), 0, why.data(),
                         why.size(), deadline);
                return VI_SUCCESS;
            }
        }
    }

    // Before a transfer: a device clear still owed (an earlier one was cut
    // short, or the mode is to change).
    ViStatus ready(Deadline deadline) {
        // A dead session is reported first, because a device clear needs both channels.
        if (ViStatus st = deadStatus(); st != VI_SUCCESS)
            return st;
        if (m_clearOwed || m_modeChange)
            return deviceClear(deadline);
        return VI_SUCCESS;
    }

    // The HiSLIP device clear: AsyncDeviceClear, then DeviceClearComplete
    // with the mode wanted, and everything on the synchronous channel
    // dropped up to DeviceClearAcknowledge. MessageIDs start again.
    ViStatus deviceClear(Deadline deadline) {
        // Set before anything is sent, so that a clear cut short by a time-out or a cancel is
        // finished by ready() before the next transfer.
        m_clearOwed = true;
        // A retry after DeviceClearComplete went out skips this half and goes on waiting for the
        // acknowledgement, without sending either message twice.
        if (!m_completeSent) {
            hislip::Header ack;
            ViStatus st = asyncRequest(Type::AsyncDeviceClear, 0, 0, std::string(),
                                       Type::AsyncDeviceClearAcknowledge, deadline, ack);
            if (st != VI_SUCCESS)
                return st;
            // A change asked for through the attribute wins; otherwise the mode the server
            // proposes in its acknowledgement is accepted.
            const bool overlap = m_modeChange ? m_wantOverlap.load() : (ack.control & 1) != 0;
            st = sendSync(Type::DeviceClearComplete, overlap ? 1 : 0, 0, nullptr, 0, deadline);
            if (st != VI_SUCCESS)
                return failed(st);
            m_completeSent = true;
        }
        for (;;) {
            // The payload of a message left half read lies before the next header and has to go
            // first, or its bytes would be taken for a header.
            if (m_msgOpen) {
                if (ViStatus st = skipLeft(m_msgLeft, deadline); st != VI_SUCCESS)
                    return failed(st);
                m_msgOpen = false;
            }
            hislip::Header h;
            if (ViStatus st = readHeader(h, deadline); st != VI_SUCCESS)
                return failed(st);
            if (h.type == code(Type::DeviceClearAcknowledge)) {
                if (ViStatus st = skip(h.length, deadline, nullptr); st != VI_SUCCESS)
                    return failed(st);
                // The mode in force is the one the server confirms, which need not be the one
                // asked for.
                m_overlap = (h.control & 1) != 0;
                break;
            }
            if (h.type == code(Type::FatalError)) {
                if (ViStatus st = otherSyncMessage(h, deadline); st != VI_SUCCESS)
                    return st;
            }
            m_msgOpen = true;  // whatever it is, its payload goes
            m_msgLeft = h.length;
        }
        // The flags are dropped here, once the acknowledgement is in; any earlier return leaves
        // the clear owed.
        m_clearOwed = m_completeSent = m_modeChange = false;
        m_nextId = hislip::kFirstMessageId;
        // One step before the first ID: until something is sent, no response counts as current in
        // synchronized mode.
        m_lastSentId = hislip::kFirstMessageId - 2;
        m_rmtDelivered = false;
        return VI_SUCCESS;
    }

    // ---- the asynchronous channel ----

    // Reads one message on the asynchronous channel before the reader runs.
    ViStatus readAsyncDirect(hislip::Parser &parser, Deadline deadline, hislip::Header &h,
                             std::string &payload) {
        // One receive may bring more than the answer. If 40 bytes arrive and the parser uses 16,
        // the other 24 go to m_asyncLeftover for the reader.
        uint8_t byte[256];
        for (;;) {
            size_t n = 0;
            if (ViStatus st = m_async->recvSome(byte, sizeof byte, deadline, n); st != VI_SUCCESS)
                return st;
            size_t used = 0;
            const hislip::Parser::Result r = parser.feed(byte, n, used);
            if (r == hislip::Parser::Result::Message) {
                h = parser.header();
                payload = parser.payload();
                // What came after it is the reader's.
                m_asyncLeftover.assign(byte + used, byte + n);
                return VI_SUCCESS;
            }
            // A bad header or an over-long payload at this stage means that the other end is not a
            // usable HiSLIP server.
            if (r != hislip::Parser::Result::NeedMore)
                return VI_ERROR_RSRC_NFOUND;
        }
    }

    // Sends a request and waits for its answer from the reader thread.
    ViStatus asyncRequest(Type type, uint8_t control, uint32_t param, const std::string &payload,
                          Type expected, Deadline deadline, hislip::Header &reply,
                          std::string *replyPayload = nullptr) {
        // Held until the answer is in: there is a single slot for a reply, and answers are matched
        // by type alone, so two requests under way could take each other's.
        std::lock_guard<std::mutex> one(m_requestMutex);
        {
            std::lock_guard<std::mutex> guard(m_asyncMutex);
            if (!m_deadReason.empty())
                return VI_ERROR_CONN_LOST;
            // Clears away an answer or error that came in after an earlier request had stopped
            // waiting.
            m_reply.reset();
            m_replyError.clear();
        }
        const std::string msg = hislip::message(type, control, param, payload);
        ViStatus st = m_async->sendAll(msg.data(), msg.size(), deadline);
        // cancel() does not act on m_async, so an abort from this channel is reported as a lost
        // connection and not as the user's cancel.
        if (st != VI_SUCCESS)
            return st == VI_ERROR_ABORT ? VI_ERROR_CONN_LOST : st;
        std::unique_lock<std::mutex> guard(m_asyncMutex);
        auto done = [&] {
            return m_reply || !m_replyError.empty() || !m_deadReason.empty() || m_cancelled;
        };
        // A request without limit uses the plain wait instead of handing the largest time point to
        // wait_until.
        if (deadline == Deadline::max())
            m_asyncChanged.wait(guard, done);
        else
            m_asyncChanged.wait_until(guard, deadline, done);
        // The answer is looked at first: if it arrived together with a cancel or a lost
        // connection, the request still succeeded.
        if (m_reply && m_reply->first.type == code(expected)) {
            reply = m_reply->first;
            if (replyPayload)
                *replyPayload = m_reply->second;
            return VI_SUCCESS;
        }
        if (!m_replyError.empty()) {
            m_lastError = m_replyError;
            return VI_ERROR_IO;
        }
        if (!m_deadReason.empty())
            return VI_ERROR_CONN_LOST;
        if (m_reply)
            return VI_ERROR_IO;  // an answer to something else
        // Left over are a cancel and a wait that ran out with nothing received.
        return m_cancelled ? VI_ERROR_ABORT : VI_ERROR_TMO;
    }

    // Tells the server the largest message taken here, in bytes as a 64-bit number (1024 KB is
    // sent as 1048576), and stores the server's own limit for write().
    ViStatus negotiateMaxMessage(Deadline deadline) {
        hislip::Header reply;
        std::string payload;
        const ViStatus st = asyncRequest(
            Type::AsyncMaximumMessageSize, 0, 0, hislip::encode64(uint64_t(m_maxMessageKb) * 1024),
            Type::AsyncMaximumMessageSizeResponse, deadline, reply, &payload);
        if (st != VI_SUCCESS)
            return st;
        const uint64_t max = hislip::decode64(payload);
        // An answer of 0 is treated as no limit. The value is atomic because write() may be
        // running while an attribute change renegotiates it.
        m_serverMax = max > 0 ? max : UINT64_MAX;
        return VI_SUCCESS;
    }

    void readerLoop(hislip::Parser &parser) {
        std::vector<uint8_t> buf(4096);
        for (;;) {
            size_t n = 0;
            // Bytes received along with the handshake's answer come first; reading the socket
            // before them would put the stream out of order.
            if (!m_asyncLeftover.empty()) {
                n = std::min(buf.size(), m_asyncLeftover.size());
                std::copy(m_asyncLeftover.begin(), m_asyncLeftover.begin() + n, buf.begin());
                m_asyncLeftover.erase(m_asyncLeftover.begin(), m_asyncLeftover.begin() + n);
            } else if (m_async->recvSome(buf.data(), buf.size(), Deadline::max(), n) !=
                       VI_SUCCESS) {
                // This is also how the thread ends when the destructor shuts the channel;
                // m_stopping then makes die() return early.
                die("the instrument closed the connection");
                return;
            }
            size_t pos = 0;
            // One receive can hold several messages or part of one; the parser keeps the partial
            // state from one call to the next.
            while (pos < n) {
                size_t used = 0;
                const hislip::Parser::Result r = parser.feed(buf.data() + pos, n - pos, used);
                pos += used;
                if (r == hislip::Parser::Result::BadHeader) {
                    const std::string text =
                        hislip::message(Type::FatalError, code(hislip::Fatal::PoorlyFormedHeader),
                                        0, "a message did not start with HS");
                    // Sent before die(), which shuts this channel; the one-second limit keeps an
                    // unresponsive peer from holding up the thread.
                    m_async->sendAll(text.data(), text.size(), deadlineIn(1000));
                    die("the instrument sent a message that does not start with HS");
                    return;
                }
                // A message whose text exceeds the bound is still acted on, with its header and an
                // empty payload.
                if (r == hislip::Parser::Result::Message)
                    asyncMessage(parser.header(), parser.payload());
                else if (r == hislip::Parser::Result::TooLarge)
                    asyncMessage(parser.header(), std::string());
            }
        }
    }

    // Runs on the reader thread and must not wait for an asynchronous answer itself, since this
    // thread is the one that delivers it.
    void asyncMessage(const hislip::Header &h, const std::string &payload) {
        switch (static_cast<Type>(h.type)) {
            case Type::AsyncServiceRequest:
                // Raised without any of this class's mutexes held.
                m_events.raise(VI_EVENT_SERVICE_REQ);
                return;
            case Type::AsyncInterrupted:
                return;  // the synchronous channel's MessageIDs say the rest
            case Type::FatalError:
                die("the instrument sent FatalError " + std::to_string(h.control) +
                    (payload.empty() ? std::string() : ": " + payload));
                return;
            case Type::Error: {
                std::lock_guard<std::mutex> guard(m_asyncMutex);
                // Wakes the waiting request, which fails with VI_ERROR_IO. If none is waiting, the
                // next request clears the text before it sends.
                m_replyError = "Error " + std::to_string(h.control) +
                               (payload.empty() ? std::string() : ": " + payload);
                m_asyncChanged.notify_all();
                return;
            }
            default: {
                std::lock_guard<std::mutex> guard(m_asyncMutex);
                // Any other type is taken for the answer to the request under way; asyncRequest
                // compares it with the type it expects.
                m_reply = std::make_pair(h, payload);
                m_asyncChanged.notify_all();
                return;
            }
        }
    }

    // ---- failures ----

    // FatalError, a malformed message, a lost connection: both channels
    // close, and every call after says why (describe()).
    ViStatus die(const std::string &why) {
        {
            std::lock_guard<std::mutex> guard(m_asyncMutex);
            // The first reason stays, since later ones tend to follow from it: after a FatalError
            // the closing channels would otherwise be recorded as a closed connection.
            if (m_deadReason.empty())
                m_deadReason = why;
            m_asyncChanged.notify_all();
            if (m_stopping)
                return VI_ERROR_CONN_LOST;
        }
        // Both channels are shut down but not closed here, so a thread blocked on either is woken
        // while its descriptor remains valid. This happens after m_asyncMutex is released.
        m_async->shutdown();
        ::shutdown(m_sync->fd(), SHUT_RDWR);
        return VI_ERROR_CONN_LOST;
    }
    ViStatus deadStatus() const {
        std::lock_guard<std::mutex> guard(m_asyncMutex);
        return m_deadReason.empty() ? VI_SUCCESS : VI_ERROR_CONN_LOST;
    }
    // A lost connection is lost for good.
    ViStatus failed(ViStatus st) {
        // Other statuses, time-outs and cancels among them, pass through and leave the session
        // usable.
        if (st == VI_ERROR_CONN_LOST)
            die("the instrument closed the connection");
        return st;
    }

    ResourceName m_name;
    EventSink &m_events;
    std::unique_ptr<Connection> m_sync, m_async;
    std::thread m_reader;
    // Filled by open() before the thread starts and used by the reader alone afterwards, so it
    // needs no lock.
    std::vector<uint8_t> m_asyncLeftover;
    uint16_t m_serverVersion = 0;
    bool m_keepAlive = false;
    ViUInt32 m_maxMessageKb = 1024;
    std::atomic<uint64_t> m_serverMax{UINT64_MAX};

    // The synchronous channel, one transfer at a time.
    std::mutex m_syncMutex;
    std::vector<uint8_t> m_buf;
    // The unread bytes of m_buf are those from m_pos up to m_len; equal values mean it is empty.
    size_t m_pos = 0, m_len = 0;
    // m_msgOpen says that a header has been taken and its message not yet finished, with m_msgLeft
    // payload bytes to come; m_msgEnd tells DataEnd from Data.
    bool m_msgOpen = false, m_msgEnd = false;
    uint64_t m_msgLeft = 0;
    uint32_t m_msgId = 0;
    uint32_t m_nextId = hislip::kFirstMessageId;
    // Atomic because status queries, remote/local control and unlock() read it without
    // m_syncMutex.
    std::atomic<uint32_t> m_lastSentId{hislip::kFirstMessageId - 2};
    std::atomic<bool> m_rmtDelivered{false};
    std::atomic<bool> m_overlap{false};
    std::atomic<bool> m_wantOverlap{false}, m_modeChange{false};
    // The progress of a device clear across calls: begun but not acknowledged, and
    // DeviceClearComplete already sent.
    bool m_clearOwed = false, m_completeSent = false;
    int m_lockDepth = 0;

    // The asynchronous channel: one request at a time, its answer handed
    // over by the reader thread.
    std::mutex m_requestMutex;
    mutable std::mutex m_asyncMutex;
    std::condition_variable m_asyncChanged;
    std::optional<std::pair<hislip::Header, std::string>> m_reply;
    // m_replyError belongs to the request under way and m_lastError is kept for describe(). A
    // non-empty m_deadReason is what marks the session as dead.
    std::string m_replyError, m_lastError, m_deadReason;
    bool m_cancelled = false, m_stopping = false;
};

}  // namespace

ViStatus openHislipInstrument(const ResourceName &name, ViUInt32 openTimeout,
                              const AttrMap &initial, EventSink &events,
                              std::unique_ptr<Instrument> &out) {
    // `out` is set on success alone; after a failure the destructor shuts down whatever open() had
    // set up.
    auto instrument = std::make_unique<HislipInstrument>(name, events);
    const ViStatus st = instrument->open(openTimeout, initial);
    if (st != VI_SUCCESS)
        return st;
    out = std::move(instrument);
    return VI_SUCCESS;
}

// Makes just the first half of the handshake, on a connection that is dropped on return; no
// asynchronous channel is opened. A single deadline covers connecting, sending and the answer.
bool probeHislip(const ResourceName &name, ViUInt32 timeoutMs) {
    const Deadline deadline = deadlineIn(timeoutMs);
    std::unique_ptr<Connection> conn;
    if (Connection::open(name.host, name.port, deadline, nullptr, conn) != VI_SUCCESS)
        return false;
    const std::string sub = name.lanDevice.substr(0, name.lanDevice.find(','));
    const std::string init = hislip::message(
        Type::Initialize, 0, (uint32_t(hislip::kVersion10) << 16) | hislip::kVendorId, sub);
    uint8_t head[hislip::kHeaderSize];
    size_t got = 0;
    hislip::Header h;
    // The order matters: the header is decoded once all its bytes have arrived, and its type is
    // looked at if decoding succeeded. A payload behind it is left unread.
    return conn->sendAll(init.data(), init.size(), deadline) == VI_SUCCESS &&
           conn->recvExact(head, sizeof head, deadline, got) == VI_SUCCESS &&
           hislip::decode(head, h) && h.type == code(Type::InitializeResponse);
}

}  // namespace pvisa::lan
