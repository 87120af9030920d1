/*
 * Carries VISA-style writes, reads, clears, triggers and status queries over one USB handle as
 * USB-TMC bulk transfers and class requests. A write is cut into framed bulk-OUT transfers. A read
 * sends a request, collects the reply in m_in and hands it out through takePending, which leaves
 * any surplus for the next read. The bTag counter, both buffers and the pending range have no
 * lock, so calls that transfer data must run one at a time. An optional listener thread passes
 * status bytes to readStb under m_mutex, while the atomic flags for cancellation and unplugging
 * cut waits short.
 */
#include "tmc_link.h"

#include <algorithm>
#include <cstring>

#include "tmc_protocol.h"

namespace pvisa::usbtmc {

namespace {

// Largest TransferSize asked for or sent in one transfer: a 204800-byte
// reply fits one transfer when the device allows it.
constexpr uint32_t kMaxTransfer = 1u << 20;
// What the abort and clear sequences may take when the session's own
// time-out is longer or infinite.
constexpr unsigned kCleanupMs = 1000;
// How long drainBulkIn waits for each read; silence for this long counts as drained.
constexpr unsigned kDrainMs = 50;
// The infinite time-out. deadlineFor turns it into time_point::max(), and remainingMs turns that
// back into this value.
constexpr unsigned kForever = 0xFFFFFFFFu;
// A device has 5 s for a control request (USB 2.0; the kernel waits as long).
constexpr unsigned kControlMaxMs = 5000;

// Rounds below 10 wait 1 ms and later ones 10 ms, so a quick device is noticed soon and a slow one
// is not flooded with requests.
void pause(int round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 10));
}

}  // namespace

// The handle is kept by reference and used again in the destructor, so it must outlive the link;
// the interface description is copied.
TmcLink::TmcLink(UsbHandle &usb, const TmcInterface &intf) : m_usb(usb), m_intf(intf) {}

TmcLink::~TmcLink() {
    // The flag goes up before wake(), which makes a waiting transfer look at it. The other way
    // round, the listener could sit out the rest of its wait first.
    m_stopListener = true;
    m_usb.wake();
    // The loop uses this object's members, so it has to finish before they are destroyed.
    if (m_listener.joinable())
        m_listener.join();
}

// One absolute deadline lets several transfers share a time-out: with 2000 ms given and 1500 ms
// spent on sending a request, 500 ms remain for the reply.
TmcLink::Clock::time_point TmcLink::deadlineFor(unsigned timeoutMs) const {
    if (timeoutMs == kForever)
        return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

unsigned TmcLink::remainingMs(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return kForever;
    // Rounded up, so 0.3 ms left becomes 1 ms and not 0. The upper clamp keeps a very long finite
    // wait from turning into kForever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A time-out of 0 still lets data that is already there through.
    return left < 1 ? 1 : static_cast<unsigned>(std::min<long long>(left, kForever - 1));
}

// bTags run 1..255; 0 is never used.
uint8_t TmcLink::nextTag() {
    m_tag = static_cast<uint8_t>(m_tag == 255 ? 1 : m_tag + 1);
    return m_tag;
}

uint8_t TmcLink::nextStbTag() {
    // Starts at 2 and goes from 127 back to 2. Tag 1 must not occur: its notification would be
    // 0x80|1 = 0x81, the same as a service request.
    m_stbTag = static_cast<uint8_t>(m_stbTag >= kLastStbTag ? kFirstStbTag : m_stbTag + 1);
    return m_stbTag;
}

// Maps a transport result to a VISA status. NoDevice also latches m_gone, which nothing in this
// class resets, so failures of transfers should pass through here.
ViStatus TmcLink::fail(UsbResult r) {
    switch (r) {
        case UsbResult::Ok:
            return VI_SUCCESS;
        case UsbResult::Timeout:
            return VI_ERROR_TMO;
        case UsbResult::Cancelled:
            return VI_ERROR_ABORT;
        case UsbResult::NoDevice:
            m_gone = true;
            return VI_ERROR_IO;
        default:
            return VI_ERROR_IO;
    }
}

ViStatus TmcLink::classRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                               uint8_t *reply, uint16_t length, unsigned timeoutMs) {
    size_t done = 0;
    // A control transfer cannot be cancelled from another thread: even
    // without a time-out it waits no longer than a device may take.
    UsbResult r = m_usb.control(type, request, value, index, reply, length,
                                std::min(timeoutMs, kControlMaxMs), done);
    if (r != UsbResult::Ok)
        return fail(r);
    // A reply shorter than asked is an error, because callers index fixed bytes of it.
    return done == length ? VI_SUCCESS : VI_ERROR_IO;
}

