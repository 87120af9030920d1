// A stand-in for the Linux GPIB library (libgpib.so.0): the same exported
// names, one board (0, the controller at address 0) with instruments at
// addresses 5 and 22 that answer *IDN?, and one at 9 that never talks.
// Every call is logged for the tests (fake_gpib_log), which load this same
// file and so see the runtime's calls.
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

// Simulates a GPIB bus in memory behind the calls of the Linux GPIB API. ibdev hands out a
// descriptor holding an address and its settings; later calls look it up and act on the instrument
// at that address, so that ibwrta turns a message into a reply and ibrda hands it out. Entry
// points that touch the shared maps hold one mutex, and many append a line to a common log, which
// tells the order of the calls. Error codes and counts are kept per thread.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Status bits are or-ed together in the return value, so one word can say both "complete" and
// "failed" or "end reached".
constexpr int ERR = 0x8000, TIMO = 0x4000, END = 0x2000, RQS = 0x800, CMPL = 0x100;
// Codes for t_iberr. They mean something only when ERR is set, since EDVR is 0.
constexpr int EDVR = 0, ENOL = 2, EARG = 4, EABO = 6, ENEB = 7;
// In an eos setting this bit makes reads stop at the character in the low byte: 0x400 | '\n' is
// 0x40A, a stop after each line feed.
constexpr int REOS = 0x400;

struct Instrument {
    std::string idn;
    // Reply bytes not read yet. ibrda removes what it hands out, so a short read leaves the rest
    // for the next one.
    std::string output;
    int stb = 0;
    int triggers = 0;
    int clears = 0;
    std::string state = "LOCAL";
};

// What one ibdev descriptor holds. Two descriptors with the same pad have their own settings but
// share one Instrument.
struct Device {
    int pad = 0;
    int sad = 0;
    int tmo = 0;
    int eot = 1;
    int eos = 0;
    // What ibwait reports: the outcome of the last read, write or stop; 0 while a read is waiting.
    int sta = CMPL;
    // A read waiting for the instrument.
    bool pending = false;
    char *buf = nullptr;
    long cnt = 0;
};

// Not recursive. log() does not take it, so whoever calls log() must hold it already.
std::mutex g_mutex;
std::map<int, Instrument> g_instruments = {
    {5, {"Ostvale Instruments,GPIB-DMM,5,1.0", {}, 0, 0, 0, "LOCAL"}},
    {9, {"", {}, 0, 0, 0, "LOCAL"}},
    {22, {"Ostvale Instruments,GPIB-PSU,22,2.1", {}, 0, 0, 0, "LOCAL"}},
};
std::map<int, Device> g_devices;
// Counts up from 32 and is not reused: 0 stays the board, and a closed descriptor is not found
// again.
int g_nextUd = 32;
int g_ren = 0;
std::string g_log;
thread_local int t_iberr = 0;
thread_local long t_ibcntl = 0;

void log(const std::string &line) {
    g_log += line + "\n";
}

// ERR is set whatever sta holds, so a caller can return the result directly.
int fail(int err, int sta = ERR) {
    t_iberr = err;
    return sta | ERR;
}

}  // namespace

// The library's global status variables.
extern "C" {
__attribute__((visibility("default"))) volatile int ibsta;
__attribute__((visibility("default"))) volatile int iberr;
__attribute__((visibility("default"))) volatile int ibcnt;
__attribute__((visibility("default"))) volatile long ibcntl;
}

FAKE_EXPORT int ThreadIberr() {
    return t_iberr;
}
FAKE_EXPORT long ThreadIbcntl() {
    return t_ibcntl;
}
FAKE_EXPORT int ThreadIbsta() {
    return ibsta;
}

FAKE_EXPORT int ibask(int ud, int option, int *value) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (ud != 0)
        return fail(ENEB);
    if (option == 1)
        *value = 0;
    return CMPL;
}

