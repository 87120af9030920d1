/*
 * Plays a USB-TMC device and the bus it sits on in memory, so that the USB-TMC code can run
 * without hardware. A message sent by bulk OUT goes to the application behind the device, while a
 * read request only joins a queue; a later bulk IN has the application make the reply, wraps it as
 * a transfer and copies it out piece by piece. Control requests abort or clear that traffic and
 * ask for the status byte. One mutex guards a device's state, waiting calls sleep on one condition
 * variable, and the lock is let go around calls into the application. Bulk transfers work only
 * after an interface has been claimed.
 */
#include "sim_usb_device.h"

#include <algorithm>
#include <cstring>

namespace pvisa::usbtmc {

namespace {

// The timeout value for no limit; deadlineFor() turns it into the latest time point, which wait()
// knows.
constexpr unsigned kForever = 0xFFFFFFFFu;

// One opening of a device. It forwards the calls and lends its own address as the owner of claims,
// so that two handles to one device compete for an interface as two programs would. Its shared
// pointer keeps the device alive even after the bus has dropped it.
class SimUsbHandle : public UsbHandle {
public:
    explicit SimUsbHandle(std::shared_ptr<SimUsbDevice> device) : m_device(std::move(device)) {}
    // Claims left by a closed handle would keep the interface busy, and a later handle could even
    // get the same address and pass for their owner.
    ~SimUsbHandle() override { m_device->releaseAll(this); }

    UsbResult control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                      uint16_t length, unsigned timeoutMs, size_t &done) override {
        return m_device->control(type, request, value, index, data, length, timeoutMs, done);
    }
    UsbResult bulkOut(uint8_t ep, const uint8_t *data, size_t length, unsigned timeoutMs,
                      size_t &done, const std::atomic<bool> *stop) override {
        return m_device->bulkOut(ep, data, length, timeoutMs, done, stop);
    }
    UsbResult bulkIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs, size_t &done,
                     const std::atomic<bool> *stop) override {
        return m_device->bulkIn(ep, data, length, timeoutMs, done, stop);
    }
    UsbResult interruptIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                          size_t &done, const std::atomic<bool> *stop) override {
        return m_device->interruptIn(ep, data, length, timeoutMs, done, stop);
    }
    void wake() override { m_device->wake(); }
    UsbResult clearHalt(uint8_t ep) override { return m_device->clearHalt(ep); }
    UsbResult getConfiguration(int &value) override { return m_device->getConfiguration(value); }
    UsbResult setConfiguration(int value) override { return m_device->setConfiguration(value); }
    UsbResult kernelDriverActive(uint8_t intf, bool &active) override {
        return m_device->kernelDriverActive(intf, active);
    }
    UsbResult detachKernelDriver(uint8_t intf) override {
        return m_device->detachKernelDriver(intf);
    }
    UsbResult attachKernelDriver(uint8_t intf) override {
        return m_device->attachKernelDriver(intf);
    }
    UsbResult claimInterface(uint8_t intf) override { return m_device->claimInterface(intf, this); }
    UsbResult releaseInterface(uint8_t intf) override {
        return m_device->releaseInterface(intf, this);
    }

private:
    std::shared_ptr<SimUsbDevice> m_device;
};