ViStatus TmcLink::start(unsigned timeoutMs) {
    // The status byte is no option of a USB488 interface.
    m_caps.usb488 = m_intf.protocol == kUsb488Protocol;
    askCapabilities(timeoutMs);
    // askCapabilities returns nothing, so an unplugged device shows only in m_gone. A time-out or
    // refusal still counts as a successful start.
    return m_gone ? VI_ERROR_IO : VI_SUCCESS;
}

void TmcLink::askCapabilities(unsigned timeoutMs) {
    uint8_t caps[kCapabilitiesSize] = {};
    ViStatus st = classRequest(kToInterface, kGetCapabilities, 0, m_intf.number, caps,
                               kCapabilitiesSize, timeoutMs);
    // Not answered in time (the open's time-out may be short): asked again
    // when a capability is needed. Any other failure means none.
    m_capsPending = st == VI_ERROR_TMO;
    if (st != VI_SUCCESS || caps[0] != kStatusSuccess)
        return;  // the basics work without capabilities
    // The reply is a bit field: byte 14 = 0x03, for example, turns on both trigger (0x01) and
    // remoteLocal (0x02). Byte 14 is looked at only for a USB488 interface.
    m_caps.termChar = caps[5] & kDevCapTermChar;
    if (m_caps.usb488) {
        m_caps.trigger = caps[14] & kIntf488Trigger;
        m_caps.remoteLocal = caps[14] & kIntf488RemoteLocal;
    }
}

// Sends at most one new request per call. True also covers a device that refused, whose optional
// features then stay off; callers treat false as a time-out.
bool TmcLink::capabilitiesKnown(Clock::time_point deadline) {
    if (m_capsPending && !m_gone)
        askCapabilities(remainingMs(deadline));
    return !m_capsPending;
}

void TmcLink::listen(std::function<void()> serviceRequest) {
    // Does nothing without an interrupt endpoint. A second call is ignored as well, and the first
    // callback stays in use.
    if (!m_intf.interruptIn.address || m_listener.joinable())
        return;
    // The callback runs on this thread, so it must not destroy the link: the destructor would then
    // try to join its own thread.
    m_listener = std::thread([this, cb = std::move(serviceRequest)] { listenLoop(cb); });
}

void TmcLink::listenLoop(std::function<void()> serviceRequest) {
    uint8_t packet[64];
    // A notification takes two bytes, so at least 2 are asked for even if maxPacket is 0, and
    // never more than the buffer holds.
    const size_t size = std::clamp<size_t>(m_intf.interruptIn.maxPacket, 2, sizeof packet);
    while (!m_stopListener) {
        size_t done = 0;
        // The 250 ms limit only brings the loop back to its stop test; a time-out is not an error
        // here and falls through to the continue below.
        UsbResult r =
            m_usb.interruptIn(m_intf.interruptIn.address, packet, size, 250, done, &m_stopListener);
        if (r == UsbResult::NoDevice) {
            m_gone = true;
            // Taking the lock before notifying closes the gap between a readStb testing its
            // condition and starting to wait; without it the wake-up could be missed.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_notified.notify_all();
            return;
        }
        // A halted endpoint would refuse each later read until the halt is cleared.
        if (r == UsbResult::Stall)
            m_usb.clearHalt(m_intf.interruptIn.address);
        if (r != UsbResult::Ok || done < 2)
            continue;
        // Has to come before the test of bit 7, which 0x81 would pass too.
        if (packet[0] == kNotifySrq) {
            // Called without m_mutex held. A callback that called readStb would wait for a
            // notification that only this thread can deliver.
            if (serviceRequest)
                serviceRequest();
        } else if (packet[0] & 0x80) {
            std::lock_guard<std::mutex> guard(m_mutex);
            // With tag 5 wanted, only 0x85 is accepted. A late answer to an abandoned query
            // carries another tag and is dropped.
            if ((packet[0] & 0x7F) == m_stbWanted) {
                m_stbValue = packet[1];
                m_notified.notify_all();
            }
        }
    }
}

