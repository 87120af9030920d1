/*
 * Turns RPC messages into bytes and back, working purely on memory buffers. The encode functions
 * append through an XdrWriter to a vector that the caller owns; the decode functions pull fields
 * from an XdrReader, whose failure state sticks, so they can read straight through and test ok()
 * at the end. On a stream, messages travel as records: appendRecord(), or beginRecord() and
 * sealRecord() around a message built in place, add the marks, and RecordAssembler strips them
 * from arriving bytes. getPortCall() puts the sending side together in one call.
 */
#include "rpc.h"

#include <algorithm>
#include <cstring>

namespace pvisa::lan::rpc {

namespace {

void putU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The casts come before the shifts because a plain uint8_t would be promoted to signed int, where
// a top byte of 0x80 or more does not fit after the shift by 24.
uint32_t getU32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
size_t padded(size_t n) {
    return (n + 3) & ~size_t(3);
}

// Credentials or a verifier: flavour and a bounded body, skipped.
void skipAuth(XdrReader &r) {
    r.u32();
    const uint8_t *body = nullptr;
    uint32_t size = 0;
    r.opaque(body, size, kMaxAuthBytes);
}

// The flavour and a zero body length, eight bytes in all.
void putAuthNone(XdrWriter &w) {
    w.u32(kAuthNone);
    w.u32(0);
}

}  // namespace

void XdrWriter::u32(uint32_t v) {
    // An offset is kept, not a pointer, since resize() may move the buffer.
    const size_t at = m_out.size();
    m_out.resize(at + 4);
    putU32(m_out.data() + at, v);
}

// The length written is the true size, without the padding: 5 bytes take 4 + 8 = 12 in the buffer.
void XdrWriter::opaque(const uint8_t *data, size_t size) {
    u32(static_cast<uint32_t>(size));
    const size_t at = m_out.size();
    m_out.resize(at + padded(size));
    if (size)
        std::memcpy(m_out.data() + at, data, size);
    std::fill(m_out.begin() + ptrdiff_t(at + size), m_out.end(), uint8_t(0));
}

// `offset` counts from the start of the vector, including what was there before the writer, and
// four bytes must already exist at that place.
void XdrWriter::patchU32(size_t offset, uint32_t v) {
    putU32(m_out.data() + offset, v);
}

uint32_t XdrReader::u32() {
    // Once m_ok is false nothing more is consumed, so a short item cannot shift the meaning of
    // later ones.
    if (!m_ok || m_end - m_p < 4) {
        m_ok = false;
        return 0;
    }
    const uint32_t v = getU32(m_p);
    m_p += 4;
    return v;
}

uint32_t XdrReader::bounded(uint32_t max) {
    const uint32_t v = u32();
    if (v > max) {
        m_ok = false;
        return 0;
    }
    return v;
}

// On success `data` is valid only as long as the input buffer. The padding must be present too: a
// length of 5 with 7 bytes left fails, because 8 are needed.
void XdrReader::opaque(const uint8_t *&data, uint32_t &size, uint32_t maxSize) {
    data = nullptr;
    size = 0;
    const uint32_t n = u32();
    if (!m_ok)
        return;
    // Compare before padding: n near 2^32 must not wrap.
    if (n > maxSize || size_t(n) > size_t(m_end - m_p) || padded(n) > size_t(m_end - m_p)) {
        m_ok = false;
        return;
    }
    data = m_p;
    size = n;
    m_p += padded(n);
}

void XdrReader::string(std::string &out, uint32_t maxSize) {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    opaque(data, size, maxSize);
    if (m_ok)
        out.assign(reinterpret_cast<const char *>(data), size);
    else
        out.clear();
}

// Ten units, 40 bytes: six header fields and two empty AUTH_NONE blocks.
void encodeCall(XdrWriter &w, const CallHeader &h) {
    w.u32(h.xid);
    w.u32(kMsgCall);
    w.u32(h.rpcVersion);
    w.u32(h.program);
    w.u32(h.version);
    w.u32(h.procedure);
    putAuthNone(w);
    putAuthNone(w);
}

// A missing message type reads as 0, which equals kMsgCall, so the type check alone does not catch
// a short message; the final ok() does. The fields of h mean something only when this returns
// true.
bool decodeCall(XdrReader &r, CallHeader &h) {
    h.xid = r.u32();
    if (r.u32() != kMsgCall)
        return false;
    h.rpcVersion = r.u32();
    h.program = r.u32();
    h.version = r.u32();
    h.procedure = r.u32();
    skipAuth(r);
    skipAuth(r);
    return r.ok();
}

bool decodeReply(XdrReader &r, ReplyHeader &h) {
    // Clears what an earlier reply left, so low, high and authStat are 0 unless this one carries
    // them.
    h = ReplyHeader{};
    h.xid = r.u32();
    if (r.u32() != kMsgReply || !r.ok())
        return false;
    // A reply cut off here reads as 0 and runs on through the accepted branch as a Success; the
    // ok() at the end rejects it.
    const uint32_t replyStat = r.u32();
    if (replyStat == 0) {  // MSG_ACCEPTED
        skipAuth(r);
        switch (r.u32()) {
            case uint32_t(AcceptStat::Success):
                h.kind = ReplyHeader::Kind::Success;
                break;
            case uint32_t(AcceptStat::ProgUnavail):
                h.kind = ReplyHeader::Kind::ProgUnavail;
                break;
            case uint32_t(AcceptStat::ProgMismatch):
                h.kind = ReplyHeader::Kind::ProgMismatch;
                h.low = r.u32();
                h.high = r.u32();
                break;
            case uint32_t(AcceptStat::ProcUnavail):
                h.kind = ReplyHeader::Kind::ProcUnavail;
                break;
            case uint32_t(AcceptStat::GarbageArgs):
                h.kind = ReplyHeader::Kind::GarbageArgs;
                break;
            case uint32_t(AcceptStat::SystemErr):
                h.kind = ReplyHeader::Kind::SystemErr;
                break;
            default:
                return false;
        }
    } else if (replyStat == 1) {  // MSG_DENIED
        switch (r.u32()) {
            case uint32_t(RejectStat::RpcMismatch):
                h.kind = ReplyHeader::Kind::RpcMismatch;
                h.low = r.u32();
                h.high = r.u32();
                break;
            case uint32_t(RejectStat::AuthError):
                h.kind = ReplyHeader::Kind::AuthError;
                h.authStat = r.u32();
                break;
            default:
                return false;
        }
    } else {
        return false;
    }
    return r.ok();
}

// Six units, 24 bytes, before any version range or results.
void encodeAcceptedReply(XdrWriter &w, uint32_t xid, AcceptStat stat, uint32_t low, uint32_t high) {
    w.u32(xid);
    w.u32(kMsgReply);
    w.u32(0);
    putAuthNone(w);
    w.u32(uint32_t(stat));
    if (stat == AcceptStat::ProgMismatch) {
        w.u32(low);
        w.u32(high);
    }
}

// `detail` has two uses: the low version for RpcMismatch, the reason for AuthError.
void encodeDeniedReply(XdrWriter &w, uint32_t xid, RejectStat stat, uint32_t detail,
                       uint32_t high) {
    w.u32(xid);
    w.u32(kMsgReply);
    w.u32(1);
    w.u32(uint32_t(stat));
    w.u32(detail);
    if (stat == RejectStat::RpcMismatch)
        w.u32(high);
}

// The type is passed on as found, so the caller has to compare it with kMsgCall or kMsgReply.
bool peekHeader(const uint8_t *data, size_t size, uint32_t &xid, uint32_t &msgType) {
    if (size < 8)
        return false;
    xid = getU32(data);
    msgType = getU32(data + 4);
    return true;
}

// With 10 bytes and maxFragment 4 the fragments hold 4, 4 and 2 bytes under the marks 0x00000004,
// 0x00000004 and 0x80000002, 22 bytes in all. `payload` must not point into `out`, which may move
// when it grows.
void appendRecord(std::vector<uint8_t> &out, const uint8_t *payload, size_t size,
                  size_t maxFragment) {
    // At least 1, or the loop would make no progress; at most 31 bits, as the top bit of the mark
    // is the last-fragment flag.
    maxFragment = std::clamp<size_t>(maxFragment, 1, 0x7fffffff);
    size_t done = 0;
    // The body runs once even for an empty payload, which still needs its mark, 0x80000000.
    do {
        const size_t n = std::min(maxFragment, size - done);
        const bool last = done + n == size;
        const size_t at = out.size();
        out.resize(at + 4 + n);
        putU32(out.data() + at, uint32_t(n) | (last ? kLastFragment : 0));
        if (n)
            std::memcpy(out.data() + at + 4, payload + done, n);
        done += n;
    } while (done < size);
}

size_t beginRecord(std::vector<uint8_t> &out) {
    const size_t at = out.size();
    out.resize(at + 4);
    return at;
}

// Everything behind the mark counts as payload, so this has to run before anything else is
// appended. The payload must be shorter than 2^31 bytes, since the length shares its word with the
// flag.
void sealRecord(std::vector<uint8_t> &out, size_t markOffset) {
    const size_t n = out.size() - markOffset - 4;
    putU32(out.data() + markOffset, uint32_t(n) | kLastFragment);
}

// Keeps its place between calls, so a mark or a fragment may be split anywhere. It stops at the
// end of a record; bytes beyond `used` belong to the next one and must be fed again.
RecordAssembler::Result RecordAssembler::feed(const uint8_t *data, size_t size, size_t &used) {
    // The finished record is dropped only now, which keeps record() valid between the calls.
    if (m_done) {
        m_record.clear();
        m_done = false;
    }
    used = 0;
    while (true) {
        if (!m_inFragment) {
            while (m_markHave < 4 && used < size)
                m_mark[m_markHave++] = data[used++];
            if (m_markHave < 4)
                return Result::NeedMore;
            m_markHave = 0;
            const uint32_t mark = getU32(m_mark);
            m_last = (mark & kLastFragment) != 0;
            m_fragLeft = mark & ~kLastFragment;
            // Checked before any memory is reserved. With a limit of 100 and 60 bytes held, a mark
            // announcing 50 is refused, as only 40 fit. The position in the stream is then lost,
            // so reset() is needed before another stream is fed.
            if (m_fragLeft > m_max - m_record.size())
                return Result::TooLarge;
            m_inFragment = true;
            // Room for the whole fragment at once (it is within the bound),
            // growing geometrically so that many small fragments stay linear.
            const size_t need = m_record.size() + m_fragLeft;
            // Doubling is capped at m_max: from a capacity of 100, a need of 120 reserves 200, or
            // m_max if that is less.
            if (need > m_record.capacity())
                m_record.reserve(std::min(m_max, std::max(need, 2 * m_record.capacity())));
        }
        const size_t n = std::min(m_fragLeft, size - used);
        m_record.insert(m_record.end(), data + used, data + used + n);
        used += n;
        m_fragLeft -= n;
        if (m_fragLeft > 0)
            return Result::NeedMore;
        m_inFragment = false;
        if (m_last) {
            m_done = true;
            return Result::Record;
        }
        // A fragment that was not the last ended here; any bytes left start with the next mark.
        if (used == size)
            return Result::NeedMore;
    }
}

// The caller gets the allocation as well, so the next record starts from an empty buffer.
std::vector<uint8_t> RecordAssembler::take() {
    std::vector<uint8_t> out;
    out.swap(m_record);
    m_done = false;
    return out;
}

void RecordAssembler::takeInto(std::vector<uint8_t> &out) {
    // The two buffers trade places, and clear() keeps the capacity of the one received, so its old
    // contents go but its memory is used again.
    out.swap(m_record);
    m_record.clear();
    m_done = false;
}

// A half-read mark has to go too, or its bytes would be joined to the start of the new stream.
void RecordAssembler::reset() {
    m_record.clear();
    m_markHave = 0;
    m_fragLeft = 0;
    m_last = false;
    m_inFragment = false;
    m_done = false;
}

namespace pmap {

void encode(XdrWriter &w, const Mapping &m) {
    w.u32(m.program);
    w.u32(m.version);
    w.u32(m.protocol);
    w.u32(m.port);
}

bool decode(XdrReader &r, Mapping &m) {
    m.program = r.u32();
    m.version = r.u32();
    m.protocol = r.u32();
    m.port = r.u32();
    return r.ok();
}

// The port travels as a 32-bit unit; a value above 65535 fails instead of being cut down to a
// wrong port.
bool decodePort(XdrReader &r, uint16_t &port) {
    port = uint16_t(r.bounded(0xffff));
    return r.ok();
}

// The payload is 40 bytes of call header and 16 of arguments, so the record is 60 bytes with the
// mark 0x80000038. The port argument is sent as 0, as it is what the call asks for.
std::vector<uint8_t> getPortCall(uint32_t xid, uint32_t program, uint32_t version,
                                 uint32_t protocol) {
    std::vector<uint8_t> out;
    const size_t mark = beginRecord(out);
    XdrWriter w(out);
    encodeCall(w, {xid, kRpcVersion, kProgram, kVersion, GetPort});
    encode(w, {program, version, protocol, 0});
    sealRecord(out, mark);
    return out;
}

}  // namespace pmap

}  // namespace pvisa::lan::rpc