// The deadline is fixed once per call, so being woken several times does not make the whole wait
// longer.
SimUsbDevice::Clock::time_point deadlineFor(unsigned timeoutMs) {
    if (timeoutMs == kForever)
        return SimUsbDevice::Clock::time_point::max();
    return SimUsbDevice::Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

// The two "first" settings are copied into counters that run down with use, while m_config keeps
// what was asked for. m_driver gets one entry for each interface the device has.
SimUsbDevice::SimUsbDevice(SimUsbConfig config, std::shared_ptr<TmcApplication> app)
    : m_config(std::move(config)),
      m_app(std::move(app)),
      m_configured(m_config.configured),
      m_stbBusy(m_config.stbBusyFirst),
      m_controlSilent(m_config.controlSilentFirst) {
    // An unconfigured device has no interfaces for a driver to hold.
    m_driver[m_config.interfaceNumber] = m_config.kernelDriver && m_configured;
    if (m_config.otherInterface)
        m_driver[*m_config.otherInterface] = m_configured;
}

// Describes the device as a listing would. The token is left to SimBus::enumerate(), since only
// the bus knows the position.
DeviceInfo SimUsbDevice::info() const {
    DeviceInfo d;
    d.board = m_config.board;
    d.location = m_config.location;
    d.vendorId = m_config.vendorId;
    d.productId = m_config.productId;
    d.serial = m_config.serial;
    d.manufacturer = m_config.manufacturer;
    d.product = m_config.product;
    // The configuration there is to set, given as 1 even while the device is unconfigured;
    // getConfiguration() tells the one in force.
    d.configuration = 1;
    d.aliases = m_config.aliases;
    TmcInterface i;
    i.number = m_config.interfaceNumber;
    i.protocol = m_config.protocol;
    i.bulkOut = {kBulkOutEp, m_config.maxPacket};
    i.bulkIn = {kBulkInEp, m_config.maxPacket};
    // The packet size is 2 because the notifications queued here are two bytes long: a tag or
    // service request mark, then the status byte.
    if (m_config.interruptEndpoint)
        i.interruptIn = {kInterruptEp, 2};
    d.interfaces.push_back(i);
    return d;
}

bool SimUsbDevice::unplugged() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_unplugged;
}

// Ends calls in three places: m_unplugged for those waiting on m_changed, m_appStop for a reply
// being made, and wake() so that an application that sleeps looks at its stop condition. The
// application is called after the lock is released.
void SimUsbDevice::unplug() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_unplugged = true;
        m_appStop = true;
    }
    m_changed.notify_all();
    m_app->wake();
}

// The notification waits until interruptIn() fetches it. While it is unread, kReadStatusByte
// answers that the interrupt endpoint is busy.
void SimUsbDevice::requestService(uint8_t stb) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_interrupts.push_back({kNotifySrq, stb});
    }
    m_changed.notify_all();
}

// Blocked writes wait in bulkOut(); the notification lets them go on once the block is lifted.
void SimUsbDevice::blockWrites(bool blocked) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_blockWrites = blocked;
    }
    m_changed.notify_all();
}

bool SimUsbDevice::kernelDriverBound(uint8_t intf) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_driver.find(intf);
    return it != m_driver.end() && it->second;
}

bool SimUsbDevice::claimed(uint8_t intf) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_claims.count(intf) > 0;
}

// Gives a copy made under the lock, so it can be looked at while transfers go on.
SimUsbLog SimUsbDevice::log() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_log;
}

// The keys of m_driver are the interfaces the device has, and they do not change after
// construction. Elsewhere m_driver[intf] is used only after this check, because indexing with an
// unknown number would add an interface.
bool SimUsbDevice::hasInterface(uint8_t intf) const {
    return m_driver.count(intf) > 0;
}

// Sets the given halt flag and returns the stall in one step. The endpoint then goes on stalling
// until the flag is cleared.
UsbResult SimUsbDevice::halt(bool &which) {
    which = true;
    return UsbResult::Stall;
}

// Returns false only once the deadline has passed. True says nothing about why the thread woke, so
// callers check their condition again in a loop. Without a deadline it sleeps until notified.
bool SimUsbDevice::wait(std::unique_lock<std::mutex> &lock, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        m_changed.wait(lock);
        return true;
    }
    return m_changed.wait_until(lock, deadline) == std::cv_status::no_timeout ||
           Clock::now() < deadline;
}

UsbResult SimUsbDevice::open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    return m_config.noAccess ? UsbResult::Access : UsbResult::Ok;
}

