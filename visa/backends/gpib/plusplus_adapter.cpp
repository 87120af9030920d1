#include "plusplus_adapter.h"

#include <algorithm>
#include <cstring>

#include "plusplus_protocol.h"

namespace pvisa::gpib {

namespace {

// The adapter's own read time-out (++read_tmo_ms) can be at most this; a
// longer wait for an instrument asks again when the adapter has given up.
constexpr unsigned kAdapterReadTmoMaxMs = 3000;
// How long after its read time-out the adapter is taken to have given up.
constexpr unsigned kReissueMarginMs = 150;
// An adapter that resets when its port opens is deaf while it boots: the
// greeting is repeated this often until the deadline.
constexpr unsigned kGreetRetryMs = 500;

unsigned adapterReadTimeout(ViUInt32 tmo) {
    if (tmo == VI_TMO_INFINITE || tmo > kAdapterReadTmoMaxMs)
        return kAdapterReadTmoMaxMs;
    return std::max<ViUInt32>(tmo, 1);
}

Deadline earlier(Deadline a, Clock::time_point b) {
    return b < a ? b : a;
}

}  // namespace

// Holds the link for one operation.
class PlusPlusAdapter::Use {
public:
    Use(PlusPlusAdapter &a, AdapterClient &c, Deadline d) : m_adapter(a), m_client(c) {
        m_status = a.acquire(c, d);
    }
    ~Use() {
        if (m_status == VI_SUCCESS)
            m_adapter.release(m_client);
    }
    ViStatus status() const { return m_status; }

private:
    PlusPlusAdapter &m_adapter;
    AdapterClient &m_client;
    ViStatus m_status;
};

PlusPlusAdapter::PlusPlusAdapter(BoardConfig config, std::unique_ptr<ByteLink> link)
    : m_config(std::move(config)), m_link(std::move(link)) {}

std::string PlusPlusAdapter::description() {
    std::string version;
    {
        std::lock_guard<std::mutex> guard(m_versionMutex);
        version = m_version;
    }
    const std::string board = "GPIB" + std::to_string(m_config.board);
    if (version.empty())
        return board + ": \"++\" controller on " + m_link->where();
    return board + ": " + version + " on " + m_link->where();
}

void PlusPlusAdapter::setKnownVersion(const std::string &version) {
    std::lock_guard<std::mutex> guard(m_versionMutex);
    if (m_version.empty())
        m_version = version;
}

std::string PlusPlusAdapter::version() {
    std::lock_guard<std::mutex> guard(m_versionMutex);
    return m_version;
}

ViStatus PlusPlusAdapter::acquire(AdapterClient &c, Deadline deadline) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    for (;;) {
        if (c.cancelled)
            return VI_ERROR_ABORT;
        if (!m_owner) {
            m_owner = &c;
            return VI_SUCCESS;
        }
        if (deadline == Deadline::max())
            m_free.wait(lock);
        else if (m_free.wait_until(lock, deadline) == std::cv_status::timeout && m_owner &&
                 !c.cancelled)
            return VI_ERROR_TMO;
    }
}

void PlusPlusAdapter::release(AdapterClient &c) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_owner != &c)
        return;
    if (m_linkCancelled) {
        m_link->resume();
        m_linkCancelled = false;
    }
    m_owner = nullptr;
    m_free.notify_all();
}

void PlusPlusAdapter::cancel(AdapterClient &c) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    c.cancelled = true;
    if (m_owner == &c && !m_linkCancelled) {
        m_link->cancel();
        m_linkCancelled = true;
    }
    m_free.notify_all();
}

void PlusPlusAdapter::resume(AdapterClient &c) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    c.cancelled = false;
}

ViStatus PlusPlusAdapter::sendCommands(const std::string &bytes, Deadline deadline) {
    ViStatus st = m_link->send(bytes, deadline);
    if (st != VI_SUCCESS) {
        // A line cut in the middle leaves the adapter in an unknown state:
        // everything is said again next time, after a line end.
        m_addr.reset();
        m_eoi = -1;
        m_readTmoMs = -1;
        m_ready = false;
    }
    return st;
}

