/*
 * Drives GPIB boards through function pointers looked up in a library opened at run time. A
 * refresh loads the library, asks which boards exist and probes their buses for listeners; open
 * then accepts just the boards that the last refresh listed, so a refresh has to come first. Each
 * opened instrument owns one driver descriptor and shares ownership of the library, which
 * therefore stays loaded while instruments use it. Reads and writes start asynchronously and are
 * polled, so that another thread can cancel them; the other operations are single blocking driver
 * calls.
 */
#include "linux_gpib.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

namespace pvisa::gpib {

// The library's names, constants and status bits as its documentation gives
// them (they follow NI-488.2).
namespace {

// Bits of the status word the driver calls return; ERR says that ThreadIberr holds one of the
// codes below.
constexpr int ERR = 0x8000, TIMO = 0x4000, END = 0x2000, CMPL = 0x100;
constexpr int EDVR = 0, ECIC = 1, ENOL = 2, EADR = 3, EARG = 4, ESAC = 5, EABO = 6, ENEB = 7,
              ECAP = 11, EBUS = 14;
constexpr int REOS = 0x400;
constexpr int IbcSRE = 0xb;
constexpr int IbaPAD = 0x1;
constexpr char kLLO = 0x11, kUNL = 0x3F;
constexpr int kMaxBoards = 16;
constexpr auto kListenersKept = std::chrono::milliseconds(5000);

}  // namespace

// Held through shared_ptr: the last holder to let go closes the library, after which none of these
// pointers may be called.
struct LinuxGpibApi {
    void *handle = nullptr;
    int (*ibdev)(int, int, int, int, int, int) = nullptr;
    int (*ibonl)(int, int) = nullptr;
    int (*ibwrta)(int, const void *, long) = nullptr;
    int (*ibrda)(int, void *, long) = nullptr;
    int (*ibwait)(int, int) = nullptr;
    int (*ibstop)(int) = nullptr;
    int (*ibtmo)(int, int) = nullptr;
    int (*ibeos)(int, int) = nullptr;
    int (*ibeot)(int, int) = nullptr;
    int (*ibrsp)(int, char *) = nullptr;
    int (*ibtrg)(int) = nullptr;
    int (*ibclr)(int) = nullptr;
    int (*ibloc)(int) = nullptr;
    int (*ibconfig)(int, int, int) = nullptr;
    int (*ibask)(int, int, int *) = nullptr;
    int (*ibln)(int, int, int, short *) = nullptr;
    int (*ibcmd)(int, const void *, long) = nullptr;
    int (*ThreadIberr)() = nullptr;
    long (*ThreadIbcntl)() = nullptr;

    ~LinuxGpibApi() {
        if (handle)
            ::dlclose(handle);
    }

    // Every function or nothing: a library without one of them is not used.
    static std::shared_ptr<const LinuxGpibApi> load(const std::string &path) {
        auto api = std::make_shared<LinuxGpibApi>();
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
        // the library's names from serving other libraries' lookups.
        api->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!api->handle)
            return nullptr;
        bool all = true;
        // Looks up one symbol with the type of the pointer it fills; a single missing one leaves
        // `all` false for good. Returning null then drops `api`, whose destructor closes the
        // library.
        auto get = [&](auto &fn, const char *name) {
            fn =
                reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(api->handle, name));
            all = all && fn;
        };
        get(api->ibdev, "ibdev");
        get(api->ibonl, "ibonl");
        get(api->ibwrta, "ibwrta");
        get(api->ibrda, "ibrda");
        get(api->ibwait, "ibwait");
        get(api->ibstop, "ibstop");
        get(api->ibtmo, "ibtmo");
        get(api->ibeos, "ibeos");
        get(api->ibeot, "ibeot");
        get(api->ibrsp, "ibrsp");
        get(api->ibtrg, "ibtrg");
        get(api->ibclr, "ibclr");
        get(api->ibloc, "ibloc");
        get(api->ibconfig, "ibconfig");
        get(api->ibask, "ibask");
        get(api->ibln, "ibln");
        get(api->ibcmd, "ibcmd");
        get(api->ThreadIberr, "ThreadIberr");
        get(api->ThreadIbcntl, "ThreadIbcntl");
        return all ? api : nullptr;
    }

    // The VISA status of a call that set ERR.
    ViStatus error(int sta) const {
        // The time-out bit is tested before the error code. Callers that pass plain ERR skip this
        // test and go by ThreadIberr alone, which reports on the calling thread's latest driver
        // call, so no other driver call may come in between.
        if (sta & TIMO)
            return VI_ERROR_TMO;
        switch (ThreadIberr()) {
            case ENOL:
                return VI_ERROR_NLISTENERS;
            case ECIC:
                return VI_ERROR_NCIC;
            case ESAC:
                return VI_ERROR_NSYS_CNTLR;
            case EABO:
                return VI_ERROR_ABORT;
            case ENEB:
            case EDVR:
                return VI_ERROR_RSRC_NFOUND;
            case EARG:
            case EADR:
                return VI_ERROR_INV_SETUP;
            case ECAP:
                return VI_ERROR_NSUP_OPER;
            case EBUS:
            default:
                return VI_ERROR_IO;
        }
    }
};