// Each request builds its answer in `reply`, which is cut to the host's buffer at the end.
// Requests to a different recipient, to another interface, or not supported by the configuration
// stall, as a real device refuses them.
UsbResult SimUsbDevice::control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t *data, uint16_t length, unsigned timeoutMs, size_t &done) {
    done = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    // Logged before anything can refuse or ignore the request, so silent and stalled ones show up
    // too.
    if (recording(m_log.requests.size())) {
        m_log.requests.push_back(request);
        m_log.requestTimeouts.push_back(timeoutMs);
    }
    // The first controlSilentFirst requests get no answer: each uses up its whole timeout and ends
    // early only when the device is unplugged.
    if (m_controlSilent > 0) {
        --m_controlSilent;
        const Clock::time_point deadline = deadlineFor(timeoutMs);
        while (!m_unplugged && wait(lock, deadline)) {
        }
        return m_unplugged ? UsbResult::NoDevice : UsbResult::Timeout;
    }
    std::vector<uint8_t> reply;
    const bool is488 = m_config.protocol == kUsb488Protocol;
    if (type == kToEndpoint) {
        switch (request) {
            case kInitiateAbortBulkIn:
                // Matches only the oldest request still waiting, since produce() takes a request
                // off the queue when its transfer is ready.
                if (!m_requests.empty() && m_requests.front().tag == value) {
                    m_requests.clear();
                    // Unread bytes are thrown away, but the host's read still has to end. The
                    // empty entry with a zero-length packet makes the next bulkIn() return success
                    // with 0 bytes.
                    const bool midTransfer = !m_fifo.empty();
                    m_fifo.clear();
                    if (midTransfer)
                        m_fifo.push_back({{}, 0, true});  // the transfer ends short
                    m_abortChecks = m_config.abortPendingChecks;
                    // Makes the stop condition given to the application in produce() true. As the
                    // request is gone too, a reply that still arrives is dropped.
                    m_appStop = true;
                    reply = {kStatusSuccess, static_cast<uint8_t>(value)};
                } else if (!m_fifo.empty()) {
                    reply = {kStatusTransferNotInProgress, static_cast<uint8_t>(value)};
                } else {
                    m_requests.clear();
                    reply = {kStatusFailed, static_cast<uint8_t>(value)};
                }
                break;
            case kCheckAbortBulkInStatus:
                // With abortPendingChecks at 2, the host sees pending twice and then success.
                if (m_abortChecks > 0) {
                    --m_abortChecks;
                    reply = {kStatusPending, 0, 0, 0, 0, 0, 0, 0};
                } else {
                    reply = {kStatusSuccess, 0, 0, 0, 0, 0, 0, 0};
                }
                break;
            case kInitiateAbortBulkOut:
                // m_lastOutTag also covers a write stuck in bulkOut(), whose tag is noted before
                // it waits.
                if (value == m_lastOutTag) {
                    m_outHalted = true;  // until the host clears the halt
                    // The block ends with the abort, so after clearHalt() writes are accepted
                    // again.
                    m_blockWrites = false;
                    reply = {kStatusSuccess, static_cast<uint8_t>(value)};
                } else {
                    reply = {kStatusFailed, static_cast<uint8_t>(value)};
                }
                break;
            case kCheckAbortBulkOutStatus:
                reply = {kStatusSuccess, 0, 0, 0, 0, 0, 0, 0};
                break;
            default:
                return UsbResult::Stall;
        }
    } else if (type == kToInterface && index == m_config.interfaceNumber) {
        switch (request) {
            case kGetCapabilities:
                if (!m_config.capabilities)
                    return UsbResult::Stall;
                // Bytes not set below stay 0, which reports the capability as absent. The USB488
                // part from byte 12 on is therefore filled in only for that protocol.
                reply.assign(kCapabilitiesSize, 0);
                reply[0] = kStatusSuccess;
                reply[2] = 0x00;  // bcdUSBTMC 1.00
                reply[3] = 0x01;
                reply[5] = m_config.termCharCap ? kDevCapTermChar : 0;
                if (is488) {
                    reply[12] = 0x00;
                    reply[13] = 0x01;
                    reply[14] = kIntf4882 | (m_config.triggerCap ? kIntf488Trigger : 0) |
                                (m_config.remoteLocalCap ? kIntf488RemoteLocal : 0);
                    reply[15] = kDev488Scpi | kDev488Sr1 |
                                (m_config.remoteLocalCap ? kDev488Rl1 : 0) |
                                (m_config.triggerCap ? kDev488Dt1 : 0);
                }
                break;
            case kInitiateClear:
                // Drops queued requests and replies first, so a reply being made finds its request
                // gone when produce() takes the lock back.
                m_requests.clear();
                m_fifo.clear();
                m_appStop = true;
                m_clearChecks = 1;
                // The mutex is not recursive: if the application called requestService() from
                // clear() while it was held, the thread would deadlock.
                lock.unlock();
                m_app->wake();
                m_app->clear();
                lock.lock();
                reply = {kStatusSuccess};
                break;
            case kCheckClearStatus:
                // After a clear, the first check answers pending and the second success, so a host
                // has to poll at least twice.
                if (m_config.clearNeverCompletes || m_clearChecks > 0) {
                    --m_clearChecks;
                    reply = {kStatusPending, 0};
                } else {
                    reply = {kStatusSuccess, 0};
                }
                break;
            case kReadStatusByte: {
                if (!is488)
                    return UsbResult::Stall;
                if (recording(m_log.stbTags.size()))
                    m_log.stbTags.push_back(static_cast<uint8_t>(value));
                const uint8_t tag = static_cast<uint8_t>(value);
                // The tag is sent back in the answer, so the host can see which of its requests
                // failed.
                if (tag < kFirstStbTag || tag > kLastStbTag) {
                    reply = {kStatusFailed, tag, 0};
                    break;
                }
                // The answer could not go out while an earlier notification, a service request
                // included, is unread. The host has to read the interrupt endpoint and ask again.
                // m_stbBusy forces this answer for the first few requests.
                if (m_config.interruptEndpoint && (!m_interrupts.empty() || m_stbBusy > 0)) {
                    if (m_stbBusy > 0)
                        --m_stbBusy;
                    reply = {kStatusInterruptInBusy, tag, 0};
                    break;
                }
                lock.unlock();
                const uint8_t stb = m_app->statusByte();
                lock.lock();
                // With an interrupt endpoint the status byte travels there, marked by the tag with
                // its top bit set: tag 5 gives 0x85. The control answer then carries 0 in its
                // place; without the endpoint it carries the status byte itself.
                if (m_config.interruptEndpoint) {
                    // The control answer still says success when the notification is lost, so the
                    // host waits for a packet that does not come.
                    if (!m_config.stbNotificationLost)
                        m_interrupts.push_back({static_cast<uint8_t>(0x80 | tag), stb});
                    m_changed.notify_all();
                    reply = {kStatusSuccess, tag, 0};
                } else {
                    reply = {kStatusSuccess, tag, stb};
                }
                break;
            }
            case kRenControl:
            case kGoToLocal:
            case kLocalLockout:
                if (!is488 || !m_config.remoteLocalCap)
                    return UsbResult::Stall;
                if (request == kRenControl) {
                    // Bit 0 of the value switches remote enable. Turning it off also ends a
                    // lockout.
                    m_log.ren = value & 1;
                    if (!m_log.ren)
                        m_log.lockout = false;
                } else if (request == kGoToLocal) {
                    m_log.local = true;
                } else {
                    m_log.lockout = true;
                }
                reply = {kStatusSuccess};
                break;
            case kIndicatorPulse:
                reply = {kStatusSuccess};
                break;
            default:
                return UsbResult::Stall;
        }
    } else {
        return UsbResult::Stall;
    }
    // The host may ask for fewer bytes than the answer has. With nothing to copy, memcpy is
    // skipped, since `data` need not point anywhere then.
    done = std::min<size_t>(length, reply.size());
    if (done)
        std::memcpy(data, reply.data(), done);
    return UsbResult::Ok;
}

