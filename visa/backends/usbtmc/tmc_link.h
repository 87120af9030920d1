// The host side of USB-TMC and USB488 over one claimed interface: message
// framing with bTags, reads that end on the VISA conditions, the abort
// sequences after a time-out or a cancelled transfer, device clear, the
// status byte (control reply or interrupt-IN), trigger and remote/local.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tmc_protocol.h"
#include "usb_transport.h"
#include "visa.h"

namespace pvisa::usbtmc {

// What GET_CAPABILITIES says; a device that does not answer it gets none
// of the optional features.
struct Capabilities {
    bool termChar = false;
    bool usb488 = false;       // the interface speaks USB488
    bool trigger = false;      // USB488 TRIGGER
    bool remoteLocal = false;  // REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT
};

struct ReadRules {
    bool termCharEn = false;
    uint8_t termChar = '\n';
    bool suppressEnd = false;
};

class TmcLink {
public:
    TmcLink(UsbHandle &usb, const TmcInterface &intf);
    ~TmcLink();

    // Asks the capabilities, waiting no longer than timeoutMs (the open's
    // time-out); unanswered by then, they are asked again when first
    // needed. Fails only when the device has gone.
    ViStatus start(unsigned timeoutMs);
    // Reads the interrupt-IN endpoint (when there is one) in a thread of its
    // own: service requests call `serviceRequest`, status bytes go to readStb.
    void listen(std::function<void()> serviceRequest);
    const Capabilities &capabilities() const { return m_caps; }

    ViStatus write(const uint8_t *buf, size_t cnt, bool end, unsigned timeoutMs, size_t &written);
    ViStatus read(uint8_t *buf, size_t cnt, const ReadRules &rules, unsigned timeoutMs,
                  size_t &got);
    ViStatus readStb(uint16_t &stb, unsigned timeoutMs);
    ViStatus trigger(unsigned timeoutMs);
    ViStatus clear(unsigned timeoutMs);
    ViStatus controlRen(uint16_t mode, unsigned timeoutMs);
    // Drops the part of a transfer a read left over.
    void dropInput();

    // Ends a pending transfer soon with VI_ERROR_ABORT, and refuses new ones
    // until resume(). Any thread.
    void cancel();
    void resume();
    // The device was unplugged: every call answers VI_ERROR_IO.
    bool gone() const { return m_gone; }
    // The REN state this side last asked for (VI_STATE_…).
    int16_t renState() const { return m_ren; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadlineFor(unsigned timeoutMs) const;
    static unsigned remainingMs(Clock::time_point deadline);
    uint8_t nextTag();
    uint8_t nextStbTag();
    ViStatus fail(UsbResult r);
    void askCapabilities(unsigned timeoutMs);
    // Whether GET_CAPABILITIES has been answered (or refused), asking again
    // until `deadline` when it has not.
    bool capabilitiesKnown(Clock::time_point deadline);
    // One bulk-OUT transfer (header and data); aborts it on time-out and
    // cancellation.
    ViStatus sendTransfer(uint8_t msgId, uint32_t size, uint8_t attrs, uint8_t extra,
                          const uint8_t *data, Clock::time_point deadline);
    // One DEV_DEP_MSG_IN transfer for request `tag` into m_in; its data
    // starts at kHeaderSize.
    ViStatus receiveTransfer(uint8_t tag, uint32_t want, Clock::time_point deadline, size_t &size,
                             bool &eom);
    ViStatus classRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint8_t *reply, uint16_t length, unsigned timeoutMs);
    void abortBulkIn(uint8_t tag);
    void abortBulkOut(uint8_t tag);
    void drainBulkIn();
    // Copies pending input to the caller; true when the read is complete.
    bool takePending(uint8_t *buf, size_t cnt, const ReadRules &rules, size_t &got,
                     ViStatus &status);
    void listenLoop(std::function<void()> serviceRequest);

    UsbHandle &m_usb;
    const TmcInterface m_intf;
    Capabilities m_caps;
    bool m_capsPending = false;
    uint8_t m_tag = 0;
    uint8_t m_stbTag = kFirstStbTag - 1;
    bool m_padWrites = true;  // cleared for a device that stalls on alignment bytes
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_gone{false};
    int16_t m_ren = VI_STATE_UNKNOWN;

    std::vector<uint8_t> m_out;  // one outgoing transfer
    std::vector<uint8_t> m_in;   // one incoming transfer
    // Its data not yet read: m_in[m_pendingPos, m_pendingStop).
    size_t m_pendingPos = 0;
    size_t m_pendingStop = 0;
    bool m_pendingEnd = false;

    mutable std::mutex m_mutex;  // the listener's results
    std::condition_variable m_notified;
    uint8_t m_stbWanted = 0;
    std::optional<uint8_t> m_stbValue;
    std::atomic<bool> m_stopListener{false};
    std::thread m_listener;
};

}  // namespace pvisa::usbtmc
