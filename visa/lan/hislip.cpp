/*
 * Converts between HiSLIP headers and their big-endian wire form, and rebuilds messages from a
 * byte stream cut at arbitrary points. Outgoing text runs from message() through encode() to
 * put(); incoming bytes run from Parser::feed() through decode() to get(). The parser keeps its
 * position between calls, so a caller passes on the bytes not yet used and reads header() and
 * payload() before feeding again.
 */
#include "hislip.h"

#include <algorithm>

namespace pvisa::hislip {

namespace {

// Fills from the last byte backwards, so put(out, 0x1234, 4) writes 00 00 12 34. Bits of v above
// the given width are dropped silently.
void put(uint8_t *out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

// The inverse of put(); beyond 8 bytes the earliest ones would be shifted out of v.
uint64_t get(const uint8_t *in, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | in[i];
    return v;
}

// Indexed directly by the type byte, so the order must follow the values of Type from 0 without a
// gap.
const char *const kTypeNames[] = {"Initialize",
                                  "InitializeResponse",
                                  "FatalError",
                                  "Error",
                                  "AsyncLock",
                                  "AsyncLockResponse",
                                  "Data",
                                  "DataEnd",
                                  "DeviceClearComplete",
                                  "DeviceClearAcknowledge",
                                  "AsyncRemoteLocalControl",
                                  "AsyncRemoteLocalResponse",
                                  "Trigger",
                                  "Interrupted",
                                  "AsyncInterrupted",
                                  "AsyncMaximumMessageSize",
                                  "AsyncMaximumMessageSizeResponse",
                                  "AsyncInitialize",
                                  "AsyncInitializeResponse",
                                  "AsyncDeviceClear",
                                  "AsyncServiceRequest",
                                  "AsyncStatusQuery",
                                  "AsyncStatusResponse",
                                  "AsyncDeviceClearAcknowledge",
                                  "AsyncLockInfo",
                                  "AsyncLockInfoResponse"};

}  // namespace

void encode(const Header &h, uint8_t out[kHeaderSize]) {
    out[0] = 'H';
    out[1] = 'S';
    out[2] = h.type;
    out[3] = h.control;
    put(out + 4, h.param, 4);
    put(out + 8, h.length, 8);
}

bool decode(const uint8_t in[kHeaderSize], Header &h) {
    // On a mismatch h keeps its old contents.
    if (in[0] != 'H' || in[1] != 'S')
        return false;
    h.type = in[2];
    h.control = in[3];
    h.param = static_cast<uint32_t>(get(in + 4, 4));
    h.length = get(in + 8, 8);
    return true;
}

std::string message(Type type, uint8_t control, uint32_t param, const std::string &payload) {
    std::string out(kHeaderSize, '\0');
    Header h;
    h.type = static_cast<uint8_t>(type);
    h.control = control;
    h.param = param;
    h.length = payload.size();
    encode(h, reinterpret_cast<uint8_t *>(out.data()));
    return out + payload;
}

std::string encode64(uint64_t v) {
    std::string out(8, '\0');
    put(reinterpret_cast<uint8_t *>(out.data()), v, 8);
    return out;
}

uint64_t decode64(const std::string &payload) {
    // A result of 0 can also come from eight zero bytes, so it does not prove a wrong size.
    return payload.size() == 8 ? get(reinterpret_cast<const uint8_t *>(payload.data()), 8) : 0;
}

std::string typeName(uint8_t type) {
    // GetDescriptors (26) lies just past the table and gives "type 26".
    if (type < sizeof kTypeNames / sizeof *kTypeNames)
        return kTypeNames[type];
    return "type " + std::to_string(type);
}

bool isAsync(uint8_t type) {
    switch (static_cast<Type>(type)) {
        case Type::AsyncLock:
        case Type::AsyncLockResponse:
        case Type::AsyncRemoteLocalControl:
        case Type::AsyncRemoteLocalResponse:
        case Type::AsyncInterrupted:
        case Type::AsyncMaximumMessageSize:
        case Type::AsyncMaximumMessageSizeResponse:
        case Type::AsyncInitialize:
        case Type::AsyncInitializeResponse:
        case Type::AsyncDeviceClear:
        case Type::AsyncServiceRequest:
        case Type::AsyncStatusQuery:
        case Type::AsyncStatusResponse:
        case Type::AsyncDeviceClearAcknowledge:
        case Type::AsyncLockInfo:
        case Type::AsyncLockInfoResponse:
            return true;
        default:
            return false;
    }
}

// Reports at most one result per call. For a 20-byte message arriving as two pieces of 10, the
// first call returns NeedMore; the second takes 6 bytes to finish the header and 4 of payload,
// then returns Message.
Parser::Result Parser::feed(const uint8_t *data, size_t len, size_t &used) {
    used = 0;
    // A bad header is final for this parser: each later call returns here with used at 0.
    if (m_bad)
        return Result::BadHeader;
    for (;;) {
        if (!m_inPayload) {
            const size_t n = std::min(len - used, kHeaderSize - m_headLen);
            std::copy(data + used, data + used + n, m_head + m_headLen);
            m_headLen += n;
            used += n;
            if (m_headLen < kHeaderSize)
                return Result::NeedMore;
            m_headLen = 0;
            if (!decode(m_head, m_header)) {
                m_bad = true;
                return Result::BadHeader;
            }
            const bool isData = m_header.type == static_cast<uint8_t>(Type::Data) ||
                                m_header.type == static_cast<uint8_t>(Type::DataEnd);
            m_payload.clear();
            m_left = m_header.length;
            // A length equal to the bound is still accepted. The test precedes the reserve below,
            // so a length claimed by the peer cannot cause an allocation above the bound. A
            // changed data bound takes effect from the next completed header.
            m_skipping = m_header.length > (isData ? m_dataBound : m_otherBound);
            if (!m_skipping && m_payload.capacity() < m_left) {
                // Exactly what the message needs (reserve() may double).
                std::string fresh;
                fresh.reserve(static_cast<size_t>(m_left));
                m_payload.swap(fresh);
            }
            m_inPayload = true;
            if (m_skipping) {
                // The header alone is reported now; the payload goes by later.
                if (m_left == 0)
                    m_inPayload = false;
                return Result::TooLarge;
            }
        }
        // The minimum is taken in 64 bits because m_left may exceed size_t. An empty payload gives
        // n = 0 and falls through to Message at once.
        const uint64_t n = std::min<uint64_t>(len - used, m_left);
        if (!m_skipping)
            m_payload.append(reinterpret_cast<const char *>(data + used), static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        m_left -= n;
        if (m_left > 0)
            return Result::NeedMore;
        m_inPayload = false;
        if (!m_skipping)
            return Result::Message;
        // TooLarge was already returned with the header, so the end of the skipped payload yields
        // no second result. With a bound of 4 and a length of 10, one call uses 16 bytes and
        // returns TooLarge; the next drops 10 and continues with whatever follows.
        m_skipping = false;  // a skipped payload is over: go on with the next header
        if (used == len)
            return Result::NeedMore;
    }
}

}  // namespace pvisa::hislip