// Asks with count(), because operator[] would add an instrument for each address probed.
FAKE_EXPORT int ibln(int ud, int pad, int sad, short *found) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (ud != 0)
        return fail(ENEB);
    *found = sad == 0 && g_instruments.count(pad) ? 1 : 0;
    return CMPL;
}

// Accepts an address without an instrument too; that shows only in ibwrta and ibrda, as ENOL.
FAKE_EXPORT int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    std::lock_guard<std::mutex> g(g_mutex);
    log("ibdev " + std::to_string(board) + " " + std::to_string(pad) + " " + std::to_string(sad) +
        " " + std::to_string(tmo) + " " + std::to_string(eot) + " " + std::to_string(eos));
    if (board != 0) {
        fail(ENEB);
        return -1;
    }
    const int ud = g_nextUd++;
    g_devices[ud] = Device{pad, sad, tmo, eot, eos};
    return ud;
}

FAKE_EXPORT int ibfind(const char *name) {
    return std::strcmp(name, "gpib0") == 0 ? 0 : -1;
}

FAKE_EXPORT int ibonl(int ud, int online) {
    std::lock_guard<std::mutex> g(g_mutex);
    log("ibonl " + std::to_string(online));
    if (!online)
        g_devices.erase(ud);
    return CMPL;
}

// Must come first in a function with a parameter named ud. It takes the lock until the function
// ends and declares d; for an unknown descriptor it returns EDVR from the function itself.
#define DEVICE                              \
    std::lock_guard<std::mutex> g(g_mutex); \
    auto it = g_devices.find(ud);           \
    if (it == g_devices.end())              \
        return fail(EDVR);                  \
    Device &d = it->second;

FAKE_EXPORT int ibtmo(int ud, int tmo) {
    DEVICE
    log("ibtmo " + std::to_string(tmo));
    d.tmo = tmo;
    return CMPL;
}
FAKE_EXPORT int ibeos(int ud, int eos) {
    DEVICE
    log("ibeos " + std::to_string(eos));
    d.eos = eos;
    return CMPL;
}
FAKE_EXPORT int ibeot(int ud, int eot) {
    DEVICE
    log("ibeot " + std::to_string(eot));
    d.eot = eot;
    return CMPL;
}

FAKE_EXPORT int ibwrta(int ud, const void *buf, long cnt) {
    DEVICE
    auto inst = g_instruments.find(d.pad);
    if (inst == g_instruments.end())
        return fail(ENOL);
    std::string message(static_cast<const char *>(buf), size_t(cnt));
    // A line feed is logged as a backslash and an n, since the log is read line by line.
    std::string shown;
    for (char c : message)
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    log("ibwrt " + std::to_string(d.pad) + " " + shown + (d.eot ? "<EOI>" : ""));
    if (inst->second.state != "LOCKOUT")
        inst->second.state = "REMOTE";
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    // Matches the message of a single call: "*ID" and "N?\n" in two writes produce no reply. An
    // empty idn leaves output empty.
    if (message == "*IDN?" && !inst->second.idn.empty())
        inst->second.output = inst->second.idn + "\n";
    else if (message == "LINES?")
        inst->second.output = "first\nsecond\n";
    t_ibcntl = cnt;
    return d.sta = CMPL;
}

FAKE_EXPORT int ibrda(int ud, void *buf, long cnt) {
    DEVICE
    auto inst = g_instruments.find(d.pad);
    if (inst == g_instruments.end())
        return fail(ENOL);
    std::string &out = inst->second.output;
    if (out.empty()) {
        // The instrument has nothing to say: the read waits.
        d.pending = true;
        d.buf = static_cast<char *>(buf);
        d.cnt = cnt;
        log("ibrd " + std::to_string(d.pad) + " waits");
        t_ibcntl = 0;
        // Neither complete nor failed. The read stays in this state until ibstop ends it.
        return d.sta = 0;
    }
    size_t n = std::min(out.size(), size_t(cnt));
    // For "first\nsecond\n" with eos 0x40A, at is 5 and n becomes 6, so "second\n" stays.
    if (d.eos & REOS) {
        const size_t at = out.find(char(d.eos & 0xFF));
        if (at != std::string::npos && at < n)
            n = at + 1;
    }
    // Worked out before the erase changes out.size().
    const bool end = n == out.size() || ((d.eos & REOS) && out[n - 1] == char(d.eos & 0xFF));
    std::memcpy(buf, out.data(), n);
    out.erase(0, n);
    t_ibcntl = long(n);
    return d.sta = CMPL | (end ? END : 0);
}

