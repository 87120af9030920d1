/*
 * Turns the VXI-11 messages into XDR and back, and builds the call record of a procedure without
 * arguments. Each encode writes the fields in the order they have on the wire, and the decode of
 * the same type reads them in that order, so the two must change together. Decoders read straight
 * through and report once at the end whether the reader is still good. Nothing here keeps state
 * between calls.
 */
#include "vxi11.h"

#include <limits>

namespace pvisa::lan::vxi11 {

using rpc::XdrReader;
using rpc::XdrWriter;

namespace {

// The default bound for opaque data, which leaves the size of the record as the real limit.
constexpr uint32_t kAnySize = std::numeric_limits<uint32_t>::max();

void putBytes(XdrWriter &w, const Bytes &b) {
    // The opaque item carries its own length, so an empty Bytes still takes up a place in the
    // message.
    w.opaque(b.data, b.size);
}

// Opaque data is bounded by the record it comes in; the reader checks that.
void getBytes(XdrReader &r, Bytes &b, uint32_t max = kAnySize) {
    r.opaque(b.data, b.size, max);
}

}  // namespace

// Field order is the wire format here and in the overloads below: swapping two lines still
// compiles but makes the peer read wrong values.
void encode(XdrWriter &w, const CreateLinkParms &m) {
    w.i32(m.clientId);
    w.boolean(m.lockDevice);
    w.u32(m.lockTimeout);
    w.string(m.device);
}

void encode(XdrWriter &w, const CreateLinkResp &m) {
    w.i32(m.error);
    w.i32(m.lid);
    // XDR has no 16-bit item, so the port is widened to a full 32-bit unit.
    w.u32(m.abortPort);
    w.u32(m.maxRecvSize);
}

void encode(XdrWriter &w, const WriteParms &m) {
    w.i32(m.lid);
    w.u32(m.ioTimeout);
    w.u32(m.lockTimeout);
    w.i32(m.flags);
    // The length of the data travels with it, so no separate size field is written.
    putBytes(w, m.data);
}

void encode(XdrWriter &w, const WriteResp &m) {
    w.i32(m.error);
    w.u32(m.size);
}

void encode(XdrWriter &w, const ReadParms &m) {
    w.i32(m.lid);
    w.u32(m.requestSize);
    w.u32(m.ioTimeout);
    w.u32(m.lockTimeout);
    w.i32(m.flags);
    // One character fills a whole 32-bit unit, sent with its upper bits zero.
    w.u32(m.termChar);
}

void encode(XdrWriter &w, const ReadResp &m) {
    w.i32(m.error);
    w.i32(m.reason);
    putBytes(w, m.data);
}

void encode(XdrWriter &w, const ReadStbResp &m) {
    w.i32(m.error);
    w.u32(m.stb);
}

void encode(XdrWriter &w, const GenericParms &m) {
    w.i32(m.lid);
    w.i32(m.flags);
    // The lock time-out comes before the I/O time-out here, the reverse of the write, read and
    // docmd messages.
    w.u32(m.lockTimeout);
    w.u32(m.ioTimeout);
}

void encode(XdrWriter &w, const LockParms &m) {
    w.i32(m.lid);
    w.i32(m.flags);
    w.u32(m.lockTimeout);
}

void encode(XdrWriter &w, const EnableSrqParms &m) {
    w.i32(m.lid);
    w.boolean(m.enable);
    putBytes(w, m.handle);
}

void encode(XdrWriter &w, const DocmdParms &m) {
    w.i32(m.lid);
    w.i32(m.flags);
    w.u32(m.ioTimeout);
    w.u32(m.lockTimeout);
    w.i32(m.cmd);
    w.boolean(m.networkOrder);
    // A value of its own for the command, independent of the length that goes out with dataIn.
    w.i32(m.dataSize);
    putBytes(w, m.dataIn);
}

void encode(XdrWriter &w, const DocmdResp &m) {
    w.i32(m.error);
    putBytes(w, m.dataOut);
}

void encode(XdrWriter &w, const RemoteFunc &m) {
    w.u32(m.hostAddr);
    w.u32(m.hostPort);
    w.u32(m.progNum);
    w.u32(m.progVers);
    w.u32(m.progFamily);
}

void encode(XdrWriter &w, const SrqParms &m) {
    putBytes(w, m.handle);
}
void encode(XdrWriter &w, const LinkId &m) {
    w.i32(m.lid);
}
void encode(XdrWriter &w, const DeviceError &m) {
    w.i32(m.error);
}

// No field is checked on its own in the decoders: a failed read is remembered by the reader and
// shows in ok(), so callers must look at the result before using the message.
bool decode(XdrReader &r, CreateLinkParms &m) {
    m.clientId = r.i32();
    m.lockDevice = r.boolean();
    m.lockTimeout = r.u32();
    // The bound keeps a peer from making the string grow to whatever length it claims.
    r.string(m.device, kMaxDeviceName);
    return r.ok();
}

bool decode(XdrReader &r, CreateLinkResp &m) {
    m.error = r.i32();
    m.lid = r.i32();
    // Bounded before the cast, since a cast alone would turn 70000 into the plausible port 4464.
    m.abortPort = uint16_t(r.bounded(0xffff));
    m.maxRecvSize = r.u32();
    return r.ok();
}

bool decode(XdrReader &r, WriteParms &m) {
    m.lid = r.i32();
    m.ioTimeout = r.u32();
    m.lockTimeout = r.u32();
    m.flags = r.i32();
    // No bound besides the record: the data of a write may be as long as the caller's record limit
    // lets through.
    getBytes(r, m.data);
    return r.ok();
}

bool decode(XdrReader &r, WriteResp &m) {
    m.error = r.i32();
    m.size = r.u32();
    return r.ok();
}

bool decode(XdrReader &r, ReadParms &m) {
    m.lid = r.i32();
    m.requestSize = r.u32();
    m.ioTimeout = r.u32();
    m.lockTimeout = r.u32();
    m.flags = r.i32();
    // An XDR char travels as an int; senders differ in sign extension.
    m.termChar = uint8_t(r.u32());
    return r.ok();
}

bool decode(XdrReader &r, ReadResp &m) {
    m.error = r.i32();
    m.reason = r.i32();
    getBytes(r, m.data);
    return r.ok();
}

bool decode(XdrReader &r, ReadStbResp &m) {
    m.error = r.i32();
    // Keeps the low eight bits, so a sign-extended 0xFFFFFFD0 still gives the status byte 0xD0.
    m.stb = uint8_t(r.u32());
    return r.ok();
}

bool decode(XdrReader &r, GenericParms &m) {
    m.lid = r.i32();
    m.flags = r.i32();
    // Same swapped order of the time-outs as in the encoder.
    m.lockTimeout = r.u32();
    m.ioTimeout = r.u32();
    return r.ok();
}

bool decode(XdrReader &r, LockParms &m) {
    m.lid = r.i32();
    m.flags = r.i32();
    m.lockTimeout = r.u32();
    return r.ok();
}

bool decode(XdrReader &r, EnableSrqParms &m) {
    m.lid = r.i32();
    m.enable = r.boolean();
    // A handle longer than kMaxSrqHandle makes the decode fail instead of being cut short.
    getBytes(r, m.handle, kMaxSrqHandle);
    return r.ok();
}

bool decode(XdrReader &r, DocmdParms &m) {
    m.lid = r.i32();
    m.flags = r.i32();
    m.ioTimeout = r.u32();
    m.lockTimeout = r.u32();
    m.cmd = r.i32();
    m.networkOrder = r.boolean();
    m.dataSize = r.i32();
    getBytes(r, m.dataIn);
    return r.ok();
}

bool decode(XdrReader &r, DocmdResp &m) {
    m.error = r.i32();
    getBytes(r, m.dataOut);
    return r.ok();
}

bool decode(XdrReader &r, RemoteFunc &m) {
    m.hostAddr = r.u32();
    // The same check as for the abort port: a number above 65535 is refused, not wrapped.
    m.hostPort = uint16_t(r.bounded(0xffff));
    m.progNum = r.u32();
    m.progVers = r.u32();
    m.progFamily = r.u32();
    return r.ok();
}

bool decode(XdrReader &r, SrqParms &m) {
    getBytes(r, m.handle, kMaxSrqHandle);
    return r.ok();
}

bool decode(XdrReader &r, LinkId &m) {
    m.lid = r.i32();
    return r.ok();
}

bool decode(XdrReader &r, DeviceError &m) {
    m.error = r.i32();
    return r.ok();
}

// The counterpart of the template in the header, with nothing between the call header and the
// seal.
std::vector<uint8_t> callRecord(uint32_t xid, uint32_t program, uint32_t procedure) {
    std::vector<uint8_t> out;
    // Leaves room for the record mark and remembers where it is; the mark holds the length, which
    // is known only after the rest is written.
    const size_t mark = rpc::beginRecord(out);
    XdrWriter w(out);
    rpc::encodeCall(w, {xid, rpc::kRpcVersion, program, kVersion, procedure});
    // Must come last, as bytes added after it would not be counted in the mark.
    rpc::sealRecord(out, mark);
    return out;
}

// Returns string literals, so the caller neither frees nor copies them. The abort and interrupt
// procedures are covered too, and an unknown number still gives printable text, not null.
const char *procedureName(uint32_t procedure) {
    switch (procedure) {
        case DeviceAbort:
            return "device_abort";
        case CreateLink:
            return "create_link";
        case DeviceWrite:
            return "device_write";
        case DeviceRead:
            return "device_read";
        case DeviceReadStb:
            return "device_readstb";
        case DeviceTrigger:
            return "device_trigger";
        case DeviceClear:
            return "device_clear";
        case DeviceRemote:
            return "device_remote";
        case DeviceLocal:
            return "device_local";
        case DeviceLock:
            return "device_lock";
        case DeviceUnlock:
            return "device_unlock";
        case DeviceEnableSrq:
            return "device_enable_srq";
        case DeviceDocmd:
            return "device_docmd";
        case DestroyLink:
            return "destroy_link";
        case CreateIntrChan:
            return "create_intr_chan";
        case DestroyIntrChan:
            return "destroy_intr_chan";
        case DeviceIntrSrq:
            return "device_intr_srq";
        default:
            return "unknown procedure";
    }
}

}  // namespace pvisa::lan::vxi11