ViStatus PlusPlusAdapter::readLine(std::string &line, Deadline deadline) {
    for (;;) {
        bool overflow = false;
        if (takeLine(m_rx, line, overflow))
            return VI_SUCCESS;
        if (overflow) {
            m_rx.clear();
            return VI_ERROR_IO;  // not a controller reply
        }
        ViStatus st = m_link->receive(m_rx, deadline);
        if (st != VI_SUCCESS)
            return st;
    }
}

ViStatus PlusPlusAdapter::ensureReady(Deadline deadline) {
    if (m_ready)
        return VI_SUCCESS;
    m_rx.clear();
    ViStatus st = m_link->receive(m_rx, Clock::now());
    if (st != VI_SUCCESS && st != VI_ERROR_TMO)
        return st;
    m_rx.clear();
    m_talking = false;
    m_talkClient = nullptr;
    // A line end first, in case an earlier line was cut. Adapters that reset
    // when the port opens hear nothing while they boot and then print a
    // banner: ask until a line comes back.
    std::string line;
    std::string hello = "\n++ver\n";
    for (;;) {
        st = m_link->send(hello, deadline);
        if (st != VI_SUCCESS)
            return st;
        st = readLine(line,
                      earlier(deadline, Clock::now() + std::chrono::milliseconds(kGreetRetryMs)));
        if (st == VI_SUCCESS)
            break;
        if (st != VI_ERROR_TMO || Clock::now() >= deadline)
            return st;
        hello = "++ver\n";
    }
    // That line may have been a banner. Set the controller up (no reads
    // after writes, EOI with the last byte and nothing appended, no
    // end-of-transmission character), let the rest of any banner and the
    // answers to repeated greetings pass, and ask once more: this answer is
    // the adapter's.
    st = m_link->send("++mode 1\n++auto 0\n++eos 3\n++eoi 1\n++eot_enable 0\n", deadline);
    if (st == VI_SUCCESS)
        st = drainQuiet(deadline);
    if (st == VI_SUCCESS)
        st = m_link->send("++ver\n", deadline);
    if (st == VI_SUCCESS)
        st = readLine(line, deadline);
    if (st != VI_SUCCESS)
        return st;
    bool overflow = false;
    for (std::string more; takeLine(m_rx, more, overflow);)
        line = more;
    m_rx.clear();
    {
        std::lock_guard<std::mutex> guard(m_versionMutex);
        m_version = printable(line);
    }
    m_eoi = 1;
    m_addr.reset();
    m_readTmoMs = -1;
    m_ready = true;
    return VI_SUCCESS;
}

ViStatus PlusPlusAdapter::greet(AdapterClient &c, Deadline deadline) {
    Use use(*this, c, deadline);
    if (use.status() != VI_SUCCESS)
        return use.status();
    return ensureReady(deadline);
}

ViStatus PlusPlusAdapter::drainQuiet(Deadline deadline) {
    m_rx.clear();
    const Deadline cap = earlier(deadline, Clock::now() + std::chrono::milliseconds(kWaitCapMs));
    const auto gap = std::chrono::milliseconds(m_config.endGapMs);
    std::string junk;
    for (;;) {
        junk.clear();
        ViStatus st = m_link->receive(junk, earlier(cap, Clock::now() + gap));
        if (st == VI_ERROR_TMO)
            return VI_SUCCESS;
        if (st != VI_SUCCESS)
            return st;
        // Output that never pauses is an adapter that does not listen any more.
        if (Clock::now() >= cap)
            return VI_ERROR_IO;
    }
}