void TmcLink::cancel() {
    m_cancelled = true;
    {
        // Under the listener's lock, so a readStb about to wait sees the flag.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_notified.notify_all();
    }
    // Ends a waiting bulk transfer, which watches m_cancelled. The listener's reads watch
    // m_stopListener instead, so the listener keeps running.
    m_usb.wake();
}

void TmcLink::resume() {
    m_cancelled = false;
}

void TmcLink::dropInput() {
    // Only the range is emptied; m_in keeps its memory for the next transfer.
    m_pendingPos = m_pendingStop = 0;
    m_pendingEnd = false;
}

ViStatus TmcLink::sendTransfer(uint8_t msgId, uint32_t size, uint8_t attrs, uint8_t extra,
                               const uint8_t *data, Clock::time_point deadline) {
    // Only a message carries its TransferSize of data; a request asks for it.
    const size_t carried = msgId == kDevDepMsgOut ? size : 0;
    for (int attempt = 0;; ++attempt) {
        // Each attempt takes a fresh bTag. It stays in m_tag, where read picks it up to match the
        // reply, so no other tag may be drawn in between.
        const uint8_t tag = nextTag();
        const size_t length = kHeaderSize + carried;
        // Five data bytes make 12 + 5 = 17, framed to 20. The header's TransferSize still says 5,
        // so the three extra bytes are not data.
        const size_t framed = m_padWrites ? roundUp(length, 4) : length;
        m_out.resize(framed);
        putHeader(m_out.data(), msgId, tag, size, attrs, extra);
        if (carried)
            std::memcpy(m_out.data() + kHeaderSize, data, carried);
        // m_out is reused, so the alignment bytes could otherwise carry remains of an earlier
        // message.
        std::fill(m_out.begin() + static_cast<std::ptrdiff_t>(length), m_out.end(), 0);
        size_t done = 0;
        UsbResult r = m_usb.bulkOut(m_intf.bulkOut.address, m_out.data(), framed,
                                    remainingMs(deadline), done, &m_cancelled);
        if (r == UsbResult::Ok && done == framed)
            return VI_SUCCESS;
        if (r == UsbResult::Stall) {
            // The halt must be cleared before anything can be sent again, whether by the retry or
            // by a later call.
            m_usb.clearHalt(m_intf.bulkOut.address);
            // Some devices halt on the alignment bytes: send without them.
            if (attempt == 0 && framed != length) {
                // Stays off for the life of the link. The second attempt then has framed ==
                // length, so there is at most one retry.
                m_padWrites = false;
                continue;
            }
            return VI_ERROR_IO;
        }
        // The device may hold part of this transfer, so it is told to abandon exactly this tag.
        if (r == UsbResult::Timeout || r == UsbResult::Cancelled)
            abortBulkOut(tag);
        return r == UsbResult::Ok ? VI_ERROR_IO : fail(r);
    }
}

ViStatus TmcLink::write(const uint8_t *buf, size_t cnt, bool end, unsigned timeoutMs,
                        size_t &written) {
    written = 0;
    if (m_gone)
        return VI_ERROR_IO;
    if (m_cancelled)
        return VI_ERROR_ABORT;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    // TransferSize 0 does not exist: an empty message sends nothing.
    while (written < cnt) {
        // 2,621,440 bytes go out as 1,048,576, 1,048,576 and 524,288; only the last may carry EOM.
        // With `end` false none does, and the next write continues the message.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(cnt - written, kMaxTransfer));
        const bool last = written + n == cnt;
        ViStatus st =
            sendTransfer(kDevDepMsgOut, n, end && last ? kAttrEom : 0, 0, buf + written, deadline);
        // `written` then counts the completed transfers only, not the part of the failed one that
        // may have left.
        if (st != VI_SUCCESS)
            return st;
        written += n;
    }
    return VI_SUCCESS;
}

