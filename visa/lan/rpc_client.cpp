/*
 * Sends ONC RPC call records over one connection and waits for the reply that carries the same
 * transaction id. A call first finishes any record an earlier send left half sent, then pulls
 * whole records out of the receive buffer and lets judgeReply sort them into skipped, accepted and
 * failed. After a time-out or a cancel the connection stays usable, because late replies are
 * skipped by id. A record that is no RPC message, or one over the size bound, marks the client
 * broken for good.
 */
#include "rpc_client.h"

#include <algorithm>
#include <cstring>

namespace pvisa::lan::rpc {

namespace {

// Size of the receive buffer, not a limit on records: a larger record is put together over several
// receives.
constexpr size_t kReceiveChunk = 64 * 1024;

// Transaction ids start somewhere different in every client, so that a
// reply meant for an earlier connection's call is not taken for ours.
uint32_t firstXid(const void *self) {
    const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    // Folds the high half of the clock count into the low half, so the cast to 32 bits does not
    // lose it, and mixes in the object's address to tell apart clients made at the same tick.
    return static_cast<uint32_t>(now ^ (now >> 32) ^ reinterpret_cast<uintptr_t>(self));
}

}  // namespace

// The id is compared before the full decode, so a stale reply is skipped whatever its outcome was.
// The verdict starts as Failed, and the refusing cases only fill in a status.
ReplyVerdict judgeReply(const uint8_t *record, size_t size, uint32_t xid) {
    ReplyVerdict v;
    uint32_t got = 0, type = 0;
    if (!peekHeader(record, size, got, type) || (type != kMsgCall && type != kMsgReply)) {
        v.status = VI_ERROR_IO;
        v.brokenStream = true;
        return v;
    }
    if (type == kMsgCall || got != xid) {
        v.kind = ReplyVerdict::Kind::Skip;
        return v;
    }
    XdrReader r(record, size);
    ReplyHeader h;
    if (!decodeReply(r, h)) {
        v.status = VI_ERROR_IO;
        v.brokenStream = true;
        return v;
    }
    switch (h.kind) {
        case ReplyHeader::Kind::Success:
            v.kind = ReplyVerdict::Kind::Results;
            // What the header decoder left unread are the results: 60 bytes with 36 remaining give
            // offset 24.
            v.offset = size - r.remaining();
            return v;
        case ReplyHeader::Kind::ProgUnavail:
        case ReplyHeader::Kind::ProgMismatch:
        case ReplyHeader::Kind::ProcUnavail:
            v.status = VI_ERROR_NSUP_OPER;
            return v;
        default:
            v.status = VI_ERROR_IO;
            return v;
    }
}

Client::Client(std::unique_ptr<Connection> conn)
    : m_conn(std::move(conn)), m_in(kReceiveChunk), m_xid(firstXid(this)) {}

ViStatus Client::send(const std::vector<uint8_t> &record, Deadline deadline) {
    if (m_broken)
        return VI_ERROR_CONN_LOST;
    // What a cancelled call left unsent goes first: the peer must see whole
    // records or the stream is lost.
    if (!m_unsent.empty()) {
        size_t sent = 0;
        const ViStatus st = m_conn->sendAll(m_unsent.data(), m_unsent.size(), deadline, &sent);
        // Drops just what went out, so another time-out here leaves the exact rest for the next
        // send.
        m_unsent.erase(m_unsent.begin(), m_unsent.begin() + ptrdiff_t(sent));
        if (st != VI_SUCCESS)
            return st;
    }
    size_t sent = 0;
    const ViStatus st = m_conn->sendAll(record.data(), record.size(), deadline, &sent);
    // With nothing sent the record can be dropped whole, as the peer saw no part of it.
    if (st != VI_SUCCESS && sent > 0 && sent < record.size())
        m_unsent.assign(record.begin() + ptrdiff_t(sent), record.end());
    return st;
}

ViStatus Client::call(const std::vector<uint8_t> &record, uint32_t xid, size_t maxReply,
                      Deadline deadline, std::vector<uint8_t> &reply, size_t &results) {
    results = 0;
    ViStatus st = send(record, deadline);
    if (st != VI_SUCCESS)
        return st;
    // A reply to a call given up on may be larger than this one's.
    const size_t bound = std::max(maxReply, m_staleBound);
    while (true) {
        st = nextRecord(bound, deadline, reply);
        if (st != VI_SUCCESS) {
            // The owed reply may still arrive, so later calls keep at least this bound.
            if (st == VI_ERROR_TMO || st == VI_ERROR_ABORT)
                m_staleBound = bound;
            return st;
        }
        const ReplyVerdict v = judgeReply(reply.data(), reply.size(), xid);
        switch (v.kind) {
            case ReplyVerdict::Kind::Skip:
                continue;
            case ReplyVerdict::Kind::Results:
                results = v.offset;
                return VI_SUCCESS;
            case ReplyVerdict::Kind::Failed:
                // A refused call leaves the connection open for the next one.
                if (v.brokenStream) {
                    m_broken = true;
                    m_conn->shutdown();
                }
                return v.status;
        }
    }
}

ViStatus Client::nextRecord(size_t maxRecord, Deadline deadline, std::vector<uint8_t> &out) {
    if (m_broken)
        return VI_ERROR_CONN_LOST;
    m_records.setMaxRecord(maxRecord);
    while (true) {
        if (m_inPos < m_inEnd) {
            size_t used = 0;
            // Bytes after a finished record stay between m_inPos and m_inEnd for the next call.
            const auto res = m_records.feed(m_in.data() + m_inPos, m_inEnd - m_inPos, used);
            m_inPos += used;
            if (res == RecordAssembler::Result::Record) {
                m_records.takeInto(out);
                return VI_SUCCESS;
            }
            if (res == RecordAssembler::Result::TooLarge) {
                m_broken = true;
                m_conn->shutdown();
                return VI_ERROR_IO;
            }
        }
        // Reached once the assembler has taken the buffered bytes and wants more, so the buffer
        // can be overwritten.
        m_inPos = m_inEnd = 0;
        size_t got = 0;
        const ViStatus st = m_conn->recvSome(m_in.data(), m_in.size(), deadline, got);
        if (st != VI_SUCCESS)
            return st;
        m_inEnd = got;
    }
}

}  // namespace pvisa::lan::rpc
