// HiSLIP (IVI-6.1) framing: the 16-byte header, the message types and
// codes, and an incremental parser that never holds more than a bound its
// caller gives. Shared by the runtime's HiSLIP instruments and the
// instrument server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pvisa::hislip {

constexpr size_t kHeaderSize = 16;
constexpr uint16_t kDefaultPort = 4880;
constexpr uint16_t kVersion10 = 0x0100;  // major.minor in the high and low byte
constexpr uint16_t kVersion20 = 0x0200;
// The first MessageID of a session and after every device clear; each
// Data, DataEnd and Trigger message takes the next, two further on.
constexpr uint32_t kFirstMessageId = 0xFFFFFF00u;
// Our vendor ID in Initialize and AsyncInitializeResponse: "PV".
constexpr uint16_t kVendorId = 0x5056;

enum class Type : uint8_t {
    Initialize = 0,
    InitializeResponse = 1,
    FatalError = 2,
    Error = 3,
    AsyncLock = 4,
    AsyncLockResponse = 5,
    Data = 6,
    DataEnd = 7,
    DeviceClearComplete = 8,
    DeviceClearAcknowledge = 9,
    AsyncRemoteLocalControl = 10,
    AsyncRemoteLocalResponse = 11,
    Trigger = 12,
    Interrupted = 13,
    AsyncInterrupted = 14,
    AsyncMaximumMessageSize = 15,
    AsyncMaximumMessageSizeResponse = 16,
    AsyncInitialize = 17,
    AsyncInitializeResponse = 18,
    AsyncDeviceClear = 19,
    AsyncServiceRequest = 20,
    AsyncStatusQuery = 21,
    AsyncStatusResponse = 22,
    AsyncDeviceClearAcknowledge = 23,
    AsyncLockInfo = 24,
    AsyncLockInfoResponse = 25,
    // 2.0 only (descriptors, TLS, authentication): a 1.0 session sends none.
    GetDescriptors = 26,
    AuthenticationResult = 38,
    VendorFirst = 128,
};

// FatalError control codes: the connection ends after one.
enum class Fatal : uint8_t {
    Unidentified = 0,
    PoorlyFormedHeader = 1,
    ChannelsNotEstablished = 2,
    InvalidInitialization = 3,
    TooManyClients = 4,
};

// Error control codes: the message is dropped, the connection stays.
enum class Error : uint8_t {
    Unidentified = 0,
    UnrecognizedType = 1,
    UnrecognizedControl = 2,
    UnrecognizedVendor = 3,
    MessageTooLarge = 4,
};

// AsyncLock requests and AsyncLockResponse codes.
constexpr uint8_t kLockRelease = 0, kLockRequest = 1;
constexpr uint8_t kLockFailure = 0, kLockSuccess = 1, kLockSharedReleased = 2, kLockError = 3;

struct Header {
    uint8_t type = 0;
    uint8_t control = 0;
    uint32_t param = 0;
    uint64_t length = 0;  // of the payload
};

// "HS", type, control code, parameter, payload length, big-endian.
void encode(const Header &h, uint8_t out[kHeaderSize]);
// False when the prologue is not "HS".
bool decode(const uint8_t in[kHeaderSize], Header &h);
// A whole message: header and payload.
std::string message(Type type, uint8_t control, uint32_t param, const std::string &payload = {});
std::string encode64(uint64_t v);               // the 8-byte payload of the maximum message size
uint64_t decode64(const std::string &payload);  // 0 unless 8 bytes
// "DataEnd", "AsyncLock", or "type 99".
std::string typeName(uint8_t type);
// Whether a message of this type belongs on the asynchronous channel.
bool isAsync(uint8_t type);

// Takes a byte stream in pieces and gives whole messages. A payload longer
// than its bound is never stored: the message is reported TooLarge with its
// header, and its payload is skipped as it comes.
class Parser {
public:
    enum class Result { NeedMore, Message, TooLarge, BadHeader };

    // Payloads of Data and DataEnd messages up to `dataBound` bytes, of any
    // other type up to `otherBound`.
    Parser(uint64_t dataBound, uint64_t otherBound)
        : m_dataBound(dataBound), m_otherBound(otherBound) {}
    void setDataBound(uint64_t bound) { m_dataBound = bound; }

    // Consumes bytes from `data` until a message is complete (Message,
    // TooLarge) or the bytes run out (NeedMore); `used` says how many it
    // took. After BadHeader the stream cannot be trusted: nothing more is
    // taken.
    Result feed(const uint8_t *data, size_t len, size_t &used);
    // The message just reported (payload empty for TooLarge).
    const Header &header() const { return m_header; }
    const std::string &payload() const { return m_payload; }

private:
    uint64_t m_dataBound, m_otherBound;
    uint8_t m_head[kHeaderSize] = {};
    size_t m_headLen = 0;
    bool m_inPayload = false, m_skipping = false, m_bad = false;
    uint64_t m_left = 0;
    Header m_header;
    std::string m_payload;
};

}  // namespace pvisa::hislip