// Takes one whole transfer per call, header included. `done` stays 0 unless the transfer was
// accepted; a malformed one halts the endpoint, and later writes stall until clearHalt().
UsbResult SimUsbDevice::bulkOut(uint8_t ep, const uint8_t *data, size_t length, unsigned timeoutMs,
                                size_t &done, const std::atomic<bool> *stop) {
    done = 0;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ep != kBulkOutEp || m_claims.empty())
        return UsbResult::Io;
    // A device that stops taking data has the header of the transfer: the
    // host aborts it by that bTag.
    if (m_blockWrites && length >= kHeaderSize && !m_outHalted)
        m_lastOutTag = data[1];
    // A halt is checked before the block, so a write that was aborted while blocked ends as a
    // stall and does not go through.
    for (;;) {
        if (m_unplugged)
            return UsbResult::NoDevice;
        if (stopped(stop))
            return UsbResult::Cancelled;
        if (m_outHalted)
            return UsbResult::Stall;
        if (!m_blockWrites)
            break;
        if (!wait(lock, deadline))
            return UsbResult::Timeout;
    }
    // The log is bounded in bytes as well: a transfer that would pass kMaxBytes is left out,
    // though a smaller one after it may still fit.
    if (recording(m_log.bulkOut.size()) && m_loggedBytes + length <= SimUsbLog::kMaxBytes) {
        m_log.bulkOut.emplace_back(data, data + length);
        m_loggedBytes += length;
    }
    // The header repeats the tag inverted, 0x01 with 0xFE, and 0 is no valid tag. The cast is
    // needed because ~ works on an int and would otherwise give 0xFFFFFFFE.
    if (length < kHeaderSize || data[1] == 0 || data[2] != static_cast<uint8_t>(~data[1]))
        return halt(m_outHalted);
    const uint8_t tag = data[1];
    const uint32_t size = getLe32(data + 4);
    m_lastOutTag = tag;
    switch (data[0]) {
        case kDevDepMsgOut: {
            // `size` counts the payload without header and padding. A 5-byte message makes 12 + 5
            // = 17 bytes and is padded to 20; stallOnPadding refuses the 20 and accepts the 17.
            if (size == 0 || length < kHeaderSize + size ||
                (m_config.stallOnPadding && length > kHeaderSize + size))
                return halt(m_outHalted);
            const bool eom = data[8] & kAttrEom;
            // The application may take its time or call back into the device, so it runs unlocked.
            // The payload is the caller's buffer, which stays valid until this call returns.
            lock.unlock();
            m_app->received(data + kHeaderSize, size, eom);
            lock.lock();
            break;
        }
        case kRequestDevDepMsgIn: {
            const bool term = data[8] & kAttrTermChar;
            if (size == 0 || (term && !m_config.termCharCap))
                return halt(m_outHalted);
            // Nothing is answered yet: the request waits until bulkIn() asks for data. A
            // termination byte is kept as 0 to 255, and -1 means none.
            m_requests.push_back({tag, size, term ? int(data[9]) : -1});
            m_changed.notify_all();
            break;
        }
        case kTrigger:
            if (m_config.protocol != kUsb488Protocol || !m_config.triggerCap)
                return halt(m_outHalted);
            lock.unlock();
            m_app->trigger();
            lock.lock();
            break;
        default:
            return halt(m_outHalted);
    }
    done = length;
    return UsbResult::Ok;
}

