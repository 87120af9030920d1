/*
 * Lists and opens the instruments on GPIB boards. Boards named in the configuration go through a
 * PlusPlusAdapter that their sessions share; other board numbers are passed to LinuxGpib. A
 * refresh rereads the configuration, carries over what is known of boards whose link is unchanged,
 * scans those whose last scan is too old and rebuilds the list that callers get. One mutex guards
 * the board table, the list and the reported text. It is not held while a bus is scanned, so the
 * scan looks its board up again before it stores a result.
 */
#include "gpib_backend.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "byte_link.h"
#include "gpib_config.h"
#include "linux_gpib.h"
#include "plusplus_adapter.h"

namespace pvisa::gpib {

namespace {

// A scan of a bus is kept this long, so that the scans of Find Instrument
// and the resource managers a client opens one after another do not poll
// the bus again each time.
constexpr auto kScanKept = std::chrono::milliseconds(5000);
// How long a scan waits for a TCP adapter to accept the connection.
constexpr ViUInt32 kScanConnectMs = 1000;

// One session to an instrument (or the interface) behind a "++" controller.
class PlusPlusInstrument : public Instrument {
public:
    PlusPlusInstrument(std::shared_ptr<PlusPlusAdapter> adapter, const ResourceName &name)
        : m_adapter(std::move(adapter)),
          m_addr{name.primary, name.secondary},
          m_interface(name.rsrcClass == "INTFC") {}

    Capabilities capabilities() const override {
        Capabilities c;
        // A session to the interface itself offers none of these four; they act on an addressed
        // instrument.
        c.statusByte = c.trigger = c.clear = c.ren = !m_interface;
        c.end = Capabilities::End::WithData;
        return c;
    }
    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                   ViUInt32 &written) override {
        return m_adapter->write(m_client, m_addr, buf, cnt, end, io, written);
    }
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        return m_adapter->read(m_client, m_addr, buf, cnt, io, got);
    }
    ViStatus readStb(ViUInt16 &stb, const IoSettings &io) override {
        return m_adapter->serialPoll(m_client, m_addr, io, stb);
    }
    ViStatus assertTrigger(const IoSettings &io) override {
        return m_adapter->trigger(m_client, m_addr, io);
    }
    ViStatus clear(const IoSettings &io) override { return m_adapter->clear(m_client, m_addr, io); }
    ViStatus controlRen(ViUInt16 mode, const IoSettings &io) override {
        return m_adapter->controlRen(m_client, m_addr, mode, io);
    }
    ViStatus flush(ViUInt16 mask, const IoSettings &) override {
        // Only input can be discarded. Masks for output succeed with nothing done, because write
        // hands its bytes straight to the adapter.
        if (mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD))
            m_adapter->discardInput(m_client);
        return VI_SUCCESS;
    }
    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        if (attr != VI_ATTR_INTF_INST_NAME)
            return std::nullopt;
        out.text = m_adapter->description();
        return VI_SUCCESS;
    }
    void cancel() override { m_adapter->cancel(m_client); }
    void resumeAfterCancel() override { m_adapter->resume(m_client); }

private:
    // Keeps the adapter alive while this session exists; the board table holds only a weak
    // reference.
    std::shared_ptr<PlusPlusAdapter> m_adapter;
    const GpibAddress m_addr;
    const bool m_interface;
    // Goes along with each transfer, cancel and resume, since the adapter object is shared with
    // other sessions.
    AdapterClient m_client;
};

struct Board {
    BoardConfig config;
    // Weak, so that the table does not hold the link open: after the last session is gone lock()
    // yields nothing and adapterFor opens a new link.
    std::weak_ptr<PlusPlusAdapter> adapter;
    // Until this is set, scannedAt means nothing.
    bool scanned = false;
    Clock::time_point scannedAt;
    // Outcome of the last scan. An unreachable board is left out of the list, but its names can
    // still be opened.
    bool reachable = false;
    std::vector<GpibAddress> found;
    std::string version;  // what the adapter last said it is
};

// Board 0 with primary 5 gives "GPIB0::5::INSTR"; with secondary 2 as well, "GPIB0::5::2::INSTR".
// A negative secondary means there is none.
std::string instrumentName(ViUInt16 board, const GpibAddress &a) {
    std::string name = "GPIB" + std::to_string(board) + "::" + std::to_string(a.primary);
    if (a.secondary >= 0)
        name += "::" + std::to_string(a.secondary);
    return name + "::INSTR";
}

