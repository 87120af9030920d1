#include "serial_port.h"

#include "parity_marks.h"

// termios2 (any baud rate through BOTHER) comes from the kernel's headers,
// which cannot be mixed with <termios.h>: everything here is plain ioctl.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace pvisa::serial {

namespace {

using Clock = std::chrono::steady_clock;

struct LineSettings {
    ViUInt32 baud = 9600;
    ViUInt16 dataBits = 8;
    ViUInt16 parity = VI_ASRL_PAR_NONE;
    ViUInt16 stopBits = VI_ASRL_STOP_ONE;
    ViUInt16 flow = VI_ASRL_FLOW_NONE;
    ViUInt8 xon = 0x11;
    ViUInt8 xoff = 0x13;
    bool dtr = true;
    // Bytes received with a parity or framing error come marked, to be
    // replaced by a character other than 0x00.
    bool markErrors = false;
};

struct StandardRate {
    ViUInt32 rate;
    unsigned code;
};
const StandardRate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

unsigned charSizeFlag(ViUInt16 bits) {
    switch (bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// The termios2 form of the settings, on top of the line's current one.
ViStatus encode(const LineSettings &l, struct termios2 &t) {
    // Raw bytes in both directions; breaks are dropped. A byte received with
    // a parity or framing error becomes 0x00 in the line discipline, or comes
    // marked (0xFF 0x00 byte, a 0xFF doubled) when another replacement is
    // wanted. Marking is not the default: it sends every byte through the
    // line discipline's slow path, which made reading a large reply from a
    // pseudo-terminal several times slower than the transfer itself.
    t.c_iflag &= ~(BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IGNPAR | IUCLC |
                   IMAXBEL | PARMRK);
    t.c_iflag |= IGNBRK | INPCK;
    if (l.markErrors)
        t.c_iflag |= PARMRK;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &=
        ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CREAD | CLOCAL | charSizeFlag(l.dataBits);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    switch (l.parity) {
        case VI_ASRL_PAR_ODD:
            t.c_cflag |= PARENB | PARODD;
            break;
        case VI_ASRL_PAR_EVEN:
            t.c_cflag |= PARENB;
            break;
        case VI_ASRL_PAR_MARK:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case VI_ASRL_PAR_SPACE:
            t.c_cflag |= PARENB | CMSPAR;
            break;
    }
    // CSTOPB is 1.5 stop bits with 5 data bits and 2 otherwise; nothing
    // else exists, so the other combinations are refused, not approximated.
    if (l.stopBits == VI_ASRL_STOP_ONE5 || l.stopBits == VI_ASRL_STOP_TWO) {
        if ((l.stopBits == VI_ASRL_STOP_ONE5) != (l.dataBits == 5))
            return VI_ERROR_NSUP_ATTR_STATE;
        t.c_cflag |= CSTOPB;
    }
    if (l.flow & VI_ASRL_FLOW_DTR_DSR)
        return VI_ERROR_NSUP_ATTR_STATE;  // Linux has no DTR/DSR handshake
    if (l.flow & VI_ASRL_FLOW_RTS_CTS)
        t.c_cflag |= CRTSCTS;
    if (l.flow & VI_ASRL_FLOW_XON_XOFF)
        t.c_iflag |= IXON | IXOFF;
    t.c_cc[VSTART] = l.xon;
    t.c_cc[VSTOP] = l.xoff;
    // Closing drops DTR only when it is meant to be low anyway, so closing
    // and reopening does not pulse the line of an instrument that resets on it.
    if (!l.dtr)
        t.c_cflag |= HUPCL;
    unsigned code = BOTHER;
    for (const StandardRate &r : kRates) {
        if (r.rate == l.baud)
            code = r.code;
    }
    t.c_cflag |= code | (code << IBSHIFT);
    t.c_ispeed = t.c_ospeed = l.baud;
    return VI_SUCCESS;
}

// What the line kept of the settings: some drivers (pseudo-terminals) force
// 8 data bits without parity, and a UART rounds a baud rate it cannot make.
bool taken(const struct termios2 &want, const struct termios2 &got) {
    const tcflag_t frame = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    if ((want.c_cflag & frame) != (got.c_cflag & frame))
        return false;
    const double ratio = double(got.c_ospeed) / double(want.c_ospeed);
    return ratio > 0.97 && ratio < 1.03;  // what a UART receiver tolerates
}

ViStatus errnoStatus(int err) {
    switch (err) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
            return VI_ERROR_IO;
        default:
            return VI_ERROR_SYSTEM_ERROR;
    }
}

class SerialPort : public Instrument {
public:
    SerialPort(int fd, int cancelFd, std::string description)
        : m_fd(fd), m_cancelFd(cancelFd), m_description(std::move(description)) {}
    ~SerialPort() override {
        ::close(m_cancelFd);
        ::close(m_fd);  // the flock goes with it
    }

    ViStatus configure(const AttrMap &initial) {
        auto at = [&](ViAttr a, ViAttrState fallback) {
            auto it = initial.find(a);
            return it == initial.end() ? fallback : it->second;
        };
        m_line.baud = static_cast<ViUInt32>(at(VI_ATTR_ASRL_BAUD, 9600));
        m_line.dataBits = static_cast<ViUInt16>(at(VI_ATTR_ASRL_DATA_BITS, 8));
        m_line.parity = static_cast<ViUInt16>(at(VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_NONE));
        m_line.stopBits = static_cast<ViUInt16>(at(VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE));
        m_line.flow = static_cast<ViUInt16>(at(VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE));
        m_line.xon = static_cast<ViUInt8>(at(VI_ATTR_ASRL_XON_CHAR, 0x11));
        m_line.xoff = static_cast<ViUInt8>(at(VI_ATTR_ASRL_XOFF_CHAR, 0x13));
        m_line.dtr = at(VI_ATTR_ASRL_DTR_STATE, VI_STATE_ASSERTED) == VI_STATE_ASSERTED;
        m_replaceChar = static_cast<char>(at(VI_ATTR_ASRL_REPLACE_CHAR, 0));
        m_line.markErrors = m_replaceChar != 0;
        m_breakLenMs = static_cast<int>(static_cast<ViInt16>(at(VI_ATTR_ASRL_BREAK_LEN, 250)));
        m_tmoMs = static_cast<ViUInt32>(at(VI_ATTR_TMO_VALUE, 2000));
        ViStatus st = applyLine(m_line);
        if (st < VI_SUCCESS)
            return st;
        m_marking = m_line.markErrors;
        setModemLine(TIOCM_DTR, m_line.dtr);
        setModemLine(TIOCM_RTS, at(VI_ATTR_ASRL_RTS_STATE, VI_STATE_ASSERTED) == VI_STATE_ASSERTED);
        return VI_SUCCESS;
    }

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                   ViUInt32 &written) override {
        written = 0;
        if (m_vanished)
            return VI_ERROR_IO;
        const Clock::time_point deadline = deadlineFor(io.tmoValue);
        std::string marked;
        if (end && io.asrlEndOut == VI_ASRL_END_LAST_BIT && cnt > 0) {
            // END as the highest data bit: set on the last byte only.
            const ViByte bit = static_cast<ViByte>(1u << (dataBits() - 1));
            marked.assign(reinterpret_cast<const char *>(buf), cnt);
            for (char &c : marked)
                c = static_cast<char>(static_cast<ViByte>(c) & ~bit);
            marked.back() = static_cast<char>(static_cast<ViByte>(marked.back()) | bit);
            buf = reinterpret_cast<const ViByte *>(marked.data());
        }
        while (written < cnt) {
            ssize_t n = ::write(m_fd, buf + written, cnt - written);
            if (n > 0) {
                written += static_cast<ViUInt32>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return vanish(errno);
            ViStatus st = waitFor(POLLOUT, deadline, io.tmoValue);
            if (st != VI_SUCCESS)
                return st;
        }
        if (end && io.asrlEndOut == VI_ASRL_END_BREAK)
            return sendBreak(deadline, io.tmoValue);
        return VI_SUCCESS;
    }

    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        got = 0;
        if (cnt == 0)
            return VI_SUCCESS_MAX_CNT;
        std::lock_guard<std::mutex> input(m_inputMutex);
        const Clock::time_point deadline = deadlineFor(io.tmoValue);
        for (;;) {
            // Bytes kept from an earlier read come first.
            while (!m_pending.empty()) {
                size_t n = std::min<size_t>(m_pending.size(), cnt - got);
                std::memcpy(buf + got, m_pending.data(), n);
                m_pending.erase(0, n);
                m_pendingSize = m_pending.size();
                ViStatus st = finish(buf, got, got + static_cast<ViUInt32>(n), cnt, io, got);
                if (st != kMore)
                    return st;
            }
            if (m_vanished)
                return VI_ERROR_IO;
            ssize_t n = ::read(m_fd, buf + got, cnt - got);
            if (n > 0) {
                ViUInt32 end = got + unmark(reinterpret_cast<char *>(buf + got), size_t(n));
                ViStatus st = finish(buf, got, end, cnt, io, got);
                if (st != kMore)
                    return st;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno != EAGAIN)
                return vanish(n == 0 ? ENODEV : errno);  // readable but empty: gone
            ViStatus st = waitFor(POLLIN, deadline, io.tmoValue);
            if (st != VI_SUCCESS)
                return st;
        }
    }

    // A serial line has no bus messages: the core sends 488.2 strings.
    Capabilities capabilities() const override {
        Capabilities c;
        c.strings4882 = true;
        c.end = Capabilities::End::SerialModes;
        return c;
    }

    ViStatus clear(const IoSettings &io) override {
        return flush(VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD, io);
    }

    ViStatus flush(ViUInt16 mask, const IoSettings &) override {
        if (mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) {
            std::lock_guard<std::mutex> input(m_inputMutex);
            m_pending.clear();
            m_pendingSize = 0;
            m_marked.clear();
        }
        if (m_vanished)
            return VI_ERROR_IO;
        int queue = -1;
        if (mask & (VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD))
            queue = TCIFLUSH;
        if (mask & VI_IO_OUT_BUF_DISCARD)
            queue = queue == TCIFLUSH ? TCIOFLUSH : TCOFLUSH;
        if (queue >= 0 && ::ioctl(m_fd, TCFLSH, queue) != 0)
            return vanish(errno);
        if (mask & VI_IO_OUT_BUF)
            return drain(deadlineFor(m_tmoMs), m_tmoMs);
        return VI_SUCCESS;
    }

    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        if (attr == VI_ATTR_ASRL_REPLACE_CHAR)
            return setReplaceChar(static_cast<char>(value));
        std::lock_guard<std::mutex> guard(m_settingsMutex);
        LineSettings l = m_line;
        switch (attr) {
            case VI_ATTR_TMO_VALUE:
                m_tmoMs = static_cast<ViUInt32>(value);
                return VI_SUCCESS;
            case VI_ATTR_ASRL_BREAK_LEN:
                m_breakLenMs = static_cast<ViInt16>(value);
                return VI_SUCCESS;
            case VI_ATTR_ASRL_BREAK_STATE:
                return ioctlStatus(
                    ::ioctl(m_fd, value == VI_STATE_ASSERTED ? TIOCSBRK : TIOCCBRK, 0));
            case VI_ATTR_ASRL_RTS_STATE:
                setModemLine(TIOCM_RTS, value == VI_STATE_ASSERTED);
                return VI_SUCCESS;
            case VI_ATTR_ASRL_DTR_STATE:
                l.dtr = value == VI_STATE_ASSERTED;
                break;
            case VI_ATTR_ASRL_BAUD:
                l.baud = static_cast<ViUInt32>(value);
                break;
            case VI_ATTR_ASRL_DATA_BITS:
                l.dataBits = static_cast<ViUInt16>(value);
                break;
            case VI_ATTR_ASRL_PARITY:
                l.parity = static_cast<ViUInt16>(value);
                break;
            case VI_ATTR_ASRL_STOP_BITS:
                l.stopBits = static_cast<ViUInt16>(value);
                break;
            case VI_ATTR_ASRL_FLOW_CNTRL:
                l.flow = static_cast<ViUInt16>(value);
                break;
            case VI_ATTR_ASRL_XON_CHAR:
                l.xon = static_cast<ViUInt8>(value);
                break;
            case VI_ATTR_ASRL_XOFF_CHAR:
                l.xoff = static_cast<ViUInt8>(value);
                break;
            default:
                return VI_SUCCESS;
        }
        ViStatus st = applyLine(l);
        if (st < VI_SUCCESS)
            return st;
        if (attr == VI_ATTR_ASRL_DTR_STATE)
            setModemLine(TIOCM_DTR, l.dtr);
        m_line = l;
        return VI_SUCCESS;
    }

    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        switch (attr) {
            case VI_ATTR_INTF_INST_NAME:
                out.text = m_description;
                return VI_SUCCESS;
            case VI_ATTR_ASRL_BAUD: {
                std::lock_guard<std::mutex> guard(m_settingsMutex);
                out.number = m_actualBaud.load();  // what the driver made of the rate
                return VI_SUCCESS;
            }
            case VI_ATTR_ASRL_AVAIL_NUM: {
                // The kernel's count holds its marks (each 0xFF twice): what
                // it holds is taken in and counted as a read delivers it. A
                // read in progress takes everything that arrives anyway.
                std::unique_lock<std::mutex> input(m_inputMutex, std::try_to_lock);
                if (input.owns_lock())
                    pullInput();
                out.number = m_pendingSize.load();
                return VI_SUCCESS;
            }
            case VI_ATTR_ASRL_CTS_STATE:
                return modemState(TIOCM_CTS, out);
            case VI_ATTR_ASRL_DSR_STATE:
                return modemState(TIOCM_DSR, out);
            case VI_ATTR_ASRL_DCD_STATE:
                return modemState(TIOCM_CD, out);
            case VI_ATTR_ASRL_RI_STATE:
                return modemState(TIOCM_RI, out);
            case VI_ATTR_ASRL_DTR_STATE:
            case VI_ATTR_ASRL_RTS_STATE: {
                int lines = 0;
                if (m_vanished || ::ioctl(m_fd, TIOCMGET, &lines) != 0)
                    return std::nullopt;  // no modem lines: the value set stands
                int bit = attr == VI_ATTR_ASRL_DTR_STATE ? TIOCM_DTR : TIOCM_RTS;
                out.number = (lines & bit) ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
                return VI_SUCCESS;
            }
            default:
                return std::nullopt;
        }
    }

    void cancel() override {
        const uint64_t one = 1;
        ssize_t n = ::write(m_cancelFd, &one, sizeof one);
        (void)n;
    }
    void resumeAfterCancel() override {
        uint64_t count = 0;
        ssize_t n = ::read(m_cancelFd, &count, sizeof count);
        (void)n;
    }