// Returns the stored status at once instead of blocking, so a caller has to ask repeatedly.
FAKE_EXPORT int ibwait(int ud, int mask) {
    DEVICE(void) mask;
    t_ibcntl = 0;
    return d.sta;
}

FAKE_EXPORT int ibstop(int ud) {
    DEVICE
    log("ibstop");
    if (d.pending) {
        d.pending = false;
        d.sta = ERR | CMPL;
        t_iberr = EABO;
    }
    t_ibcntl = 0;
    return d.sta;
}

FAKE_EXPORT int ibrsp(int ud, char *spr) {
    DEVICE
    Instrument &inst = g_instruments[d.pad];
    *spr = char(inst.stb | (inst.output.empty() ? 0 : 0x10));
    // Done after the byte was handed out: a poll of 0x51 gives 0x51, the next one 0x11.
    inst.stb &= ~0x40;
    log("ibrsp " + std::to_string(d.pad));
    return CMPL | RQS;
}
FAKE_EXPORT int ibtrg(int ud) {
    DEVICE
    ++g_instruments[d.pad].triggers;
    log("ibtrg " + std::to_string(d.pad));
    return CMPL;
}
FAKE_EXPORT int ibclr(int ud) {
    DEVICE
    ++g_instruments[d.pad].clears;
    g_instruments[d.pad].output.clear();
    log("ibclr " + std::to_string(d.pad));
    return CMPL;
}
FAKE_EXPORT int ibloc(int ud) {
    DEVICE
    g_instruments[d.pad].state = "LOCAL";
    log("ibloc " + std::to_string(d.pad));
    return CMPL;
}

FAKE_EXPORT int ibconfig(int ud, int option, int value) {
    std::lock_guard<std::mutex> g(g_mutex);
    log("ibconfig " + std::to_string(ud) + " " + std::to_string(option) + " " +
        std::to_string(value));
    if (ud != 0)
        return fail(EARG);
    if (option == 0xb)
        g_ren = value;
    return CMPL;
}

FAKE_EXPORT int ibcmd(int ud, const void *cmd, long cnt) {
    std::lock_guard<std::mutex> g(g_mutex);
    std::ostringstream line;
    line << "ibcmd " << ud;
    const auto *bytes = static_cast<const unsigned char *>(cmd);
    for (long i = 0; i < cnt; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line << hex;
        // 0x11 is the universal local lockout command, so it reaches every instrument, addressed
        // or not.
        if (bytes[i] == 0x11) {
            for (auto &[pad, inst] : g_instruments)
                inst.state = "LOCKOUT";
        }
    }
    log(line.str());
    if (ud != 0)
        return fail(EARG);
    t_ibcntl = cnt;
    return CMPL;
}

// For the tests: the calls so far (one per line), and emptying that log.
FAKE_EXPORT const char *fake_gpib_log() {
    // Static, so that the text outlives the lock. The next call overwrites it; copy it first.
    static std::string copy;
    std::lock_guard<std::mutex> g(g_mutex);
    copy = g_log;
    return copy.c_str();
}
FAKE_EXPORT void fake_gpib_clear_log() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_log.clear();
}
FAKE_EXPORT int fake_gpib_ren() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_ren;
}
FAKE_EXPORT const char *fake_gpib_state(int pad) {
    static std::string copy;
    std::lock_guard<std::mutex> g(g_mutex);
    copy = g_instruments[pad].state;
    return copy.c_str();
}
FAKE_EXPORT void fake_gpib_set_stb(int pad, int stb) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_instruments[pad].stb = stb;
}