ViStatus PlusPlusAdapter::drainStale(Deadline deadline) {
    m_rx.clear();
    if (m_talking) {
        // A read or poll the adapter may still be busy with (it ended here
        // at its count, its time-out or a cancel): the adapter takes nothing
        // new before its own read time-out, and what it still sends is stale.
        // Once some of the reply came, its end shows as a pause.
        std::string junk;
        while (!m_replyBytes && Clock::now() < m_busyUntil) {
            if (Clock::now() >= deadline)
                return VI_ERROR_TMO;
            junk.clear();
            ViStatus st = m_link->receive(junk, earlier(deadline, m_busyUntil));
            if (st == VI_SUCCESS)
                m_replyBytes = true;
            else if (st != VI_ERROR_TMO)
                return st;
        }
        ViStatus st = drainQuiet(deadline);
        if (st != VI_SUCCESS)
            return st;
    } else {
        // Bytes nobody asked for (a banner, a late reply) are dropped.
        ViStatus st = m_link->receive(m_rx, Clock::now());
        m_rx.clear();
        if (st != VI_SUCCESS && st != VI_ERROR_TMO)
            return st;
        if (st == VI_SUCCESS && (st = drainQuiet(deadline)) != VI_SUCCESS)
            return st;
    }
    m_talking = false;
    m_talkClient = nullptr;
    return VI_SUCCESS;
}

std::string PlusPlusAdapter::selectAddress(const GpibAddress &a) {
    if (m_addr && *m_addr == a)
        return {};
    m_addr = a;
    return addressCommand(a.primary, a.secondary);
}

std::string PlusPlusAdapter::setReadTimeout(unsigned ms) {
    if (m_readTmoMs == int(ms))
        return {};
    m_readTmoMs = int(ms);
    return "++read_tmo_ms " + std::to_string(ms) + "\n";
}

ViStatus PlusPlusAdapter::write(AdapterClient &c, const GpibAddress &a, const ViByte *buf,
                                ViUInt32 cnt, bool end, const IoSettings &io, ViUInt32 &written) {
    written = 0;
    const Deadline deadline = deadlineIn(io.tmoValue);
    Use use(*this, c, deadline);
    if (use.status() != VI_SUCCESS)
        return use.status();
    ViStatus st = ensureReady(deadline);
    if (st == VI_SUCCESS)
        st = drainStale(deadline);
    if (st != VI_SUCCESS || cnt == 0)
        return st;
    std::string out = selectAddress(a);
    if (m_eoi != int(end)) {
        out += end ? "++eoi 1\n" : "++eoi 0\n";
        m_eoi = int(end);
    }
    out += escapeData(buf, cnt);
    st = sendCommands(out, deadline);
    if (st == VI_SUCCESS)
        written = cnt;
    return st;
}