// Ends a read at the termination character, the end of the message or a full buffer, in that order
// of precedence. With "12\n34" pending and '\n' enabled, it copies three bytes, reports
// VI_SUCCESS_TERM_CHAR and leaves "34" for the next read.
bool TmcLink::takePending(uint8_t *buf, size_t cnt, const ReadRules &rules, size_t &got,
                          ViStatus &status) {
    if (m_pendingPos >= m_pendingStop)
        return false;
    const uint8_t *from = m_in.data() + m_pendingPos;
    size_t n = std::min(m_pendingStop - m_pendingPos, cnt - got);
    bool term = false;
    if (rules.termCharEn) {
        // The search covers only what fits the caller's buffer, so a character beyond it is found
        // by a later read.
        if (const void *hit = std::memchr(from, rules.termChar, n)) {
            n = static_cast<size_t>(static_cast<const uint8_t *>(hit) - from) + 1;
            term = true;
        }
    }
    std::memcpy(buf + got, from, n);
    got += n;
    m_pendingPos += n;
    const bool emptied = m_pendingPos == m_pendingStop;
    // END belongs to the last byte of the transfer, so it is reported only once everything is
    // handed out. It must be worked out before dropInput clears m_pendingEnd.
    const bool end = emptied && m_pendingEnd && !rules.suppressEnd;
    if (emptied)
        dropInput();
    if (term) {
        status = VI_SUCCESS_TERM_CHAR;
        return true;
    }
    // Tested before the count, so a message that exactly fills the buffer returns VI_SUCCESS and
    // not VI_SUCCESS_MAX_CNT.
    if (end) {
        status = VI_SUCCESS;
        return true;
    }
    if (got == cnt) {
        status = VI_SUCCESS_MAX_CNT;
        return true;
    }
    // The caller has room left and no end condition was met, so read asks the device for more.
    return false;
}

ViStatus TmcLink::receiveTransfer(uint8_t tag, uint32_t want, Clock::time_point deadline,
                                  size_t &size, bool &eom) {
    const size_t packet = m_intf.bulkIn.maxPacket ? m_intf.bulkIn.maxPacket : 64;
    // Room for the longest transfer the request allows, its alignment bytes
    // and more: a transfer always ends with a short or zero-length packet.
    // The device's header never makes it larger.
    const size_t capacity = roundUp(kHeaderSize + size_t(want) + 3 + 1, packet);
    // With `want` 52 and 64-byte packets, header and data fill exactly 64 bytes, yet the capacity
    // is 128. The transfer therefore still comes back shorter than asked, which is how its end is
    // recognised. The buffer never shrinks, so `capacity` and not m_in.size() sets the limit.
    if (m_in.size() < capacity)
        m_in.resize(capacity);
    size_t filled = 0;
    size_t need = kHeaderSize;
    bool headerSeen = false;
    for (;;) {
        size_t done = 0;
        const size_t ask = capacity - filled;
        UsbResult r = m_usb.bulkIn(m_intf.bulkIn.address, m_in.data() + filled, ask,
                                   remainingMs(deadline), done, &m_cancelled);
        filled += done;
        if (r != UsbResult::Ok) {
            if (r == UsbResult::Timeout || r == UsbResult::Cancelled)
                abortBulkIn(tag);
            return fail(r);
        }
        // bulkIn returns early only at a short or zero-length packet, so fewer bytes than asked
        // mean that the transfer is over.
        const bool ended = done < ask;
        // The exchange is out of step: what the device still sends is dropped.
        auto outOfStep = [&] {
            // After a short packet this transfer has nothing more to send, and draining would only
            // wait in vain.
            if (!ended)
                drainBulkIn();
            abortBulkIn(tag);
            return VI_ERROR_IO;
        };
        if (!headerSeen && filled >= kHeaderSize) {
            const uint8_t *h = m_in.data();
            // Not the reply to this request.
            if (h[0] != kDevDepMsgIn || h[1] != tag || h[2] != static_cast<uint8_t>(~tag))
                return outOfStep();
            headerSeen = true;
            size = getLe32(h + 4);
            eom = h[8] & kAttrEom;
            need = kHeaderSize + size;
            // Checked before `size` is used for anything, so a header cannot announce more than
            // the buffer was made for.
            if (size > want)
                return outOfStep();  // more than asked for
        }
        // The room is full, yet the transfer goes on past its size and
        // alignment bytes.
        if (headerSeen && !ended)
            return outOfStep();
        // For a TransferSize of 10, 24 bytes received give min(10, 12) = 10 and drop two alignment
        // bytes; 18 received give min(10, 6) = 6. The header has been seen, so the subtraction
        // cannot go below zero.
        if (headerSeen && (filled >= need || ended)) {
            // Alignment bytes after the data are not part of it; a transfer
            // that ended short of its size gives what came.
            size = std::min(size, filled - kHeaderSize);
            return VI_SUCCESS;
        }
        if (!headerSeen && ended && filled > 0) {
            abortBulkIn(tag);
            return VI_ERROR_IO;  // a transfer shorter than a header
        }
        // A zero-length packet left over before the header is skipped.
        if (!headerSeen && filled == 0 && Clock::now() >= deadline) {
            abortBulkIn(tag);
            return VI_ERROR_TMO;
        }
    }
}

