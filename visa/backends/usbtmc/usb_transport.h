// The USB operations the USB-TMC layer needs, behind one interface: libusb
// for real devices, a simulated bus for the tests and the sim definition
// files. Nothing here knows USB-TMC beyond the interface class it lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pvisa::usbtmc {

enum class UsbResult {
    Ok,
    Timeout,
    Stall,     // the endpoint halted (or the control request was refused)
    NoDevice,  // unplugged
    Busy,      // claimed by another program or driver
    Access,    // no permission
    NotFound,
    Cancelled,  // the caller's stop flag ended the transfer
    Io,
};

struct Endpoint {
    uint8_t address = 0;  // 0: none
    uint16_t maxPacket = 0;
};

// A USB-TMC interface (class 0xFE, subclass 3) of the active configuration.
struct TmcInterface {
    uint8_t number = 0;
    uint8_t protocol = 0;  // 1: USB488
    Endpoint bulkOut, bulkIn, interruptIn;
};

struct DeviceInfo {
    uint16_t board = 0;
    std::string location;  // bus and ports, "1-2.3": stable while plugged in the same socket
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The serial-number string as the device gives it; nullopt when it
    // cannot be read or there is none.
    std::optional<std::string> serial;
    std::string manufacturer, product;
    uint8_t configuration = 1;  // the one holding the interfaces below
    std::vector<TmcInterface> interfaces;
    std::vector<std::string> aliases;  // a simulated device's, from its definition
    size_t token = 0;                  // the transport's own reference
};

// An opened device. Transfers report what moved in `done`, on failure too.
// A set `stop` flag ends a waiting bulk or interrupt transfer with Cancelled
// (wake() makes it look at the flag at once).
class UsbHandle {
public:
    virtual ~UsbHandle() = default;

    // A control transfer, device to host when requestType has bit 7.
    virtual UsbResult control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              uint8_t *data, uint16_t length, unsigned timeoutMs, size_t &done) = 0;
    virtual UsbResult bulkOut(uint8_t ep, const uint8_t *data, size_t length, unsigned timeoutMs,
                              size_t &done, const std::atomic<bool> *stop) = 0;
    // Up to `length` bytes; ends early at a short or zero-length packet.
    virtual UsbResult bulkIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                             size_t &done, const std::atomic<bool> *stop) = 0;
    virtual UsbResult interruptIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                                  size_t &done, const std::atomic<bool> *stop) = 0;
    virtual void wake() = 0;
    virtual UsbResult clearHalt(uint8_t ep) = 0;

    // 0 when the device is not configured.
    virtual UsbResult getConfiguration(int &value) = 0;
    virtual UsbResult setConfiguration(int value) = 0;
    virtual UsbResult kernelDriverActive(uint8_t intf, bool &active) = 0;
    virtual UsbResult detachKernelDriver(uint8_t intf) = 0;
    virtual UsbResult attachKernelDriver(uint8_t intf) = 0;
    virtual UsbResult claimInterface(uint8_t intf) = 0;
    virtual UsbResult releaseInterface(uint8_t intf) = 0;
};

class UsbTransport {
public:
    virtual ~UsbTransport() = default;
    // The devices with at least one USB-TMC interface. A device that cannot
    // be read is left out; nothing here fails as a whole.
    virtual std::vector<DeviceInfo> enumerate() = 0;
    virtual UsbResult open(const DeviceInfo &device, std::unique_ptr<UsbHandle> &out) = 0;
    // Where the devices are, for VI_ATTR_INTF_INST_NAME ("USB", "simulated USB").
    virtual std::string kind() const = 0;
    // Whether its devices are to be listed now.
    virtual bool wanted() const { return true; }
};

}  // namespace pvisa::usbtmc