// Example: 2000 ms is 2000000 µs, the first entry not below it is 3000000 at index 11, so the code
// is 12 (3 s). 0 ms gives code 1, the shortest wait, not 0, which means no limit.
int timeoutCode(ViUInt32 ms) {
    if (ms == VI_TMO_INFINITE)
        return 0;
    // T10us (1) … T1000s (17), in microseconds.
    static const long long kMicros[] = {
        10,     30,      100,     300,      1000,     3000,      10000,     30000,     100000,
        300000, 1000000, 3000000, 10000000, 30000000, 100000000, 300000000, 1000000000};
    // Widened first, because a 32-bit product would overflow above about 4294967 ms.
    const long long us = (long long)ms * 1000;
    for (int i = 0; i < 17; ++i) {
        if (kMicros[i] >= us)
            return i + 1;
    }
    return 0;
}

namespace {

// One device descriptor of the driver: a session to one instrument.
class LinuxGpibInstrument : public Instrument {
public:
    LinuxGpibInstrument(std::shared_ptr<const LinuxGpibApi> api, int ud, int board,
                        const ResourceName &name)
        : m_api(std::move(api)), m_ud(ud), m_board(board), m_name(name) {}
    // Takes the descriptor offline and frees it. m_api is destroyed after this body, so the
    // library is still loaded for the call.
    ~LinuxGpibInstrument() override { m_api->ibonl(m_ud, 0); }