ViStatus TmcLink::read(uint8_t *buf, size_t cnt, const ReadRules &rules, unsigned timeoutMs,
                       size_t &got) {
    got = 0;
    if (m_gone)
        return VI_ERROR_IO;
    if (m_cancelled)
        return VI_ERROR_ABORT;
    if (cnt == 0)
        return VI_SUCCESS_MAX_CNT;
    ViStatus status = VI_SUCCESS;
    // Left-over input is served before any request goes out. If it runs out without an end
    // condition, `got` keeps its count and the loop below appends to it.
    if (takePending(buf, cnt, rules, got, status))
        return status;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    // A device not yet known to stop at the character is not asked to.
    const bool deviceTerm = rules.termCharEn && capabilitiesKnown(deadline) && m_caps.termChar;
    int emptyRounds = 0;
    for (;;) {
        // Asks for no more than the caller still has room for, so a well-behaved reply is handed
        // over whole unless a termination character splits it.
        const uint32_t want = static_cast<uint32_t>(std::min<size_t>(cnt - got, kMaxTransfer));
        // When the device cannot stop at the character itself, takePending still finds it here and
        // keeps the rest pending.
        ViStatus st = sendTransfer(kRequestDevDepMsgIn, want, deviceTerm ? kAttrTermChar : 0,
                                   deviceTerm ? rules.termChar : 0, nullptr, deadline);
        if (st != VI_SUCCESS)
            return st;
        size_t size = 0;
        bool eom = false;
        st = receiveTransfer(m_tag, want, deadline, size, eom);
        if (st != VI_SUCCESS)
            return st;
        // The range starts behind the header, which stays in front of the data in m_in.
        m_pendingPos = kHeaderSize;
        m_pendingStop = kHeaderSize + size;
        m_pendingEnd = eom;
        // takePending returns false for an empty range and would lose this END, so it is handled
        // here. With suppressEnd the read goes on asking.
        if (size == 0 && eom && !rules.suppressEnd) {
            dropInput();
            return VI_SUCCESS;  // an empty message
        }
        if (takePending(buf, cnt, rules, got, status))
            return status;
        // Tested after takePending, so data that arrived just at the deadline still counts. On
        // this return `got` tells how much was already copied.
        if (Clock::now() >= deadline) {
            // A device that keeps answering TransferSize 0 never ends a read.
            return VI_ERROR_TMO;
        }
        if (size == 0)
            pause(++emptyRounds);  // nothing ready yet: ask again a little later
    }
}

void TmcLink::drainBulkIn() {
    // A whole number of packets, so no incoming packet can be larger than the room left for it.
    std::vector<uint8_t> scratch(
        roundUp(4096, m_intf.bulkIn.maxPacket ? m_intf.bulkIn.maxPacket : 64));
    // At most 1024 reads, so a device that never stops sending cannot hold the caller here for
    // ever.
    for (int i = 0; i < 1024; ++i) {
        size_t done = 0;
        // No stop flag is passed: after a cancel m_cancelled is already set and would end the
        // clean-up at once.
        UsbResult r = m_usb.bulkIn(m_intf.bulkIn.address, scratch.data(), scratch.size(), kDrainMs,
                                   done, nullptr);
        if (r == UsbResult::NoDevice)
            m_gone = true;
        if (r != UsbResult::Ok || done < scratch.size())
            return;
    }
}

