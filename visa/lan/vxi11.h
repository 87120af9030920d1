// The VXI-11 channels as ONC RPC programs: the core channel (links, reads,
// writes, the 488.2 operations, locks), the abort channel and the interrupt
// channel (service requests from the device to the controller), written from
// the VXI-11 standard's RPC definitions. Encoders and decoders of every
// message both sides need; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"

namespace pvisa::lan::vxi11 {

constexpr uint32_t kCoreProgram = 0x0607AF;   // DEVICE_CORE
constexpr uint32_t kAbortProgram = 0x0607B0;  // DEVICE_ASYNC
constexpr uint32_t kIntrProgram = 0x0607B1;   // DEVICE_INTR
constexpr uint32_t kVersion = 1;

enum Proc : uint32_t {
    DeviceAbort = 1,  // abort channel
    CreateLink = 10,
    DeviceWrite = 11,
    DeviceRead = 12,
    DeviceReadStb = 13,
    DeviceTrigger = 14,
    DeviceClear = 15,
    DeviceRemote = 16,
    DeviceLocal = 17,
    DeviceLock = 18,
    DeviceUnlock = 19,
    DeviceEnableSrq = 20,
    DeviceDocmd = 22,
    DestroyLink = 23,
    CreateIntrChan = 25,
    DestroyIntrChan = 26,
    DeviceIntrSrq = 30,  // interrupt channel, device to controller
};

// Device_Flags
constexpr int32_t kFlagWaitLock = 0x01;
constexpr int32_t kFlagEnd = 0x08;
constexpr int32_t kFlagTermCharSet = 0x80;

// Device_ReadResp reason bits: why a read ended.
constexpr int32_t kReasonRequestCount = 0x01;
constexpr int32_t kReasonTermChar = 0x02;
constexpr int32_t kReasonEnd = 0x04;

// Device_ErrorCode
enum Error : int32_t {
    NoError = 0,
    SyntaxError = 1,
    DeviceNotAccessible = 3,
    InvalidLinkId = 4,
    ParameterError = 5,
    ChannelNotEstablished = 6,
    OperationNotSupported = 8,
    OutOfResources = 9,
    DeviceLocked = 11,
    NoLockHeld = 12,
    IoTimeout = 15,
    IoError = 17,
    InvalidAddress = 21,
    Abort = 23,
    ChannelAlreadyEstablished = 29,
};

// Device_AddrFamily
constexpr uint32_t kFamilyTcp = 0;
constexpr uint32_t kFamilyUdp = 1;

// Bounds a decoder puts on what a peer sends.
constexpr uint32_t kMaxDeviceName = 256;
constexpr uint32_t kMaxSrqHandle = 40;

// Opaque data in a decoded message points into the record it came from and
// is valid as long as that record is.
struct Bytes {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
};

struct CreateLinkParms {
    int32_t clientId = 0;
    bool lockDevice = false;
    uint32_t lockTimeout = 0;
    std::string device;
};
struct CreateLinkResp {
    int32_t error = NoError;
    int32_t lid = 0;
    uint16_t abortPort = 0;
    uint32_t maxRecvSize = 0;
};
struct WriteParms {
    int32_t lid = 0;
    uint32_t ioTimeout = 0;
    uint32_t lockTimeout = 0;
    int32_t flags = 0;
    Bytes data;
};
struct WriteResp {
    int32_t error = NoError;
    uint32_t size = 0;
};
struct ReadParms {
    int32_t lid = 0;
    uint32_t requestSize = 0;
    uint32_t ioTimeout = 0;
    uint32_t lockTimeout = 0;
    int32_t flags = 0;
    uint8_t termChar = 0;
};
struct ReadResp {
    int32_t error = NoError;
    int32_t reason = 0;
    Bytes data;
};
struct ReadStbResp {
    int32_t error = NoError;
    uint8_t stb = 0;
};
// readstb, trigger, clear, remote, local
struct GenericParms {
    int32_t lid = 0;
    int32_t flags = 0;
    uint32_t lockTimeout = 0;
    uint32_t ioTimeout = 0;
};
struct LockParms {
    int32_t lid = 0;
    int32_t flags = 0;
    uint32_t lockTimeout = 0;
};
struct EnableSrqParms {
    int32_t lid = 0;
    bool enable = false;
    Bytes handle;  // at most kMaxSrqHandle bytes
};
struct DocmdParms {
    int32_t lid = 0;
    int32_t flags = 0;
    uint32_t ioTimeout = 0;
    uint32_t lockTimeout = 0;
    int32_t cmd = 0;
    bool networkOrder = true;
    int32_t dataSize = 0;
    Bytes dataIn;
};
struct DocmdResp {
    int32_t error = NoError;
    Bytes dataOut;
};
// create_intr_chan: where the device calls the controller back.
struct RemoteFunc {
    uint32_t hostAddr = 0;  // IPv4, host order
    uint16_t hostPort = 0;
    uint32_t progNum = kIntrProgram;
    uint32_t progVers = kVersion;
    uint32_t progFamily = kFamilyTcp;
};
struct SrqParms {
    Bytes handle;
};
// device_abort, device_unlock and destroy_link take a bare link id; most
// procedures answer a bare error.
struct LinkId {
    int32_t lid = 0;
};
struct DeviceError {
    int32_t error = NoError;
};

void encode(rpc::XdrWriter &w, const CreateLinkParms &m);
void encode(rpc::XdrWriter &w, const CreateLinkResp &m);
void encode(rpc::XdrWriter &w, const WriteParms &m);
void encode(rpc::XdrWriter &w, const WriteResp &m);
void encode(rpc::XdrWriter &w, const ReadParms &m);
void encode(rpc::XdrWriter &w, const ReadResp &m);
void encode(rpc::XdrWriter &w, const ReadStbResp &m);
void encode(rpc::XdrWriter &w, const GenericParms &m);
void encode(rpc::XdrWriter &w, const LockParms &m);
void encode(rpc::XdrWriter &w, const EnableSrqParms &m);
void encode(rpc::XdrWriter &w, const DocmdParms &m);
void encode(rpc::XdrWriter &w, const DocmdResp &m);
void encode(rpc::XdrWriter &w, const RemoteFunc &m);
void encode(rpc::XdrWriter &w, const SrqParms &m);
void encode(rpc::XdrWriter &w, const LinkId &m);
void encode(rpc::XdrWriter &w, const DeviceError &m);

// Each decoder reads one message and returns whether it was well formed;
// the fields are unspecified after false.
bool decode(rpc::XdrReader &r, CreateLinkParms &m);
bool decode(rpc::XdrReader &r, CreateLinkResp &m);
bool decode(rpc::XdrReader &r, WriteParms &m);
bool decode(rpc::XdrReader &r, WriteResp &m);
bool decode(rpc::XdrReader &r, ReadParms &m);
bool decode(rpc::XdrReader &r, ReadResp &m);
bool decode(rpc::XdrReader &r, ReadStbResp &m);
bool decode(rpc::XdrReader &r, GenericParms &m);
bool decode(rpc::XdrReader &r, LockParms &m);
bool decode(rpc::XdrReader &r, EnableSrqParms &m);
bool decode(rpc::XdrReader &r, DocmdParms &m);
bool decode(rpc::XdrReader &r, DocmdResp &m);
bool decode(rpc::XdrReader &r, RemoteFunc &m);
bool decode(rpc::XdrReader &r, SrqParms &m);
bool decode(rpc::XdrReader &r, LinkId &m);
bool decode(rpc::XdrReader &r, DeviceError &m);

// A whole call record (mark, header, arguments), ready to send.
template <typename Args>
std::vector<uint8_t> callRecord(uint32_t xid, uint32_t program, uint32_t procedure,
                                const Args &args) {
    std::vector<uint8_t> out;
    out.reserve(128);  // every call but a long device_write fits
    const size_t mark = rpc::beginRecord(out);
    rpc::XdrWriter w(out);
    rpc::encodeCall(w, {xid, rpc::kRpcVersion, program, kVersion, procedure});
    encode(w, args);
    rpc::sealRecord(out, mark);
    return out;
}
// A call without arguments (destroy_intr_chan).
std::vector<uint8_t> callRecord(uint32_t xid, uint32_t program, uint32_t procedure);

// The name of a procedure of the core channel, for messages.
const char *procedureName(uint32_t procedure);

}  // namespace pvisa::lan::vxi11