// Wraps reply data into a transfer and puts it in the FIFO for bulkIn(). The caller must hold the
// lock. The configured faults, a wrong tag, surplus bytes or a false size, are put in here.
void SimUsbDevice::queueTransfer(uint8_t tag, const std::string &data, uint8_t attrs) {
    // Uses the next tag, and 255 goes on to 1 because 0 is not a valid tag.
    if (m_config.wrongTag)
        tag = static_cast<uint8_t>(tag == 255 ? 1 : tag + 1);
    // The surplus bytes and the claimed size affect only the first transfer of the device's life;
    // later ones are normal.
    const bool first = !m_replied;
    m_replied = true;
    const size_t excess = first ? m_config.excessBytes : 0;
    const size_t sent = data.size() + excess;
    uint8_t header[kHeaderSize];
    putHeader(header, kDevDepMsgIn, tag,
              first && m_config.claimedTransferSize ? m_config.claimedTransferSize
                                                    : static_cast<uint32_t>(sent),
              attrs);
    // The buffer of the last transfer sent is used again.
    std::vector<uint8_t> bytes = std::move(m_spare);
    bytes.assign(header, header + kHeaderSize);
    // The total is rounded up to a multiple of 4 with zeros: 12 + 5 = 17 becomes 20. The surplus
    // bytes are then written over with '!' so that they stand out from the data.
    bytes.resize(roundUp(kHeaderSize + sent, 4), 0);
    std::memcpy(bytes.data() + kHeaderSize, data.data(), data.size());
    std::fill_n(bytes.begin() + std::ptrdiff_t(kHeaderSize + data.size()), excess, uint8_t('!'));
    ++m_log.inTransfers;
    if (recording(m_log.inTransferSizes.size())) {
        m_log.inTransferSizes.push_back(static_cast<uint32_t>(data.size()));
        m_log.inTransferEom.push_back(attrs & kAttrEom);
    }
    // A transfer that fills its last packet ends with a zero-length one.
    const bool zlp = bytes.size() % m_config.maxPacket == 0;
    // With 512-byte packets, 500 bytes of data and the header make exactly 512, so only an extra
    // empty packet tells the host that the transfer is over.
    if (zlp)
        ++m_log.zeroLengthPackets;
    m_fifo.push_back({std::move(bytes), 0, zlp});
}