// Best effort: it returns nothing, and the caller reports the error that led here. Pending input
// goes too, since it lies in the buffer of the abandoned exchange.
void TmcLink::abortBulkIn(uint8_t tag) {
    dropInput();
    uint8_t reply[8] = {};
    if (classRequest(kToEndpoint, kInitiateAbortBulkIn, tag, m_intf.bulkIn.address, reply, 2,
                     kCleanupMs) != VI_SUCCESS)
        return;
    if (reply[0] == kStatusTransferNotInProgress) {
        drainBulkIn();  // data of another transfer waits in the FIFO
        return;
    }
    if (reply[0] != kStatusSuccess)
        return;  // nothing in progress
    // Queued data is read out first, because the device may not be able to finish the abort while
    // it still holds some.
    drainBulkIn();
    const Clock::time_point until = deadlineFor(kCleanupMs);
    for (int round = 0; Clock::now() < until && !m_gone; ++round) {
        if (classRequest(kToEndpoint, kCheckAbortBulkInStatus, 0, m_intf.bulkIn.address, reply, 8,
                         kCleanupMs) != VI_SUCCESS)
            return;
        if (reply[0] != kStatusPending)
            return;
        // Bit 0 says that the device still has data to be read; waiting alone would not move it
        // on.
        if (reply[1] & 0x01)
            drainBulkIn();
        else
            pause(round);
    }
}

void TmcLink::abortBulkOut(uint8_t tag) {
    uint8_t reply[8] = {};
    if (classRequest(kToEndpoint, kInitiateAbortBulkOut, tag, m_intf.bulkOut.address, reply, 2,
                     kCleanupMs) != VI_SUCCESS)
        return;
    if (reply[0] == kStatusSuccess) {
        const Clock::time_point until = deadlineFor(kCleanupMs);
        for (int round = 0; Clock::now() < until && !m_gone; ++round) {
            // Polls while the device answers "pending"; any other status or a failed request ends
            // the loop.
            if (classRequest(kToEndpoint, kCheckAbortBulkOutStatus, 0, m_intf.bulkOut.address,
                             reply, 8, kCleanupMs) != VI_SUCCESS ||
                reply[0] != kStatusPending)
                break;
            pause(round);
        }
    }
    // A device halts its bulk-OUT endpoint when it accepts the abort, so the next write would
    // stall without this. It also runs when the abort was refused.
    m_usb.clearHalt(m_intf.bulkOut.address);
}

ViStatus TmcLink::clear(unsigned timeoutMs) {
    if (m_gone)
        return VI_ERROR_IO;
    if (m_cancelled)
        return VI_ERROR_ABORT;
    // Input from before the clear must not turn up in a later read.
    dropInput();
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    uint8_t reply[2] = {};
    ViStatus st = classRequest(kToInterface, kInitiateClear, 0, m_intf.number, reply, 1,
                               remainingMs(deadline));
    if (st != VI_SUCCESS)
        return st;
    if (reply[0] != kStatusSuccess)
        return VI_ERROR_IO;
    // Polls until the device reports something other than "pending". With an infinite time-out,
    // the loop has no deadline and relies on that answer, a failed request or cancel() to end.
    for (int round = 0;; ++round) {
        st = classRequest(kToInterface, kCheckClearStatus, 0, m_intf.number, reply, 2,
                          remainingMs(deadline));
        if (st != VI_SUCCESS)
            return st;
        if (reply[0] == kStatusSuccess)
            break;
        if (reply[0] != kStatusPending)
            return VI_ERROR_IO;
        if (reply[1] & 0x01)
            drainBulkIn();
        if (m_cancelled)
            return VI_ERROR_ABORT;
        if (Clock::now() >= deadline)
            return VI_ERROR_TMO;  // a clear that never completes
        pause(round);
    }
    // The bulk-OUT endpoint stays halted after a clear until the host releases it, so this comes
    // before any new message.
    m_usb.clearHalt(m_intf.bulkOut.address);
    return VI_SUCCESS;
}