    Capabilities capabilities() const override {
        Capabilities c;
        c.statusByte = c.trigger = c.clear = c.ren = true;
        c.end = Capabilities::End::WithData;
        return c;
    }

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &io,
                   ViUInt32 &written) override {
        written = 0;
        ViStatus st = prepare(io);
        if (st != VI_SUCCESS)
            return st;
        // The driver keeps the EOI setting between writes, so it is sent only on a change. m_eot
        // is updated after success, so a failed call is tried again next time.
        if (m_eot != int(end)) {
            if (m_api->ibeot(m_ud, end) & ERR)
                return m_api->error(ERR);
            m_eot = int(end);
        }
        long count = 0;
        const int sta = transfer(m_api->ibwrta(m_ud, buf, long(cnt)), io, count, st);
        // Set before the status checks, so the caller learns how many bytes went out even after a
        // time-out or a cancel.
        written = ViUInt32(count);
        if (st != VI_SUCCESS)
            return st;
        return (sta & ERR) ? m_api->error(sta) : VI_SUCCESS;
    }

    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        got = 0;
        // An empty buffer counts as full at once, without touching the driver.
        if (cnt == 0)
            return VI_SUCCESS_MAX_CNT;
        ViStatus st = prepare(io);
        if (st != VI_SUCCESS)
            return st;
        long count = 0;
        const int sta = transfer(m_api->ibrda(m_ud, buf, long(cnt)), io, count, st);
        got = ViUInt32(count);
        if (st != VI_SUCCESS)
            return st;
        if (sta & ERR)
            return m_api->error(sta);
        // END covers both EOI and a match of the termination character, so the last byte tells
        // them apart: with '\n' enabled, "1.5\n" gives got = 4 and buf[3] matches. The character
        // wins when EOI arrives along with it.
        if (sta & END) {
            if (io.termCharEn && got > 0 && buf[got - 1] == io.termChar)
                return VI_SUCCESS_TERM_CHAR;
            return io.suppressEndEn && got == cnt ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
        }
        return got == cnt ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
    }

    ViStatus readStb(ViUInt16 &stb, const IoSettings &io) override {
        ViStatus st = prepare(io);
        if (st != VI_SUCCESS)
            return st;
        char byte = 0;
        const int sta = m_api->ibrsp(m_ud, &byte);
        if (sta & ERR)
            return m_api->error(sta);
        // char may be signed: a status byte of 0xC0 would otherwise widen to 0xFFC0 instead of
        // 0x00C0.
        stb = static_cast<ViUInt8>(byte);
        return VI_SUCCESS;
    }
    ViStatus assertTrigger(const IoSettings &io) override { return simple(m_api->ibtrg, io); }
    ViStatus clear(const IoSettings &io) override { return simple(m_api->ibclr, io); }

    ViStatus controlRen(ViUInt16 mode, const IoSettings &io) override {
        ViStatus st = prepare(io);
        if (st != VI_SUCCESS)
            return st;
        // The bus commands that address this instrument as a listener.
        std::string listen{kUNL, char(0x20 + m_name.primary)};
        if (m_name.secondary >= 0)
            listen += char(0x60 + m_name.secondary);
        int sta = 0;
        // REN is a line of the whole bus, so this goes to the board, not to the device descriptor,
        // and affects the other instruments there too.
        auto ren = [&](int on) { return sta = m_api->ibconfig(m_board, IbcSRE, on); };
        auto command = [&](const std::string &bytes) {
            return sta = m_api->ibcmd(m_board, bytes.data(), long(bytes.size()));
        };
        switch (mode) {
            case VI_GPIB_REN_DEASSERT:
                ren(0);
                break;
            case VI_GPIB_REN_ASSERT:
                ren(1);
                break;
            case VI_GPIB_REN_DEASSERT_GTL:
                // Go-to-local is sent while REN is still asserted. If it fails, REN is left as it
                // is and ERR carries the failure to the common check below.
                if (!(m_api->ibloc(m_ud) & ERR))
                    ren(0);
                else
                    sta = ERR;
                break;
            case VI_GPIB_REN_ASSERT_ADDRESS:
                // An instrument enters remote state when it is addressed to listen while REN is
                // true, so REN must be on before the bytes go out.
                if (!(ren(1) & ERR))
                    command(listen);
                break;
            case VI_GPIB_REN_ASSERT_LLO:
                // LLO without an address is a universal command: it reaches all devices on the
                // bus.
                if (!(ren(1) & ERR))
                    command(std::string(1, kLLO));
                break;
            case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
                if (!(ren(1) & ERR))
                    command(listen + kLLO);
                break;
            case VI_GPIB_REN_ADDRESS_GTL:
                sta = m_api->ibloc(m_ud);
                break;
            default:
                return VI_ERROR_INV_MODE;
        }
        return (sta & ERR) ? m_api->error(sta) : VI_SUCCESS;
    }

    ViStatus flush(ViUInt16, const IoSettings &) override { return VI_SUCCESS; }

    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        if (attr != VI_ATTR_INTF_INST_NAME)
            return std::nullopt;
        out.text =
            "GPIB" + std::to_string(m_name.board) + ": Linux GPIB board " + std::to_string(m_board);
        return VI_SUCCESS;
    }

    // Meant for another thread than the one doing I/O. The flag ends a wait in transfer and makes
    // prepare refuse new operations until resumeAfterCancel clears it.
    void cancel() override {
        std::lock_guard<std::mutex> guard(m_cancelMutex);
        m_cancelled = true;
        m_cancelCv.notify_all();
    }
    void resumeAfterCancel() override {
        std::lock_guard<std::mutex> guard(m_cancelMutex);
        m_cancelled = false;
    }