// Makes the reply to the oldest request and queues it. The lock is held on entry and on return but
// not while the application works, so the state must be checked afresh afterwards. Ok does not
// promise a queued transfer: the request may have been dropped meanwhile.
UsbResult SimUsbDevice::produce(std::unique_lock<std::mutex> &lock, Clock::time_point deadline,
                                const std::atomic<bool> *stop) {
    // A copy, because an abort or a clear can empty the queue while the lock is released.
    const Request req = m_requests.front();
    // The smaller limit wins. With a device limit of 1024, a request for 4096 gets at most 1024
    // bytes, and the host has to ask again for the rest.
    uint32_t max = req.size;
    if (m_config.maxTransferSize && max > m_config.maxTransferSize)
        max = m_config.maxTransferSize;
    // Keeps a second bulkIn() from starting on the same request, and so also protects m_reply,
    // which is used without the lock.
    m_producing = true;
    // Reset before the lock is released: a stop from an earlier abort must not end this reply,
    // while one set from here on does.
    m_appStop = false;
    lock.unlock();
    std::string &data = m_reply;  // only one reply is made at a time
    data.clear();
    bool end = false;
    // A device that answers TransferSize 0 does not wait for the reply.
    const bool got = m_app->reply(
        max, req.term, m_config.sizeZeroWhileWaiting ? Clock::now() : deadline,
        [&] { return m_appStop.load() || (stop && stop->load()); }, data, end);
    lock.lock();
    m_producing = false;
    // Another bulkIn() may be waiting only because a reply was being made.
    m_changed.notify_all();
    if (m_unplugged)
        return UsbResult::NoDevice;
    // Aborted or cleared meanwhile: the reply belongs to no request.
    if (m_requests.empty() || m_requests.front().tag != req.tag)
        return UsbResult::Ok;
    // The request stays in the queue after a timeout or a cancel, so a later read can still get
    // its reply. With sizeZeroWhileWaiting the code goes on instead and sends a transfer without
    // data.
    if (!got && !m_config.sizeZeroWhileWaiting)
        return stopped(stop) ? UsbResult::Cancelled : UsbResult::Timeout;
    m_requests.pop_front();
    uint8_t attrs = 0;
    if (end || m_config.alwaysEom)
        attrs |= kAttrEom;
    // Set only when the reply really ends in the requested byte: "1.5" and a newline with term 10
    // sets it, a reply cut off by the size limit before the newline does not.
    if (req.term >= 0 && !data.empty() && static_cast<uint8_t>(data.back()) == req.term)
        attrs |= kAttrTermChar;
    queueTransfer(req.tag, data, attrs);
    return UsbResult::Ok;
}