class GpibBackend : public Backend {
public:
    void refresh() override {
        std::vector<std::string> problems;
        std::vector<BoardConfig> config = readConfig(problems);
        reportProblems(problems);
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Built aside and then put in place of the old table, so boards no longer configured
            // drop out.
            std::map<ViUInt16, Board> boards;
            for (BoardConfig &c : config) {
                Board &b = boards[c.board];
                auto old = m_boards.find(c.board);
                if (old != m_boards.end() &&
                    old->second.config.link.canonical == c.link.canonical) {
                    // The same link keeps its live adapter, scan result and version, and only the
                    // configuration is replaced. A board whose link changed starts unscanned and
                    // is scanned below; sessions still open on the old link hold their adapter
                    // themselves.
                    b = old->second;
                }
                b.config = std::move(c);
            }
            m_boards = std::move(boards);
        }
        // Works on a copy of the table, because scan takes the mutex itself and would deadlock if
        // it were held here.
        for (auto &[number, board] : boardsToScan())
            scan(number);
        m_linuxGpib.refresh(configuredBoards());

        std::vector<ResourceName> listed;
        auto add = [&](const std::string &text) {
            ResourceName n;
            // A name that does not parse is left out silently.
            if (parseResourceName(text, n) == VI_SUCCESS)
                listed.push_back(std::move(n));
        };
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const auto &[number, b] : m_boards) {
                if (!b.reachable)
                    continue;
                // The interface is listed even when no instrument on its bus answered.
                add("GPIB" + std::to_string(number) + "::INTFC");
                for (const GpibAddress &a : b.found)
                    add(instrumentName(number, a));
            }
        }
        for (const LinuxGpib::Listed &l : m_linuxGpib.listed()) {
            for (const GpibAddress &a : l.found)
                add(instrumentName(l.board, a));
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // Replaced in one step, so a concurrent list() sees the old list or the new one, never a
        // partial one.
        m_listed = std::move(listed);
    }

    void list(std::vector<ResourceEntry> &out) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const ResourceName &n : m_listed)
            out.push_back({n, {}, 0});
    }

    // Any address on a board that is there: instruments that do not answer
    // a serial poll (older than IEEE 488.2) open by name.
    bool opensUnlisted(const ResourceName &name) const override {
        if (name.intfType != VI_INTF_GPIB ||
            (name.rsrcClass != "INSTR" && name.rsrcClass != "INTFC"))
            return false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_boards.count(name.board))
                return true;
        }
        return m_linuxGpib.hasBoard(name.board);
    }

    bool probe(const ResourceName &name, ViUInt32 timeoutMs) override {
        if (name.rsrcClass != "INSTR")
            return false;
        std::unique_ptr<Instrument> instrument;
        NullSink sink;
        AttrMap none;
        // The open time-out of 0 skips the greeting in open; the status byte read below, limited
        // by timeoutMs, is what shows that the instrument answers.
        if (open(name, SIZE_MAX, 0, none, sink, instrument) != VI_SUCCESS)
            return false;
        IoSettings io;
        io.tmoValue = timeoutMs;
        ViUInt16 stb = 0;
        return instrument->readStb(stb, io) == VI_SUCCESS;
    }

    ViStatus open(const ResourceName &name, size_t, ViUInt32 openTimeout, const AttrMap &initial,
                  EventSink &, std::unique_ptr<Instrument> &out) override {
        if (name.intfType != VI_INTF_GPIB)
            return VI_ERROR_RSRC_NFOUND;
        std::shared_ptr<PlusPlusAdapter> adapter;
        bool configured = false;
        ViStatus st = adapterFor(name.board, deadlineIn(openTimeout), adapter, configured);
        // Tested before the status: adapterFor also returns an error for a board that is not
        // configured, and that number may still belong to LinuxGpib.
        if (!configured)
            return m_linuxGpib.open(name, initial, out);
        if (st < VI_SUCCESS)
            return st;
        // An open that may wait greets the adapter now, so a silent one is
        // found out here rather than at the first transfer.
        if (openTimeout > 0) {
            AdapterClient opener;
            // The greeting gets a full openTimeout of its own, counted from here and not from the
            // start of the open. If it fails, the local reference goes, and the link closes unless
            // another session uses it.
            st = adapter->greet(opener, deadlineIn(openTimeout));
            if (st < VI_SUCCESS)
                return st;
        }
        out = std::make_unique<PlusPlusInstrument>(std::move(adapter), name);
        return VI_SUCCESS;
    }

