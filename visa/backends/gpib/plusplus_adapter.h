// One "++" controller (a GPIB board of its own) and the traffic of every
// session on it: one transfer at a time over the adapter's link, the
// controller's state (address, EOI, read time-out) changed only when a
// transfer needs another, and each wait ended by its deadline or by
// viClose/viTerminate of its own session without disturbing the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "byte_link.h"
#include "gpib_config.h"

namespace pvisa::gpib {

struct GpibAddress {
    int primary = 0;
    int secondary = -1;  // -1: none; else 0–30
    bool operator==(const GpibAddress &o) const {
        return primary == o.primary && secondary == o.secondary;
    }
};

// One user of the adapter (a session). Cancelling it ends its own wait for
// the link and its own transfer, no one else's.
struct AdapterClient {
    std::atomic<bool> cancelled{false};
};

// How long a scan waits for one address's serial-poll reply, and for the
// whole bus (both forms of the poll, the adapter's greeting included).
constexpr unsigned kPollReplyMs = 60;
constexpr unsigned kBusScanMs = 4000;

class PlusPlusAdapter {
public:
    PlusPlusAdapter(BoardConfig config, std::unique_ptr<ByteLink> link);

    const BoardConfig &config() const { return m_config; }
    // "GPIB0: Prologix GPIB-USB Controller version 6.107 on /dev/ttyUSB0"
    // once the adapter has answered, else without the version.
    std::string description();
    // The version an earlier link to this adapter reported, shown until this
    // one has greeted it; and the one it reported.
    void setKnownVersion(const std::string &version);
    std::string version();

    ViStatus write(AdapterClient &c, const GpibAddress &a, const ViByte *buf, ViUInt32 cnt,
                   bool end, const IoSettings &io, ViUInt32 &written);
    ViStatus read(AdapterClient &c, const GpibAddress &a, ViByte *buf, ViUInt32 cnt,
                  const IoSettings &io, ViUInt32 &got);
    ViStatus serialPoll(AdapterClient &c, const GpibAddress &a, const IoSettings &io,
                        ViUInt16 &stb);
    ViStatus trigger(AdapterClient &c, const GpibAddress &a, const IoSettings &io);
    ViStatus clear(AdapterClient &c, const GpibAddress &a, const IoSettings &io);
    ViStatus controlRen(AdapterClient &c, const GpibAddress &a, ViUInt16 mode,
                        const IoSettings &io);
    // Drops what the host holds of a reply for `a`.
    void discardInput(AdapterClient &c);
    // Greets the adapter if that has not happened yet (at open).
    ViStatus greet(AdapterClient &c, Deadline deadline);

    // The instruments that answer a serial poll at addresses 1–30, within
    // kBusScanMs. False when the adapter did not answer at all.
    bool scanBus(std::vector<GpibAddress> &found);

    void cancel(AdapterClient &c);
    void resume(AdapterClient &c);

private:
    class Use;
    ViStatus acquire(AdapterClient &c, Deadline deadline);
    void release(AdapterClient &c);
    // Takes the link, then sends `command` to instrument `a` after what is stale.
    ViStatus sendAddressed(AdapterClient &c, const GpibAddress &a, const IoSettings &io,
                           const std::string &command);

    // All below: only while holding the link (acquire).
    ViStatus ensureReady(Deadline deadline);
    ViStatus sendCommands(const std::string &bytes, Deadline deadline);
    ViStatus drainStale(Deadline deadline);
    ViStatus drainQuiet(Deadline deadline);
    ViStatus readLine(std::string &line, Deadline deadline);
    std::string selectAddress(const GpibAddress &a);
    std::string setReadTimeout(unsigned ms);
    std::optional<ViUInt16> pollOnce(const GpibAddress &a, bool withAddress, Deadline deadline,
                                     ViStatus &status);

    const BoardConfig m_config;
    const std::unique_ptr<ByteLink> m_link;

    // Who holds the link; guarded by m_stateMutex.
    std::mutex m_stateMutex;
    std::condition_variable m_free;
    AdapterClient *m_owner = nullptr;
    bool m_linkCancelled = false;

    // The controller's state as we left it; valid only while holding the link.
    bool m_ready = false;
    std::string m_version;
    std::optional<GpibAddress> m_addr;
    int m_eoi = -1;
    int m_readTmoMs = -1;
    std::optional<bool> m_spollWithAddress;  // learnt from the first reply
    // The reply being read: whose, what has arrived, whether more may come.
    AdapterClient *m_talkClient = nullptr;
    GpibAddress m_talkAddr;
    bool m_talking = false;
    bool m_termMode = false;  // ++read <char>: the adapter stops at it
    bool m_replyBytes = false;
    Clock::time_point m_lastByte;
    Clock::time_point m_busyUntil;  // the adapter's own read may last until then
    std::string m_rx;
    std::mutex m_versionMutex;
};

}  // namespace pvisa::gpib