private:
    // The driver's time-out and end-of-string byte follow the session's.
    ViStatus prepare(const IoSettings &io) {
        {
            // The lock covers just the flag, so cancel() is not held up by the driver calls below.
            std::lock_guard<std::mutex> guard(m_cancelMutex);
            if (m_cancelled)
                return VI_ERROR_ABORT;
        }
        const int tmo = timeoutCode(io.tmoValue);
        // Cached like the EOI setting: the driver is called on a change, and the value is stored
        // once it was accepted.
        if (tmo != m_tmo) {
            if (m_api->ibtmo(m_ud, tmo) & ERR)
                return m_api->error(ERR);
            m_tmo = tmo;
        }
        // With '\n' (0x0A) this is 0x40A, which ends reads at that byte; 0 turns the matching off.
        const int eos = io.termCharEn ? (REOS | io.termChar) : 0;
        if (eos != m_eos) {
            if (m_api->ibeos(m_ud, eos) & ERR)
                return m_api->error(ERR);
            m_eos = eos;
        }
        return VI_SUCCESS;
    }

    ViStatus simple(int (*fn)(int), const IoSettings &io) {
        ViStatus st = prepare(io);
        if (st != VI_SUCCESS)
            return st;
        const int sta = fn(m_ud);
        return (sta & ERR) ? m_api->error(sta) : VI_SUCCESS;
    }

    // Waits for an asynchronous transfer the call `started` began, until it
    // completes, the session's time-out passes or the session is cancelled;
    // the last two stop it (ibstop). Returns the final status bits; `status`
    // is VI_ERROR_TMO or VI_ERROR_ABORT when the wait ended it.
    int transfer(int started, const IoSettings &io, long &count, ViStatus &status) {
        status = VI_SUCCESS;
        int sta = started;
        // Infinite needs its own case, since VI_TMO_INFINITE is an ordinary number that would
        // otherwise be added as milliseconds.
        const auto deadline =
            io.tmoValue == VI_TMO_INFINITE
                ? std::chrono::steady_clock::time_point::max()
                : std::chrono::steady_clock::now() + std::chrono::milliseconds(io.tmoValue);
        // A call that failed to start has ERR set already and skips the loop.
        while (!(sta & (ERR | CMPL))) {
            std::unique_lock<std::mutex> lock(m_cancelMutex);
            if (m_cancelled || std::chrono::steady_clock::now() >= deadline) {
                status = m_cancelled ? VI_ERROR_ABORT : VI_ERROR_TMO;
                // Released before the driver call, so a concurrent cancel() does not block on it.
                // ibstop must come before returning, because the driver could otherwise go on
                // using the caller's buffer.
                lock.unlock();
                m_api->ibstop(m_ud);
                count = m_api->ThreadIbcntl();
                // These bits date from before the stop; callers look at `status` first.
                return sta;
            }
            // The driver has no wait that another thread can end: look again
            // soon, or at once when cancelled.
            m_cancelCv.wait_for(lock, std::chrono::milliseconds(2));
            lock.unlock();
            // An empty wait mask makes ibwait return the current status at once.
            sta = m_api->ibwait(m_ud, 0);
        }
        count = m_api->ThreadIbcntl();
        return sta;
    }

    std::shared_ptr<const LinuxGpibApi> m_api;
    const int m_ud;
    const int m_board;
    const ResourceName m_name;
    // Last settings the driver accepted; -1 matches no real value, so the first use sends them.
    // The mutex below guards m_cancelled alone, so these rely on one operation at a time per
    // instrument.
    int m_tmo = -1;
    int m_eos = -1;
    int m_eot = -1;
    std::mutex m_cancelMutex;
    std::condition_variable m_cancelCv;
    bool m_cancelled = false;
};

}  // namespace

LinuxGpib::LinuxGpib() = default;
LinuxGpib::~LinuxGpib() = default;

// The returned copy keeps the library loaded even if a refresh replaces it meanwhile.
std::shared_ptr<const LinuxGpibApi> LinuxGpib::api() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_api;
}