private:
    // Fills the sink parameter of open for probe, which has no use for events.
    struct NullSink : EventSink {
        void raise(ViEventType) override {}
    };

    // The board's adapter, shared by every session on it; the link opens with
    // the first and closes with the last.
    ViStatus adapterFor(ViUInt16 number, Deadline deadline, std::shared_ptr<PlusPlusAdapter> &out,
                        bool &configured) {
        // Held while the link opens, so that two sessions opening at once cannot both open it: the
        // second waits and then finds the first one's adapter. Everything else that needs the
        // mutex waits too, list() included.
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_boards.find(number);
        configured = it != m_boards.end();
        if (!configured)
            return VI_ERROR_RSRC_NFOUND;
        Board &b = it->second;
        if ((out = b.adapter.lock()))
            return VI_SUCCESS;
        std::unique_ptr<ByteLink> link;
        ViStatus st = openLink(b.config, deadline, link);
        if (st < VI_SUCCESS)
            return st;
        out = std::make_shared<PlusPlusAdapter>(b.config, std::move(link));
        // Hands on the version learned by the last scan, which is empty before a scan has reached
        // the board.
        out->setKnownVersion(b.version);
        b.adapter = out;
        return VI_SUCCESS;
    }

    std::map<ViUInt16, Board> boardsToScan() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::map<ViUInt16, Board> stale;
        for (const auto &[number, b] : m_boards) {
            // A scan stored at 0 ms is still used at 4999 ms and repeated at 5000 ms.
            if (!b.scanned || Clock::now() - b.scannedAt >= kScanKept)
                stale.emplace(number, b);
        }
        return stale;
    }

    void scan(ViUInt16 number) {
        std::shared_ptr<PlusPlusAdapter> adapter;
        bool configured = false;
        // Joins the adapter of open sessions if there is one; otherwise the link is opened for
        // this scan alone and closes when the local reference goes.
        ViStatus st = adapterFor(number, deadlineIn(kScanConnectMs), adapter, configured);
        std::vector<GpibAddress> found;
        // The order matters: adapter is null when adapterFor failed.
        const bool reachable = st == VI_SUCCESS && adapter->scanBus(found);
        std::lock_guard<std::mutex> guard(m_mutex);
        // Another thread's refresh may have replaced the table during the scan, so the board can
        // be gone by now.
        auto it = m_boards.find(number);
        if (it == m_boards.end())
            return;
        // A failed scan is recorded as well, so an absent adapter costs the connection wait once
        // per period and not at every refresh. The period counts from the end of the scan.
        it->second.scanned = true;
        it->second.scannedAt = Clock::now();
        it->second.reachable = reachable;
        it->second.found = std::move(found);
        // An unreachable board keeps the version it last reported.
        if (reachable)
            it->second.version = adapter->version();
    }

    std::vector<ViUInt16> configuredBoards() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<ViUInt16> numbers;
        for (const auto &[number, b] : m_boards)
            numbers.push_back(number);
        return numbers;
    }

    // Each problem of the configuration file once, not at every scan.
    void reportProblems(const std::vector<std::string> &problems) {
        std::string text;
        for (const std::string &p : problems)
            text += "libparlanto-visa: " + configPath() + ", " + p + "\n";
        std::lock_guard<std::mutex> guard(m_mutex);
        // Compares the whole text with the last one: any change prints all current problems again,
        // and a problem that went away and came back is printed anew, since the empty text in
        // between was stored too.
        if (text != m_reported) {
            std::fputs(text.c_str(), stderr);
            m_reported = text;
        }
    }

    mutable std::mutex m_mutex;
    std::map<ViUInt16, Board> m_boards;
    std::vector<ResourceName> m_listed;
    std::string m_reported;
    // Called without m_mutex held, which therefore does not protect it.
    LinuxGpib m_linuxGpib;
};

}  // namespace

std::unique_ptr<Backend> makeGpibBackend() {
    return std::make_unique<GpibBackend>();
}

}  // namespace pvisa::gpib
