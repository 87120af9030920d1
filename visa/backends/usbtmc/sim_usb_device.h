// A simulated USB-TMC device on a simulated bus: it speaks the protocol at
// the byte level (headers, bTags, packets of wMaxPacketSize with short and
// zero-length packets, halts, the class requests, interrupt-IN) and can act
// out what real instruments do wrong. What its messages mean is left to a
// TmcApplication. The tests build devices directly; the sim definition files
// put theirs on the process-wide simulatedBus().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tmc_protocol.h"
#include "usb_transport.h"

namespace pvisa::usbtmc {

// The instrument behind the interface.
class TmcApplication {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~TmcApplication() = default;
    // The data of one DEV_DEP_MSG_OUT transfer; `end` when it carried EOM.
    virtual void received(const uint8_t *data, size_t n, bool end) = 0;
    // Up to `max` bytes of the reply, ending after `term` when it is 0..255.
    // Waits until `deadline` for a reply, or until stopped() (checked after
    // each wake()). False when none came; `end` when the reply is complete.
    virtual bool reply(size_t max, int term, Clock::time_point deadline,
                       const std::function<bool()> &stopped, std::string &out, bool &end) = 0;
    virtual void wake() = 0;
    virtual uint8_t statusByte() = 0;
    virtual void trigger() = 0;
    virtual void clear() = 0;
};

struct SimUsbConfig {
    uint16_t board = 0;
    uint16_t vendorId = 0x1111;
    uint16_t productId = 0x2222;
    std::optional<std::string> serial = std::string("SN1");  // nullopt: cannot be read
    std::string manufacturer = "Ostvale Instruments";
    std::string product = "OS-1104";
    std::string location = "1-1";
    std::vector<std::string> aliases;
    uint8_t interfaceNumber = 0;
    uint8_t protocol = kUsb488Protocol;
    // Another interface before it, with a kernel driver of its own (a
    // storage or HID function of the same device).
    std::optional<uint8_t> otherInterface;
    bool kernelDriver = true;  // the kernel's usbtmc driver holds the interface
    bool configured = true;
    uint16_t maxPacket = 512;
    bool interruptEndpoint = true;
    bool capabilities = true;  // answers GET_CAPABILITIES
    bool termCharCap = true;
    bool triggerCap = true;
    bool remoteLocalCap = true;

    // What real instruments do.
    uint32_t maxTransferSize = 0;       // 0: as much as the host asks
    bool alwaysEom = false;             // EOM on every transfer
    bool sizeZeroWhileWaiting = false;  // TransferSize 0 while no reply is ready
    bool stallOnPadding = false;        // halts on alignment bytes after a message
    bool clearNeverCompletes = false;   // CHECK_CLEAR_STATUS stays pending
    int abortPendingChecks = 1;         // CHECK_ABORT_BULK_IN answers pending this often
    bool wrongTag = false;              // replies carry another bTag
    // The first reply: its header claims this size (0: the true one), and it
    // carries this much more than asked for.
    uint32_t claimedTransferSize = 0;
    size_t excessBytes = 0;
    bool claimedElsewhere = false;     // another program has the interface
    bool noAccess = false;             // the user may not open it
    bool unreadable = false;           // its descriptors cannot be read
    int stbBusyFirst = 0;              // READ_STATUS_BYTE answers "interrupt busy" so often
    bool stbNotificationLost = false;  // READ_STATUS_BYTE acknowledged, never sent on interrupt-IN
    int controlSilentFirst = 0;        // so many control requests go unanswered (time out)
    // Keep the log's lists (counters are always kept): only tests ask, and
    // even then no more than SimUsbLog's bounds.
    bool record = false;
};

// What the device saw, for the tests. Each list keeps its first
// kMaxEntries entries, bulkOut its first kMaxBytes bytes of whole transfers.
struct SimUsbLog {
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxBytes = 4u << 20;

    std::vector<std::vector<uint8_t>> bulkOut;  // each bulk-OUT transfer as sent
    std::vector<uint32_t> inTransferSizes;      // TransferSize of each DEV_DEP_MSG_IN
    std::vector<bool> inTransferEom;
    size_t inTransfers = 0;  // DEV_DEP_MSG_IN transfers
    size_t bulkInReads = 0;  // the host's bulk-IN calls that got data or a zero-length packet
    size_t zeroLengthPackets = 0;
    std::vector<uint8_t> requests;          // class requests, in order
    std::vector<unsigned> requestTimeouts;  // the time-out (ms) the host gave each
    std::vector<uint8_t> stbTags;
    std::vector<std::string> driverEvents;  // "detach 1", "attach 1", "config 1"
    bool ren = false, lockout = false, local = false;
};

class SimUsbDevice {
public:
    using Clock = std::chrono::steady_clock;
    SimUsbDevice(SimUsbConfig config, std::shared_ptr<TmcApplication> app);