ViStatus TmcLink::readStb(uint16_t &stb, unsigned timeoutMs) {
    if (m_gone)
        return VI_ERROR_IO;
    if (!m_caps.usb488)
        return VI_ERROR_NSUP_OPER;
    if (m_cancelled)
        return VI_ERROR_ABORT;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    // With a listener running, the status byte comes as a notification; otherwise it is taken from
    // the control reply.
    const bool viaInterrupt = m_intf.interruptIn.address && m_listener.joinable();
    uint8_t reply[3] = {};
    uint8_t tag = 0;
    for (int round = 0;; ++round) {
        tag = nextStbTag();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Set before the request is sent, because the notification may reach the listener
            // before the control reply is back here. The reset discards the value of an earlier
            // query.
            m_stbWanted = tag;
            m_stbValue.reset();
        }
        ViStatus st = classRequest(kToInterface, kReadStatusByte, tag, m_intf.number, reply, 3,
                                   remainingMs(deadline));
        if (st != VI_SUCCESS)
            return st;
        // An earlier notification still waits in the interrupt endpoint;
        // the listener empties it.
        if (reply[0] != kStatusInterruptInBusy)
            break;
        if (m_cancelled)
            return VI_ERROR_ABORT;
        if (Clock::now() >= deadline)
            return VI_ERROR_TMO;
        pause(round);
    }
    // The reply repeats the tag, so an answer to a different query is refused.
    if (reply[0] != kStatusSuccess || reply[1] != tag)
        return VI_ERROR_IO;
    if (!viaInterrupt) {
        stb = reply[2];
        return VI_SUCCESS;
    }
    std::unique_lock<std::mutex> guard(m_mutex);
    // Testing the state and not just the wake-up covers spurious wake-ups and a value stored
    // before the wait began.
    auto ready = [&] { return m_stbValue.has_value() || m_gone || m_cancelled; };
    if (deadline == Clock::time_point::max())
        m_notified.wait(guard, ready);
    else
        m_notified.wait_until(guard, deadline, ready);
    if (m_gone)
        return VI_ERROR_IO;
    // A value that did arrive is returned even if cancel() came at the same time.
    if (!m_stbValue)
        return m_cancelled ? VI_ERROR_ABORT : VI_ERROR_TMO;
    stb = *m_stbValue;
    return VI_SUCCESS;
}

ViStatus TmcLink::trigger(unsigned timeoutMs) {
    if (m_gone)
        return VI_ERROR_IO;
    const Clock::time_point deadline = deadlineFor(timeoutMs);
    if (!capabilitiesKnown(deadline))
        return VI_ERROR_TMO;
    if (!m_caps.trigger)
        return VI_ERROR_NSUP_OPER;
    // A bare 12-byte header, already a multiple of 4, so no alignment bytes are added. A set
    // cancel flag is noticed inside this transfer.
    return sendTransfer(kTrigger, 0, 0, 0, nullptr, deadline);
}

ViStatus TmcLink::controlRen(uint16_t mode, unsigned timeoutMs) {
    if (m_gone)
        return VI_ERROR_IO;
    if (!capabilitiesKnown(deadlineFor(timeoutMs)))
        return VI_ERROR_TMO;
    if (!m_caps.remoteLocal)
        return VI_ERROR_NSUP_OPER;
    // Each request gets the full timeoutMs, so a mode made of two requests may take up to twice as
    // long.
    auto request = [&](uint8_t req, uint16_t value) -> ViStatus {
        uint8_t reply[1] = {};
        ViStatus st = classRequest(kToInterface, req, value, m_intf.number, reply, 1, timeoutMs);
        if (st != VI_SUCCESS)
            return st;
        return reply[0] == kStatusSuccess ? VI_SUCCESS : VI_ERROR_IO;
    };
    ViStatus st = VI_SUCCESS;
    switch (mode) {
        case VI_GPIB_REN_DEASSERT:
            st = request(kRenControl, 0);
            break;
        case VI_GPIB_REN_ASSERT:
        case VI_GPIB_REN_ASSERT_ADDRESS:
            st = request(kRenControl, 1);
            break;
        case VI_GPIB_REN_DEASSERT_GTL:
            // The two steps are ordered, and the second is skipped if the first fails; the caller
            // gets the first error.
            st = request(kGoToLocal, 0);
            if (st == VI_SUCCESS)
                st = request(kRenControl, 0);
            break;
        case VI_GPIB_REN_ASSERT_LLO:
        case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
            // Remote is enabled first, since a local lockout only has meaning while the device is
            // under remote control.
            st = request(kRenControl, 1);
            if (st == VI_SUCCESS)
                st = request(kLocalLockout, 0);
            break;
        case VI_GPIB_REN_ADDRESS_GTL:
            st = request(kGoToLocal, 0);
            break;
        default:
            return VI_ERROR_INV_MODE;
    }
    // Updated only when all requests of the mode succeeded. Going to local by address leaves the
    // REN state as it was, so that mode is left out.
    if (st == VI_SUCCESS && mode != VI_GPIB_REN_ADDRESS_GTL)
        m_ren = (mode == VI_GPIB_REN_DEASSERT || mode == VI_GPIB_REN_DEASSERT_GTL)
                    ? VI_STATE_UNASSERTED
                    : VI_STATE_ASSERTED;
    return st;
}

}  // namespace pvisa::usbtmc