void LinuxGpib::refresh(const std::vector<ViUInt16> &taken) {
    const char *chosen = std::getenv("PARLANTO_VISA_LIBGPIB");
    const std::string path = chosen ? chosen : "libgpib.so.0";
    std::shared_ptr<const LinuxGpibApi> api;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A changed path reloads, and a failed load is tried again on each refresh. Old listings
        // are dropped with the old library; open instruments keep it through their own pointer.
        if (path != m_loadedPath || !m_api) {
            m_loadedPath = path;
            m_api = path.empty() ? nullptr : LinuxGpibApi::load(path);
            m_listed.clear();
            m_listedAt.clear();
        }
        api = m_api;
    }
    if (!api)
        return;
    // Built aside and swapped in at the end: the bus scan is slow, and listed() and hasBoard() go
    // on answering from the previous result without waiting for it.
    std::vector<Listed> listed;
    std::vector<std::chrono::steady_clock::time_point> at;
    const auto now = std::chrono::steady_clock::now();
    for (int b = 0; b < kMaxBoards; ++b) {
        bool isTaken = false;
        for (ViUInt16 t : taken)
            isTaken = isTaken || t == b;
        int own = 0;
        // A board that cannot tell its own address is taken as absent; otherwise `own` is kept so
        // that the scan leaves the controller itself out.
        if (isTaken || (api->ibask(b, IbaPAD, &own) & ERR))
            continue;
        // Listeners of a recent scan are kept.
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            bool kept = false;
            for (size_t i = 0; i < m_listed.size() && !kept; ++i) {
                if (m_listed[i].board == b && now - m_listedAt[i] < kListenersKept) {
                    listed.push_back(m_listed[i]);
                    // The original scan time is carried over, so a result ages out after 5000 ms
                    // however often refresh is called. m_listed and m_listedAt must stay parallel,
                    // index by index.
                    at.push_back(m_listedAt[i]);
                    kept = true;
                }
            }
            if (kept)
                continue;
        }
        Listed l;
        l.board = ViUInt16(b);
        // Counted from the start of the refresh, so the boards share one time budget.
        const auto deadline = now + std::chrono::milliseconds(kBusScanMs);
        // 31 is no device address: 0x20 + 31 is 0x3F, the unlisten command.
        for (int pad = 1; pad <= 30 && std::chrono::steady_clock::now() < deadline; ++pad) {
            short here = 0;
            if (pad != own && !(api->ibln(b, pad, 0, &here) & ERR) && here)
                l.found.push_back({pad, -1});
        }
        listed.push_back(std::move(l));
        at.push_back(std::chrono::steady_clock::now());
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_listed = std::move(listed);
    m_listedAt = std::move(at);
}

std::vector<LinuxGpib::Listed> LinuxGpib::listed() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_listed;
}

// A board without listeners counts too, since refresh lists it once it has answered.
bool LinuxGpib::hasBoard(ViUInt16 board) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const Listed &l : m_listed) {
        if (l.board == board)
            return true;
    }
    return false;
}

ViStatus LinuxGpib::open(const ResourceName &name, const AttrMap &initial,
                         std::unique_ptr<Instrument> &out) {
    std::shared_ptr<const LinuxGpibApi> a = api();
    if (!a || !hasBoard(name.board))
        return VI_ERROR_RSRC_NFOUND;
    if (name.rsrcClass != "INSTR")
        return VI_ERROR_NSUP_OPER;
    auto at = [&](ViAttr attr, ViAttrState fallback) {
        auto it = initial.find(attr);
        return it == initial.end() ? fallback : it->second;
    };
    // The driver expects the secondary offset by 0x60, which keeps secondary 0 (0x60) distinct
    // from none (0).
    const int sad = name.secondary >= 0 ? 0x60 + name.secondary : 0;
    const int tmo = timeoutCode(ViUInt32(at(VI_ATTR_TMO_VALUE, 2000)));
    // The last two arguments start the device with EOI on writes and no end-of-string byte;
    // prepare and write adjust both later.
    const int ud = a->ibdev(name.board, name.primary, sad, tmo, 1, 0);
    if (ud < 0)
        return a->error(ERR);
    // From here the instrument owns `ud` and releases it in its destructor.
    out = std::make_unique<LinuxGpibInstrument>(a, ud, name.board, name);
    return VI_SUCCESS;
}

}  // namespace pvisa::gpib