// Delivers what is left of the oldest transfer and makes a new one when none is queued. One call
// never joins two transfers, so the host sees where each ends.
UsbResult SimUsbDevice::bulkIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                               size_t &done, const std::atomic<bool> *stop) {
    done = 0;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ep != kBulkInEp || m_claims.empty())
        return UsbResult::Io;
    for (;;) {
        if (m_unplugged)
            return UsbResult::NoDevice;
        if (stopped(stop))
            return UsbResult::Cancelled;
        // Packets go out until the host's buffer is full or a short one ends
        // the transfer.
        while (!m_fifo.empty() && done < length) {
            ++m_log.bulkInReads;
            Outgoing &o = m_fifo.front();
            const size_t n = std::min(o.bytes.size() - o.pos, length - done);
            std::memcpy(data + done, o.bytes.data() + o.pos, n);
            done += n;
            o.pos += n;
            // A 20-byte transfer read with a 16-byte buffer gives 16 bytes now; `pos` remembers
            // the place, and the next call gives the last 4.
            if (o.pos < o.bytes.size())
                return UsbResult::Ok;  // the host's buffer is full
            // Its short or zero-length last packet ends the read, unless the
            // buffer is full before the zero-length one.
            if (!o.zeroLengthPacket || done < length) {
                m_spare = std::move(o.bytes);
                m_fifo.pop_front();
            }
            return UsbResult::Ok;
        }
        if (done == length)
            return UsbResult::Ok;
        // If another thread is already making a reply, this one waits for the notification
        // produce() sends when it is done.
        if (!m_requests.empty() && !m_producing) {
            UsbResult r = produce(lock, deadline, stop);
            if (r != UsbResult::Ok)
                return r;
            // A queued reply is delivered even if the deadline has just passed. If the request was
            // dropped instead, the loop waits on for as long as time is left.
            if (!m_fifo.empty() || Clock::now() < deadline)
                continue;
            return UsbResult::Timeout;
        }
        if (!wait(lock, deadline))
            return UsbResult::Timeout;
    }
}

// Hands out one notification per call, oldest first. Unlike the bulk calls it does not ask for a
// claimed interface.
UsbResult SimUsbDevice::interruptIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                                    size_t &done, const std::atomic<bool> *stop) {
    done = 0;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ep != kInterruptEp || !m_config.interruptEndpoint)
        return UsbResult::Io;
    for (;;) {
        if (m_unplugged)
            return UsbResult::NoDevice;
        if (stopped(stop))
            return UsbResult::Cancelled;
        if (!m_interrupts.empty()) {
            const std::vector<uint8_t> p = m_interrupts.front();
            m_interrupts.pop_front();
            // The packet has already left the queue, so whatever does not fit into the buffer is
            // lost.
            done = std::min(length, p.size());
            std::memcpy(data, p.data(), done);
            return UsbResult::Ok;
        }
        if (!wait(lock, deadline))
            return UsbResult::Timeout;
    }
}

// Cancels nothing by itself: the woken calls look at their stop flags, so a flag must be set
// before this is called.
void SimUsbDevice::wake() {
    m_changed.notify_all();
    m_app->wake();
}

// Only the bulk OUT endpoint can be halted here; for other endpoints the call succeeds and changes
// nothing.
UsbResult SimUsbDevice::clearHalt(uint8_t ep) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    if (ep == kBulkOutEp)
        m_outHalted = false;
    return UsbResult::Ok;
}

UsbResult SimUsbDevice::getConfiguration(int &value) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    value = m_configured ? 1 : 0;
    return UsbResult::Ok;
}

// As on Linux: a configuration cannot change while a driver or a program
// holds one of its interfaces.
UsbResult SimUsbDevice::setConfiguration(int value) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    // Logged before the busy checks, so refused attempts are recorded as well, unlike detach and
    // attach, which log only what succeeded.
    if (recording(m_log.driverEvents.size()))
        m_log.driverEvents.push_back("config " + std::to_string(value));
    if (!m_claims.empty() || m_config.claimedElsewhere)
        return UsbResult::Busy;
    for (const auto &[intf, bound] : m_driver) {
        if (bound)
            return UsbResult::Busy;
    }
    // Any value but 0 counts as configured, and getConfiguration() then reports 1.
    m_configured = value != 0;
    return UsbResult::Ok;
}

UsbResult SimUsbDevice::kernelDriverActive(uint8_t intf, bool &active) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    if (!hasInterface(intf))
        return UsbResult::NotFound;
    active = m_driver[intf];
    return UsbResult::Ok;
}

UsbResult SimUsbDevice::detachKernelDriver(uint8_t intf) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    // NotFound covers both an unknown interface and one without a driver, so detaching twice fails
    // the second time.
    if (!hasInterface(intf) || !m_driver[intf])
        return UsbResult::NotFound;
    m_driver[intf] = false;
    if (recording(m_log.driverEvents.size()))
        m_log.driverEvents.push_back("detach " + std::to_string(intf));
    return UsbResult::Ok;
}

