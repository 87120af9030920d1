// ONC RPC (version 2) as VXI-11 uses it over TCP: an XDR codec, call and
// reply messages with AUTH_NONE, record marking, and the portmapper's
// messages. Only encoding and decoding: no I/O, so every byte that comes
// from the network passes through code a fuzzer drives.
//
// Why not libtirpc's client: its calls block in their own read loop and
// cannot be cut short from another thread (viTerminate, viClose), nor bound
// what a hostile peer makes them allocate. The server uses libtirpc only to
// register with the system's portmapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pvisa::lan::rpc {

// Appends XDR units (big-endian, padded to four bytes) to a buffer.
class XdrWriter {
public:
    explicit XdrWriter(std::vector<uint8_t> &out) : m_out(out) {}
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void boolean(bool v) { u32(v ? 1 : 0); }
    // Variable-length opaque: length, bytes, zero padding.
    void opaque(const uint8_t *data, size_t size);
    void string(std::string_view s) {
        opaque(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    size_t size() const { return m_out.size(); }
    // Overwrites the unit at `offset` (a length known only later).
    void patchU32(size_t offset, uint32_t v);

private:
    std::vector<uint8_t> &m_out;
};

// Reads XDR units from a buffer it does not own. The first short or
// malformed item makes ok() false for good; every later read then yields 0
// or empty, so a decoder checks ok() once at its end.
class XdrReader {
public:
    XdrReader(const uint8_t *data, size_t size) : m_p(data), m_end(data + size) {}
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // Any non-zero value is true, as the common implementations read it.
    bool boolean() { return u32() != 0; }
    // An unsigned value of at most `max` (an XDR unsigned short or char
    // travels in four bytes); larger ones fail.
    uint32_t bounded(uint32_t max);
    // A variable-length opaque of at most maxSize bytes, without copying:
    // `data` points into the input.
    void opaque(const uint8_t *&data, uint32_t &size, uint32_t maxSize);
    void string(std::string &out, uint32_t maxSize);
    void fail() { m_ok = false; }
    bool ok() const { return m_ok; }
    size_t remaining() const { return m_ok ? size_t(m_end - m_p) : 0; }

private:
    const uint8_t *m_p;
    const uint8_t *m_end;
    bool m_ok = true;
};

constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kAuthNone = 0;
// Credentials and verifiers carry at most this many bytes.
constexpr uint32_t kMaxAuthBytes = 400;

enum class AcceptStat : uint32_t {
    Success = 0,
    ProgUnavail = 1,
    ProgMismatch = 2,
    ProcUnavail = 3,
    GarbageArgs = 4,
    SystemErr = 5,
};
enum class RejectStat : uint32_t { RpcMismatch = 0, AuthError = 1 };

struct CallHeader {
    uint32_t xid = 0;
    uint32_t rpcVersion = kRpcVersion;
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t procedure = 0;
};

// Starts a call with AUTH_NONE credentials and verifier; the caller appends
// the arguments.
void encodeCall(XdrWriter &w, const CallHeader &h);
// Reads a call's header, credentials and verifier (of any flavour, each at
// most kMaxAuthBytes); the reader then stands at the arguments. False when
// the message is no call or is cut short. The RPC version is left for the
// caller to check (a mismatch is answered, not dropped).
bool decodeCall(XdrReader &r, CallHeader &h);

struct ReplyHeader {
    uint32_t xid = 0;
    enum class Kind {
        Success,  // the results follow
        ProgUnavail,
        ProgMismatch,  // low..high: the versions offered
        ProcUnavail,
        GarbageArgs,
        SystemErr,
        RpcMismatch,  // denied; low..high: the RPC versions offered
        AuthError,    // denied; authStat says why
    };
    Kind kind = Kind::Success;
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t authStat = 0;
};

// Reads a reply; on Kind::Success the reader stands at the results. False
// for anything that is no well-formed reply (a call, an unknown status, a
// verifier over kMaxAuthBytes, a short message).
bool decodeReply(XdrReader &r, ReplyHeader &h);
// An accepted reply with an AUTH_NONE verifier. For ProgMismatch the range
// low..high follows; for Success the caller appends the results.
void encodeAcceptedReply(XdrWriter &w, uint32_t xid, AcceptStat stat, uint32_t low = 0,
                         uint32_t high = 0);
// A denied reply: RPC_MISMATCH with the versions low..high, or AUTH_ERROR
// with `detail` as the auth_stat.
void encodeDeniedReply(XdrWriter &w, uint32_t xid, RejectStat stat, uint32_t detail = 0,
                       uint32_t high = 0);

// The transaction id and direction of a message, without decoding the rest:
// lets a client skip a stale reply it gave up on.
bool peekHeader(const uint8_t *data, size_t size, uint32_t &xid, uint32_t &msgType);

// Record marking: every record is sent as fragments, each after a four-byte
// mark (the last-fragment bit and a 31-bit length).
constexpr uint32_t kLastFragment = 0x80000000u;
// Appends `size` bytes of `payload` to `out` as one record, cut into
// fragments of at most maxFragment bytes (at least one, possibly empty).
void appendRecord(std::vector<uint8_t> &out, const uint8_t *payload, size_t size,
                  size_t maxFragment = 0x7fffffff);
// Reserves the mark of a one-fragment record at the end of `out` and returns
// its offset; sealRecord() fills it in once the payload has been appended.
// Saves a copy when the message is built in place.
size_t beginRecord(std::vector<uint8_t> &out);
void sealRecord(std::vector<uint8_t> &out, size_t markOffset);

// Takes a byte stream in pieces of any size and hands out whole records.
// A record's fragments together may not exceed maxRecord bytes: a peer
// cannot make it allocate more than that.
class RecordAssembler {
public:
    explicit RecordAssembler(size_t maxRecord) : m_max(maxRecord) {}
    enum class Result {
        NeedMore,  // every byte was taken; feed more
        Record,    // record() holds a whole record; `used` bytes were taken
        TooLarge,  // the record would exceed maxRecord: the stream is lost
    };
    Result feed(const uint8_t *data, size_t size, size_t &used);
    // Valid after Result::Record until the next feed() or take().
    const std::vector<uint8_t> &record() const { return m_record; }
    // Hands the record's buffer over, leaving an empty one.
    std::vector<uint8_t> take();
    // The same into `out`, whose buffer the assembler keeps for the next
    // record: a client reading one reply after another allocates nothing.
    void takeInto(std::vector<uint8_t> &out);
    // Drops a partial record (after a lost connection).
    void reset();
    void setMaxRecord(size_t maxRecord) { m_max = maxRecord; }
    size_t maxRecord() const { return m_max; }
    // Bytes of the current fragment still expected (0 between marks):
    // lets a reader ask the kernel for no more than it needs.
    size_t fragmentLeft() const { return m_fragLeft; }

private:
    size_t m_max;
    std::vector<uint8_t> m_record;
    uint8_t m_mark[4] = {};
    size_t m_markHave = 0;
    size_t m_fragLeft = 0;
    bool m_last = false;
    bool m_inFragment = false;
    bool m_done = false;
};

// The portmapper (program 100000, version 2) on port 111.
namespace pmap {
constexpr uint32_t kProgram = 100000;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kPort = 111;
constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kProtoUdp = 17;
enum Proc : uint32_t { Null = 0, Set = 1, Unset = 2, GetPort = 3, Dump = 4, CallIt = 5 };

struct Mapping {
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t protocol = kProtoTcp;
    uint32_t port = 0;
};
// The arguments of SET, UNSET and GETPORT.
void encode(XdrWriter &w, const Mapping &m);
bool decode(XdrReader &r, Mapping &m);
// GETPORT answers a port (0: not registered), SET and UNSET a bool.
bool decodePort(XdrReader &r, uint16_t &port);

// A whole GETPORT call as a record, ready to send.
std::vector<uint8_t> getPortCall(uint32_t xid, uint32_t program, uint32_t version,
                                 uint32_t protocol = kProtoTcp);
}  // namespace pmap

}  // namespace pvisa::lan::rpc
