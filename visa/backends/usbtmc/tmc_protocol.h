// The USB-TMC and USB488 wire constants shared by the host side (TmcLink)
// and the simulated device.
#pragma once

#include <cstdint>
#include <cstring>

namespace pvisa::usbtmc {

constexpr uint8_t kTmcClass = 0xFE;
constexpr uint8_t kTmcSubclass = 0x03;
constexpr uint8_t kUsb488Protocol = 0x01;

// Bulk message ids.
constexpr uint8_t kDevDepMsgOut = 1;
constexpr uint8_t kRequestDevDepMsgIn = 2;
constexpr uint8_t kDevDepMsgIn = 2;
constexpr uint8_t kTrigger = 128;

constexpr size_t kHeaderSize = 12;

// bmTransferAttributes.
constexpr uint8_t kAttrEom = 0x01;
constexpr uint8_t kAttrTermChar = 0x02;

// Class requests.
constexpr uint8_t kInitiateAbortBulkOut = 1;
constexpr uint8_t kCheckAbortBulkOutStatus = 2;
constexpr uint8_t kInitiateAbortBulkIn = 3;
constexpr uint8_t kCheckAbortBulkInStatus = 4;
constexpr uint8_t kInitiateClear = 5;
constexpr uint8_t kCheckClearStatus = 6;
constexpr uint8_t kGetCapabilities = 7;
constexpr uint8_t kIndicatorPulse = 64;
constexpr uint8_t kReadStatusByte = 128;
constexpr uint8_t kRenControl = 160;
constexpr uint8_t kGoToLocal = 161;
constexpr uint8_t kLocalLockout = 162;

// bmRequestType of the class requests: device to host, to the interface or
// to the endpoint.
constexpr uint8_t kToInterface = 0xA1;
constexpr uint8_t kToEndpoint = 0xA2;

// USBTMC_status values.
constexpr uint8_t kStatusSuccess = 0x01;
constexpr uint8_t kStatusPending = 0x02;
constexpr uint8_t kStatusInterruptInBusy = 0x20;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kStatusTransferNotInProgress = 0x81;

// GET_CAPABILITIES reply: 24 bytes.
constexpr uint16_t kCapabilitiesSize = 0x18;
constexpr uint8_t kDevCapTermChar = 0x01;      // byte 5
constexpr uint8_t kIntf488Trigger = 0x01;      // byte 14
constexpr uint8_t kIntf488RemoteLocal = 0x02;  // byte 14: REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
constexpr uint8_t kIntf4882 = 0x04;            // byte 14
constexpr uint8_t kDev488Dt1 = 0x01;           // byte 15
constexpr uint8_t kDev488Rl1 = 0x02;
constexpr uint8_t kDev488Sr1 = 0x04;
constexpr uint8_t kDev488Scpi = 0x08;

// Interrupt-IN notifications: bNotify1 0x81 is a service request, 0x80|bTag
// the status byte READ_STATUS_BYTE asked for.
constexpr uint8_t kNotifySrq = 0x81;

// Status-byte bTags run 2..127 (1 is the service request's).
constexpr uint8_t kFirstStbTag = 2;
constexpr uint8_t kLastStbTag = 127;

inline void putLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t getLe32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A bulk header: id, bTag, its inverse, TransferSize, attributes; `extra`
// goes to byte 9 (the termination character of a request).
inline void putHeader(uint8_t *h, uint8_t msgId, uint8_t tag, uint32_t size, uint8_t attrs,
                      uint8_t extra = 0) {
    std::memset(h, 0, kHeaderSize);
    h[0] = msgId;
    h[1] = tag;
    h[2] = static_cast<uint8_t>(~tag);
    putLe32(h + 4, size);
    h[8] = attrs;
    h[9] = extra;
}

inline size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace pvisa::usbtmc