    const SimUsbConfig &config() const { return m_config; }
    DeviceInfo info() const;
    bool unplugged() const;
    // Pulls the plug: transfers in progress and later ones fail with NoDevice.
    void unplug();
    // Raises a service request on interrupt-IN.
    void requestService(uint8_t stb);
    // While set, bulk-OUT transfers are not accepted (NAKed).
    void blockWrites(bool blocked);
    bool kernelDriverBound(uint8_t intf) const;
    bool claimed(uint8_t intf) const;
    SimUsbLog log() const;

    // The device side of a handle's calls.
    UsbResult open();
    UsbResult control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                      uint16_t length, unsigned timeoutMs, size_t &done);
    UsbResult bulkOut(uint8_t ep, const uint8_t *data, size_t length, unsigned timeoutMs,
                      size_t &done, const std::atomic<bool> *stop);
    UsbResult bulkIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs, size_t &done,
                     const std::atomic<bool> *stop);
    UsbResult interruptIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                          size_t &done, const std::atomic<bool> *stop);
    void wake();
    UsbResult clearHalt(uint8_t ep);
    UsbResult getConfiguration(int &value);
    UsbResult setConfiguration(int value);
    UsbResult kernelDriverActive(uint8_t intf, bool &active);
    UsbResult detachKernelDriver(uint8_t intf);
    UsbResult attachKernelDriver(uint8_t intf);
    UsbResult claimInterface(uint8_t intf, const void *owner);
    UsbResult releaseInterface(uint8_t intf, const void *owner);
    void releaseAll(const void *owner);

    static constexpr uint8_t kBulkOutEp = 0x01;
    static constexpr uint8_t kBulkInEp = 0x82;
    static constexpr uint8_t kInterruptEp = 0x83;

private:
    struct Request {
        uint8_t tag;
        uint32_t size;
        int term;  // -1: none
    };
    bool hasInterface(uint8_t intf) const;
    UsbResult halt(bool &which);
    // Makes the DEV_DEP_MSG_IN transfer for the first request; unlocks
    // while the application prepares the reply.
    UsbResult produce(std::unique_lock<std::mutex> &lock, Clock::time_point deadline,
                      const std::atomic<bool> *stop);
    void queueTransfer(uint8_t tag, const std::string &data, uint8_t attrs);
    bool stopped(const std::atomic<bool> *stop) const { return stop && *stop; }
    bool wait(std::unique_lock<std::mutex> &lock, Clock::time_point deadline);
    // Whether a list of this many entries takes one more.
    bool recording(size_t entries) const {
        return m_config.record && entries < SimUsbLog::kMaxEntries;
    }

    const SimUsbConfig m_config;
    const std::shared_ptr<TmcApplication> m_app;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_unplugged = false;
    bool m_blockWrites = false;
    bool m_outHalted = false;
    bool m_configured;
    std::map<uint8_t, bool> m_driver;
    std::map<uint8_t, const void *> m_claims;
    std::deque<Request> m_requests;
    // Transfers waiting on Bulk-IN, cut into packets as the host reads them.
    struct Outgoing {
        std::vector<uint8_t> bytes;
        size_t pos = 0;
        bool zeroLengthPacket = false;  // its last packet is full: a zero-length one follows
    };
    std::deque<Outgoing> m_fifo;
    std::vector<uint8_t> m_spare;
    std::string m_reply;
    std::deque<std::vector<uint8_t>> m_interrupts;
    bool m_producing = false;
    std::atomic<bool> m_appStop{false};
    uint8_t m_lastOutTag = 0;
    int m_abortChecks = 0;
    int m_clearChecks = 0;
    int m_stbBusy;
    int m_controlSilent;
    bool m_replied = false;
    SimUsbLog m_log;
    size_t m_loggedBytes = 0;  // of m_log.bulkOut
};

// A bus of simulated devices.
class SimBus : public UsbTransport {
public:
    void add(std::shared_ptr<SimUsbDevice> device);
    // Replaces every device (the sim definitions were loaded again).
    void replaceAll(std::vector<std::shared_ptr<SimUsbDevice>> devices);
    // Called before every enumeration, so whoever fills the bus (the sim
    // definition files) has done so whichever backend refreshes first.
    // Empty: none.
    void setFiller(std::function<void()> fill);
    std::vector<DeviceInfo> enumerate() override;
    UsbResult open(const DeviceInfo &device, std::unique_ptr<UsbHandle> &out) override;
    std::string kind() const override { return "simulated USB"; }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<SimUsbDevice>> m_devices;
    std::mutex m_fillMutex;
    std::function<void()> m_fill;
};

// The bus the sim definition files put their USB-TMC devices on.
std::shared_ptr<SimBus> simulatedBus();

}  // namespace pvisa::usbtmc