UsbResult SimUsbDevice::attachKernelDriver(uint8_t intf) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    if (!hasInterface(intf))
        return UsbResult::NotFound;
    // A claimed interface has to be released before the driver can come back.
    if (m_claims.count(intf) || m_driver[intf])
        return UsbResult::Busy;
    m_driver[intf] = true;
    if (recording(m_log.driverEvents.size()))
        m_log.driverEvents.push_back("attach " + std::to_string(intf));
    return UsbResult::Ok;
}

// Needs a configured device and an interface without a driver, so the host must set the
// configuration and detach the driver first. `owner` is only compared, never dereferenced.
// Claiming again with the same owner succeeds and adds nothing, so one release is enough.
UsbResult SimUsbDevice::claimInterface(uint8_t intf, const void *owner) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_unplugged)
        return UsbResult::NoDevice;
    if (!m_configured || !hasInterface(intf))
        return UsbResult::NotFound;
    if (m_config.claimedElsewhere || m_driver[intf])
        return UsbResult::Busy;
    auto it = m_claims.find(intf);
    if (it != m_claims.end())
        return it->second == owner ? UsbResult::Ok : UsbResult::Busy;
    m_claims[intf] = owner;
    return UsbResult::Ok;
}

UsbResult SimUsbDevice::releaseInterface(uint8_t intf, const void *owner) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_claims.find(intf);
    if (it == m_claims.end() || it->second != owner)
        return UsbResult::NotFound;
    // The claim is dropped even when the device is unplugged; only the result tells of it.
    m_claims.erase(it);
    if (m_unplugged)
        return UsbResult::NoDevice;
    return UsbResult::Ok;
}

// Removes one owner's claims and leaves those of other handles. erase() returns the next entry, so
// the loop must not step forward itself. Kernel drivers are not attached again.
void SimUsbDevice::releaseAll(const void *owner) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_claims.begin(); it != m_claims.end();)
        it = it->second == owner ? m_claims.erase(it) : std::next(it);
}

void SimBus::add(std::shared_ptr<SimUsbDevice> device) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_devices.push_back(std::move(device));
}

// Positions, and with them the tokens of an earlier listing, may now mean other devices. Handles
// that are open keep their old device.
void SimBus::replaceAll(std::vector<std::shared_ptr<SimUsbDevice>> devices) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_devices = std::move(devices);
}

void SimBus::setFiller(std::function<void()> fill) {
    std::lock_guard<std::mutex> guard(m_fillMutex);
    m_fill = std::move(fill);
}

std::vector<DeviceInfo> SimBus::enumerate() {
    {
        // A mutex of its own, so that the filler can call add() or replaceAll(), which lock
        // m_mutex. It must not call setFiller() or enumerate(), which would lock m_fillMutex a
        // second time.
        std::lock_guard<std::mutex> filling(m_fillMutex);
        if (m_fill)
            m_fill();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<DeviceInfo> out;
    for (size_t i = 0; i < m_devices.size(); ++i) {
        const SimUsbDevice &d = *m_devices[i];
        if (d.unplugged() || d.config().unreadable)
            continue;
        out.push_back(d.info());
        // The index in m_devices, not in the result: with the first of three devices unplugged,
        // the tokens are 1 and 2.
        out.back().token = i;
    }
    return out;
}

UsbResult SimBus::open(const DeviceInfo &device, std::unique_ptr<UsbHandle> &out) {
    std::shared_ptr<SimUsbDevice> d;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The list may have been replaced since the listing, so the location must match too; the
        // position alone could open a different device.
        if (device.token >= m_devices.size() ||
            m_devices[device.token]->config().location != device.location)
            return UsbResult::NotFound;
        d = m_devices[device.token];
    }
    // Runs without the bus lock, which the copied pointer allows: the device stays alive even if
    // it leaves the list now.
    UsbResult r = d->open();
    if (r == UsbResult::Ok)
        out = std::make_unique<SimUsbHandle>(d);
    return r;
}

// One bus for the whole process, made at the first call; the language makes that first call safe
// among threads.
std::shared_ptr<SimBus> simulatedBus() {
    static const auto bus = std::make_shared<SimBus>();
    return bus;
}

}  // namespace pvisa::usbtmc