ViStatus PlusPlusAdapter::read(AdapterClient &c, const GpibAddress &a, ViByte *buf, ViUInt32 cnt,
                               const IoSettings &io, ViUInt32 &got) {
    got = 0;
    if (cnt == 0)
        return VI_SUCCESS_MAX_CNT;
    const Deadline deadline = deadlineIn(io.tmoValue);
    Use use(*this, c, deadline);
    if (use.status() != VI_SUCCESS)
        return use.status();
    ViStatus st = ensureReady(deadline);
    if (st != VI_SUCCESS)
        return st;
    const auto gap = std::chrono::milliseconds(m_config.endGapMs);
    // The rest of a reply an earlier read left (at its count or its
    // termination character) comes first, without asking the adapter again.
    const bool continuing =
        m_talkClient == &c && m_talkAddr == a &&
        (!m_rx.empty() || (m_talking && m_replyBytes && Clock::now() - m_lastByte < gap));
    const unsigned adapterTmo = adapterReadTimeout(io.tmoValue);
    const std::string readCommand =
        io.termCharEn ? "++read " + std::to_string(io.termChar) + "\n" : "++read eoi\n";
    Clock::time_point asked = Clock::now();
    if (!continuing) {
        st = drainStale(deadline);
        if (st != VI_SUCCESS)
            return st;
        st = sendCommands(selectAddress(a) + setReadTimeout(adapterTmo) + readCommand, deadline);
        if (st != VI_SUCCESS)
            return st;
        asked = Clock::now();
        m_busyUntil = asked + std::chrono::milliseconds(adapterTmo + kReissueMarginMs);
        m_talkClient = &c;
        m_talkAddr = a;
        m_talking = true;
        m_termMode = io.termCharEn;
        m_replyBytes = false;
    }
    for (;;) {
        if (!m_rx.empty()) {
            size_t n = std::min<size_t>(m_rx.size(), cnt - got);
            bool term = false;
            if (io.termCharEn) {
                const size_t at = m_rx.find(static_cast<char>(io.termChar));
                if (at != std::string::npos && at < n) {
                    n = at + 1;
                    term = true;
                }
            }
            std::memcpy(buf + got, m_rx.data(), n);
            m_rx.erase(0, n);
            got += static_cast<ViUInt32>(n);
            if (term) {
                if (m_termMode && m_rx.empty())
                    m_talking = false;  // the adapter stopped at it too
                return VI_SUCCESS_TERM_CHAR;
            }
            if (got == cnt)
                return VI_SUCCESS_MAX_CNT;
        }
        if (!m_talking)
            return VI_SUCCESS;  // the reply ended with what was left of it
        // The adapter cannot pass EOI on: its output pausing after the reply
        // began is the end.
        Deadline until = deadline;
        const bool reissue = adapterTmo < io.tmoValue;
        if (m_replyBytes)
            until = earlier(deadline, m_lastByte + gap);
        else if (reissue)
            until =
                earlier(deadline, asked + std::chrono::milliseconds(adapterTmo + kReissueMarginMs));
        st = m_link->receive(m_rx, until);
        if (st == VI_SUCCESS) {
            m_replyBytes = true;
            m_lastByte = Clock::now();
            continue;
        }
        if (st != VI_ERROR_TMO)
            return st;
        if (m_replyBytes && m_lastByte + gap <= deadline) {
            m_talking = false;
            return VI_SUCCESS;
        }
        if (Clock::now() >= deadline)
            return VI_ERROR_TMO;
        // The adapter gave up on a slow instrument before the session did.
        st = sendCommands(readCommand, deadline);
        if (st != VI_SUCCESS)
            return st;
        asked = Clock::now();
        m_busyUntil = asked + std::chrono::milliseconds(adapterTmo + kReissueMarginMs);
    }
}

std::optional<ViUInt16> PlusPlusAdapter::pollOnce(const GpibAddress &a, bool withAddress,
                                                  Deadline deadline, ViStatus &status) {
    // A late reply to an earlier poll must not pass for this one's.
    m_rx.clear();
    status = m_link->receive(m_rx, Clock::now());
    m_rx.clear();
    if (status != VI_SUCCESS && status != VI_ERROR_TMO)
        return std::nullopt;
    std::string out;
    if (withAddress) {
        out = "++spoll " + std::to_string(a.primary);
        if (a.secondary >= 0)
            out += " " + std::to_string(a.secondary + 96);
        out += "\n";
    } else {
        out = selectAddress(a) + "++spoll\n";
    }
    status = sendCommands(out, deadline);
    std::string line;
    if (status == VI_SUCCESS) {
        m_talking = true;
        m_replyBytes = false;
        m_talkClient = nullptr;
        m_busyUntil = Clock::now() +
                      std::chrono::milliseconds(std::max(m_readTmoMs, 0) + int(kReissueMarginMs));
        status = readLine(line, deadline);
    }
    if (status != VI_SUCCESS)
        return std::nullopt;
    m_talking = false;
    std::optional<ViUInt16> stb = parseStatusByte(line);
    if (!stb)
        status = VI_ERROR_IO;
    return stb;
}

ViStatus PlusPlusAdapter::serialPoll(AdapterClient &c, const GpibAddress &a, const IoSettings &io,
                                     ViUInt16 &stb) {
    const Deadline deadline = deadlineIn(io.tmoValue);
    Use use(*this, c, deadline);
    if (use.status() != VI_SUCCESS)
        return use.status();
    ViStatus st = ensureReady(deadline);
    if (st == VI_SUCCESS)
        st = drainStale(deadline);
    if (st == VI_SUCCESS)
        st = sendCommands(setReadTimeout(adapterReadTimeout(io.tmoValue)), deadline);
    if (st != VI_SUCCESS)
        return st;
    // The addressed form: every firmware answers it.
    std::optional<ViUInt16> value = pollOnce(a, false, deadline, st);
    if (value)
        stb = *value;
    return st;
}