private:
    static constexpr ViStatus kMore = 0x7FFFFFFF;  // no end condition met yet
    // What counting the bytes available may take in ahead of the reads.
    static constexpr size_t kPulledMax = 1u << 20;

    static Clock::time_point deadlineFor(ViUInt32 tmo) {
        return tmo == VI_TMO_INFINITE ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::milliseconds(tmo);
    }

    ViUInt16 dataBits() {
        std::lock_guard<std::mutex> guard(m_settingsMutex);
        return m_line.dataBits;
    }

    // 0x00 needs no marks: the line discipline puts it in place of a byte
    // with an error. Any other character turns marking on. What arrived
    // before the change is taken in first, as it was received; a read in
    // progress is waited for.
    ViStatus setReplaceChar(char c) {
        std::lock_guard<std::mutex> input(m_inputMutex);
        const bool mark = c != 0;
        if (mark != m_marking) {
            pullInput();
            std::lock_guard<std::mutex> guard(m_settingsMutex);
            LineSettings l = m_line;
            l.markErrors = mark;
            ViStatus st = applyLine(l);
            if (st < VI_SUCCESS)
                return st;
            m_line = l;
            m_marking = mark;
        }
        std::lock_guard<std::mutex> guard(m_settingsMutex);
        m_replaceChar = c;
        return VI_SUCCESS;
    }

    ViStatus applyLine(const LineSettings &l) {
        struct termios2 old {};
        if (::ioctl(m_fd, TCGETS2, &old) != 0)
            return vanish(errno);
        struct termios2 want = old;
        ViStatus st = encode(l, want);
        if (st < VI_SUCCESS)
            return st;
        struct termios2 got {};
        if (::ioctl(m_fd, TCSETS2, &want) != 0 || ::ioctl(m_fd, TCGETS2, &got) != 0) {
            if (errno != EINVAL)
                return vanish(errno);
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        if (!taken(want, got)) {
            ::ioctl(m_fd, TCSETS2, &old);
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_actualBaud = got.c_ospeed;
        return VI_SUCCESS;
    }

    // Sets or clears one modem line; a tty without modem lines (a
    // pseudo-terminal) has nothing to set, which is not an error.
    void setModemLine(int bit, bool on) { ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit); }

    std::optional<ViStatus> modemState(int bit, AttrValue &out) {
        int lines = 0;
        if (m_vanished || ::ioctl(m_fd, TIOCMGET, &lines) != 0)
            out.number = static_cast<ViUInt16>(VI_STATE_UNKNOWN);
        else
            out.number = (lines & bit) ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
        return VI_SUCCESS;
    }

    ViStatus ioctlStatus(int rc) {
        if (rc == 0)
            return VI_SUCCESS;
        return errno == ENOTTY || errno == EINVAL ? VI_ERROR_NSUP_ATTR_STATE : vanish(errno);
    }

    // A device that went away (adapter unplugged, the other end of a
    // pseudo-terminal closed) answers every later transfer with an I/O
    // error at once instead of being polled again.
    ViStatus vanish(int err) {
        ViStatus st = errnoStatus(err);
        if (st == VI_ERROR_IO)
            m_vanished = true;
        return st;
    }

    // Waits until the port is ready for `events`, the deadline passes or the
    // transfer is cancelled.
    ViStatus waitFor(short events, Clock::time_point deadline, ViUInt32 tmo) {
        for (;;) {
            int ms = -1;
            if (tmo != VI_TMO_INFINITE) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0 && tmo != VI_TMO_IMMEDIATE)
                    return VI_ERROR_TMO;
                ms = left.count() < 0 ? 0 : int(std::min<long long>(left.count(), 1 << 30));
            }
            struct pollfd fds[2] = {{m_fd, events, 0}, {m_cancelFd, POLLIN, 0}};
            int n = ::poll(fds, 2, ms);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return VI_ERROR_SYSTEM_ERROR;
            if (fds[1].revents)
                return VI_ERROR_ABORT;
            if (n == 0)
                return VI_ERROR_TMO;
            // POLLHUP and POLLERR too: the read or write that follows tells.
            return VI_SUCCESS;
        }
    }

    // Waits for the output queue to empty, without blocking in tcdrain: a
    // line stopped by flow control must not hang the caller.
    ViStatus drain(Clock::time_point deadline, ViUInt32 tmo) {
        for (;;) {
            int queued = 0;
            if (::ioctl(m_fd, TIOCOUTQ, &queued) != 0)
                return vanish(errno);
            if (queued == 0)
                return VI_SUCCESS;
            // About the time the queue takes to go out, at least a millisecond.
            const ViUInt32 baud = m_actualBaud ? m_actualBaud.load() : 9600;
            auto wait = std::chrono::milliseconds(1 + queued * 10000LL / baud);
            Clock::time_point until = std::min(deadline, Clock::now() + wait);
            struct pollfd fd = {m_cancelFd, POLLIN, 0};
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&fd, 1, int(std::max<long long>(ms.count(), 0))) > 0)
                return VI_ERROR_ABORT;
            if (tmo != VI_TMO_INFINITE && Clock::now() >= deadline)
                return VI_ERROR_TMO;
        }
    }

    // END as a break: after the data has left, the line is held in break
    // for VI_ATTR_ASRL_BREAK_LEN milliseconds.
    ViStatus sendBreak(Clock::time_point deadline, ViUInt32 tmo) {
        ViStatus st = drain(deadline, tmo);
        if (st != VI_SUCCESS)
            return st;
        int len = 0;
        {
            std::lock_guard<std::mutex> guard(m_settingsMutex);
            len = m_breakLenMs;
        }
        if (::ioctl(m_fd, TIOCSBRK, 0) != 0)
            return vanish(errno);
        struct pollfd fd = {m_cancelFd, POLLIN, 0};
        bool cancelled = ::poll(&fd, 1, len) > 0;
        ::ioctl(m_fd, TIOCCBRK, 0);
        return cancelled ? VI_ERROR_ABORT : VI_SUCCESS;
    }

    // Undoes the kernel's marking of n bytes just read into p; returns the
    // length left, never more than n. The caller holds m_inputMutex.
    ViUInt32 unmark(char *p, size_t n) {
        if (!m_marking || (m_marked.empty() && !std::memchr(p, '\xFF', n)))
            return static_cast<ViUInt32>(n);
        char replace;
        {
            std::lock_guard<std::mutex> guard(m_settingsMutex);
            replace = m_replaceChar;
        }
        return static_cast<ViUInt32>(unmarkParity(p, n, replace, m_marked));
    }

    // Takes what the kernel holds into the pending store, unmarked, so that
    // it can be counted as a read will deliver it. The caller holds
    // m_inputMutex.
    void pullInput() {
        char chunk[4096];
        while (!m_vanished && m_pending.size() < kPulledMax) {
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                return;  // nothing more now; a read tells why if the port went
            m_pending.append(chunk, unmark(chunk, size_t(n)));
            m_pendingSize = m_pending.size();
        }
    }

    // Looks for an end condition in buf[from, to); bytes after it go back
    // to the pending store. kMore when the read goes on.
    ViStatus finish(ViByte *buf, ViUInt32 from, ViUInt32 to, ViUInt32 cnt, const IoSettings &io,
                    ViUInt32 &got) {
        const bool endOnTerm = !io.suppressEndEn && io.asrlEndIn == VI_ASRL_END_TERMCHAR;
        const bool endOnBit = !io.suppressEndEn && io.asrlEndIn == VI_ASRL_END_LAST_BIT;
        ViUInt32 stop = to;
        ViStatus st = kMore;
        if (io.termCharEn || endOnTerm) {
            const void *hit = std::memchr(buf + from, io.termChar, to - from);
            if (hit) {
                stop = static_cast<ViUInt32>(static_cast<const ViByte *>(hit) - buf) + 1;
                st = io.termCharEn ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS;
            }
        }
        if (endOnBit) {
            const ViByte bit = static_cast<ViByte>(1u << (dataBits() - 1));
            for (ViUInt32 i = from; i < stop; ++i) {
                if (buf[i] & bit) {
                    stop = i + 1;
                    st = VI_SUCCESS;
                    break;
                }
            }
        }
        if (stop < to) {
            m_pending.insert(0, reinterpret_cast<const char *>(buf + stop), to - stop);
            m_pendingSize = m_pending.size();
        }
        got = stop;
        if (st == kMore && got == cnt)
            st = VI_SUCCESS_MAX_CNT;
        return st;
    }

    const int m_fd;
    const int m_cancelFd;
    const std::string m_description;
    std::atomic<bool> m_vanished{false};

    // Settings change while a transfer runs in another thread.
    std::mutex m_settingsMutex;
    LineSettings m_line;
    std::atomic<ViUInt32> m_actualBaud{0};
    char m_replaceChar = 0;
    int m_breakLenMs = 250;
    std::atomic<ViUInt32> m_tmoMs{2000};

    // Owned by the transfer in progress, or by VI_ATTR_ASRL_AVAIL_NUM between
    // transfers.
    std::mutex m_inputMutex;
    std::string m_pending;  // received, unmarked, not yet given out
    std::string m_marked;   // the start of a mark cut by the end of a read
    std::atomic<size_t> m_pendingSize{0};
    bool m_marking = false;  // the line discipline marks what it receives
};

}  // namespace

ViStatus openPort(const std::string &path, const std::string &description, const AttrMap &initial,
                  std::unique_ptr<Instrument> &out) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
            case EACCES:
            case EPERM:
                return VI_ERROR_NPERMISSION;
            case EBUSY:
                return VI_ERROR_RSRC_BUSY;  // TIOCEXCL of another program
            case ENOENT:
            case ENXIO:
            case ENODEV:
            case ENOTDIR:
                return VI_ERROR_RSRC_NFOUND;
            default:
                return VI_ERROR_SYSTEM_ERROR;
        }
    }
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        ::close(fd);
        return VI_ERROR_RSRC_NFOUND;  // not a tty
    }
    // Two programs on one port garble each other's data: the lock keeps out
    // everyone who asks, exclusive mode everyone else who is not root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return VI_ERROR_RSRC_BUSY;
    }
    ::ioctl(fd, TIOCEXCL);
    int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        ::close(fd);
        return VI_ERROR_SYSTEM_ERROR;
    }
    auto port = std::make_unique<SerialPort>(fd, cancelFd, description);
    ViStatus st = port->configure(initial);
    if (st < VI_SUCCESS)
        return st;
    out = std::move(port);
    return VI_SUCCESS;
}

}  // namespace pvisa::serial