ViStatus PlusPlusAdapter::sendAddressed(AdapterClient &c, const GpibAddress &a,
                                        const IoSettings &io, const std::string &command) {
    const Deadline deadline = deadlineIn(io.tmoValue);
    Use use(*this, c, deadline);
    if (use.status() != VI_SUCCESS)
        return use.status();
    ViStatus st = ensureReady(deadline);
    if (st == VI_SUCCESS)
        st = drainStale(deadline);
    if (st == VI_SUCCESS)
        st = sendCommands(selectAddress(a) + command, deadline);
    return st;
}

ViStatus PlusPlusAdapter::trigger(AdapterClient &c, const GpibAddress &a, const IoSettings &io) {
    return sendAddressed(c, a, io, "++trg\n");
}

ViStatus PlusPlusAdapter::clear(AdapterClient &c, const GpibAddress &a, const IoSettings &io) {
    return sendAddressed(c, a, io, "++clr\n");
}

ViStatus PlusPlusAdapter::controlRen(AdapterClient &c, const GpibAddress &a, ViUInt16 mode,
                                     const IoSettings &io) {
    // A "++" controller keeps REN asserted and can send Go To Local to the
    // addressed instrument and Local Lockout to all: nothing else.
    std::string command;
    switch (mode) {
        case VI_GPIB_REN_ASSERT:
            return VI_SUCCESS;  // REN is asserted already
        case VI_GPIB_REN_DEASSERT_GTL:
        case VI_GPIB_REN_ADDRESS_GTL:
            command = "++loc\n";
            break;
        case VI_GPIB_REN_ASSERT_LLO:
        case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
            command = "++llo\n";
            break;
        default:
            return VI_ERROR_NSUP_OPER;
    }
    return sendAddressed(c, a, io, command);
}

void PlusPlusAdapter::discardInput(AdapterClient &c) {
    Use use(*this, c, deadlineIn(kWaitCapMs));
    if (use.status() == VI_SUCCESS && m_talkClient == &c)
        m_rx.clear();
}

bool PlusPlusAdapter::scanBus(std::vector<GpibAddress> &found) {
    found.clear();
    const Deadline deadline = deadlineIn(kBusScanMs);
    AdapterClient scanner;
    Use use(*this, scanner, deadline);
    if (use.status() != VI_SUCCESS)
        return false;
    ViStatus st = ensureReady(deadline);
    if (st == VI_SUCCESS)
        st = drainStale(deadline);
    // The adapter gives up on an absent address before the scan does, so no
    // late reply lands on the next address.
    if (st == VI_SUCCESS)
        st = sendCommands(setReadTimeout(kPollReplyMs * 2 / 3), deadline);
    if (st != VI_SUCCESS)
        return false;
    // "++spoll <addr>" leaves the addressed instrument alone; firmware that
    // does not answer it is polled with "++addr" first.
    for (bool withAddress : {true, false}) {
        if (m_spollWithAddress && *m_spollWithAddress != withAddress)
            continue;
        bool answered = false;
        for (int pad = 1; pad <= 30 && Clock::now() < deadline; ++pad) {
            const GpibAddress a{pad, -1};
            ViStatus polled = VI_SUCCESS;
            const Deadline wait =
                earlier(deadline, Clock::now() + std::chrono::milliseconds(kPollReplyMs));
            if (pollOnce(a, withAddress, wait, polled)) {
                found.push_back(a);
                answered = true;
            } else if (polled == VI_ERROR_ABORT) {
                return true;
            }
        }
        if (answered) {
            m_spollWithAddress = withAddress;
            break;
        }
    }
    return true;
}

}  // namespace pvisa::gpib
