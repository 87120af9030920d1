// The USB-TMC backend through the VISA functions, the runtime core linked
// statically with the backend over a simulated bus: each simulated device
// speaks the protocol byte by byte, so framing, bTags, aborts, clear, the
// status byte, trigger, REN and what real instruments do wrong are seen on
// the wire.
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "backend.h"
#include "libusb_transport.h"
#include "sim_usb_device.h"
#include "thread_state.h"
#include "tmc_protocol.h"
#include "usbtmc_backend.h"

using namespace pvisa;
using namespace pvisa::usbtmc;

// While armed, the largest single allocation of the process is kept, and one
// beyond kRefusedAllocation fails as on a machine without the memory: what a
// device claims must never decide what the host allocates.
namespace {
// 256 MiB. The comparison is strict, so a request of exactly this size still succeeds.
constexpr size_t kRefusedAllocation = size_t(256) << 20;
// Switched on only around the one read in replyLargerThanAsked. The operators below serve the
// whole process, Qt included, and do nothing but forward to malloc while this is off.
std::atomic<bool> g_allocationsWatched{false};
std::atomic<size_t> g_largestAllocation{0};
}  // namespace

// Replaces the global operator for the whole test program, and so for the backend linked into it.
// The other forms of new end up here, so there is one place that counts and refuses.
void *operator new(std::size_t n) {
    if (g_allocationsWatched) {
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop stops
        // once another thread has stored something larger: for n = 300 and seen = 100, a 500
        // stored meanwhile ends it.
        size_t seen = g_largestAllocation;
        while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n)) {
        }
        // Comes after the recording, so a refused request still shows in the maximum.
        if (n > kRefusedAllocation)
            throw std::bad_alloc();
    }
    // malloc(0) may return null, while operator new has to return a valid pointer even for size 0.
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
    return ::operator new(n);
}
// The catch is required: the function is noexcept, and an exception leaving it would end the
// program.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return ::operator new(n, std::nothrow);
}
// The memory comes from malloc, so each form of delete has to end in free; leaving one form to the
// library would mix two allocators.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
// The compiler may call the sized form when it knows the size; free does not need it.
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
// Called when a constructor throws after a nothrow new.
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

// The link between tests and backend: makeBackends hands this bus to the backend, and the tests
// change the devices on it. The object stays the same for the whole run; only its contents are
// replaced.
std::shared_ptr<SimBus> g_bus = std::make_shared<SimBus>();

// An instrument behind the interface: a few SCPI-like queries, 488.2 rules
// (a new message drops an unread reply) and hooks the tests wait on.
class ScriptedApp : public TmcApplication {
public:
    // Collects the pieces of a message and acts on it when one arrives with end set. "*ID" without
    // end followed by "N?\n" with it is carried out once, as *IDN?. Each call leaves an entry in
    // m_ends, each complete message one in m_messages.
    void received(const uint8_t *data, size_t n, bool end) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_input.append(reinterpret_cast<const char *>(data), n);
        m_ends.push_back(end);
        if (!end)
            return;
        std::string cmd = m_input;
        m_input.clear();
        // Commands compare and are recorded without trailing newlines, so "X" and "X\n" are the
        // same message.
        while (!cmd.empty() && cmd.back() == '\n')
            cmd.pop_back();
        m_messages.push_back(cmd);
        // A command without a branch below leaves the reply empty, and reply() then waits until
        // its deadline or a stop; the tests use MUTE? for that.
        m_output.clear();
        m_readyAt = Clock::now();
        if (cmd == "*IDN?") {
            m_output = "Ostvale Instruments,OS-1104,SN1,1.0\n";
        } else if (cmd.rfind("DATA? ", 0) == 0) {
            // The number follows the six characters of the prefix. Byte i of the reply is i &
            // 0xFF, which the readers check.
            const size_t count = std::stoul(cmd.substr(6));
            m_output.resize(count);
            for (size_t i = 0; i < count; ++i)
                m_output[i] = static_cast<char>(i & 0xFF);
            // An empty m_output normally means that there is nothing to say yet; for DATA? 0 this
            // flag makes the empty reply count as one.
            m_emptyReply = count == 0;
        } else if (cmd == "LINES?") {
            m_output = "ONE\nTWO\n";
        } else if (cmd.rfind("SLOW? ", 0) == 0) {
            m_output = "SLOW\n";
            // The text is there at once but held back: SLOW? 30 becomes ready 30 ms after the
            // command.
            m_readyAt += std::chrono::milliseconds(std::stoul(cmd.substr(6)));
        }
        m_changed.notify_all();
    }
    // Blocks until a reply is ready, the deadline passes or stopped() turns true, and returns
    // false without touching out in the last two cases. At most max bytes are taken, up to and
    // including term if it occurs; the remainder waits for the next call, and end is set with the
    // last piece.
    bool reply(size_t max, int term, Clock::time_point deadline,
               const std::function<bool()> &stopped, std::string &out, bool &end) override {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Counts calls and not present waiters, and never goes down. Announced at once, so
        // waitUntilAsked can see that the device has begun to wait.
        ++m_waiting;
        m_changed.notify_all();
        // Evaluated with m_mutex held. stopped() comes first, so a cancelled wait ends whether or
        // not there is output.
        auto ready = [&] {
            return stopped() || ((!m_output.empty() || m_emptyReply) && Clock::now() >= m_readyAt);
        };
        while (!ready()) {
            // Without output only a new message or a stop can help, so the deadline is the limit.
            // With output held back, the thread wakes at whichever comes first, the ready time or
            // the deadline.
            const Clock::time_point until =
                m_output.empty() ? deadline : std::min(deadline, m_readyAt);
            // The largest time point stands for no deadline and is served by a plain wait.
            // Otherwise a time-out leaves the loop only if the deadline itself has passed; waking
            // at the ready time just tests the condition again.
            if (until == Clock::time_point::max())
                m_changed.wait(guard);
            else if (m_changed.wait_until(guard, until) == std::cv_status::timeout &&
                     Clock::now() >= deadline)
                break;
        }
        // The loop may have been left by the deadline, so readiness is tested once more: a reply
        // that became ready at that moment is still delivered. A stop wins over a finished reply.
        if (!ready() || stopped())
            return false;
        size_t n = std::min(max, m_output.size());
        // A negative term means no termination character. For "ONE\nTWO\n" with newline, at is 3
        // and n becomes 4: "ONE\n" goes out, end is false, and "TWO\n" stays.
        if (term >= 0) {
            const size_t at = m_output.find(static_cast<char>(term));
            if (at != std::string::npos)
                n = std::min(n, at + 1);
        }
        out = m_output.substr(0, n);
        m_output.erase(0, n);
        end = m_output.empty();
        // Cleared on delivery, so one DATA? 0 gives one empty reply and not an endless series.
        m_emptyReply = false;
        return true;
    }
    // The lock matters though nothing is changed under it: a thread in reply() that has just found
    // stopped() false still holds the mutex until it sleeps, so the notification cannot fall
    // between its test and its wait.
    void wake() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_changed.notify_all();
    }
    // Works without the mutex; the counter and the value are atomic, so tests can poll and change
    // them while a reply is awaited.
    uint8_t statusByte() override {
        ++m_stbAsked;
        return m_stb;
    }
    void trigger() override { ++m_triggers; }
    // Drops a half-received command as well as an unread reply, so the next message starts afresh.
    void clear() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_output.clear();
        m_input.clear();
        ++m_clears;
    }

    // Waits until the device asked for a reply `count` times in all.
    void waitUntilAsked(int count) {
        // The count runs over the life of the object: waiting for 1 means the first read only on a
        // new ScriptedApp.
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_waiting >= count; });
    }
    int asked() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_waiting;
    }
    // Returns a copy made under the lock, since the device may add messages while a test looks at
    // the list.
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }
    std::vector<bool> ends() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ends;
    }
    std::atomic<uint8_t> m_stb{0x10};
    std::atomic<int> m_stbAsked{0};
    std::atomic<int> m_triggers{0};
    std::atomic<int> m_clears{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_input, m_output;
    bool m_emptyReply = false;
    Clock::time_point m_readyAt;
    std::vector<std::string> m_messages;
    std::vector<bool> m_ends;
    int m_waiting = 0;
};

// The parts of one simulated instrument: the application, which scripts answers and counts calls,
// and the device, which speaks the protocol and keeps the wire log. Shared pointers, because the
// bus holds the device too.
struct Rig {
    std::shared_ptr<ScriptedApp> app = std::make_shared<ScriptedApp>();
    std::shared_ptr<SimUsbDevice> device;
};

// A device on the bus alone, keeping its log for the test.
Rig plug(SimUsbConfig config = {}) {
    // Set whatever the caller passed: the tests read log(), and without this its lists stay empty.
    config.record = true;
    Rig r;
    r.device = std::make_shared<SimUsbDevice>(std::move(config), r.app);
    // Replaces all that was on the bus, so this device is the only one. A resource manager opened
    // before may not know it; rescan() or open() is needed next.
    g_bus->replaceAll({r.device});
    return r;
}

// The name of a device with the default SimUsbConfig. Interface 0 is left out of a name; other
// interfaces add a field before INSTR.
const char *kName = "USB0::0x1111::0x2222::SN1::INSTR";

}  // namespace

namespace pvisa {
// The runtime core takes its backends from this function. Defining it here gives the core the
// USB-TMC backend alone, on the simulated bus.
std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(usbtmc::makeUsbTmcBackend({g_bus}));
    return backends;
}
}  // namespace pvisa

class TestVisaUsbTmc : public QObject {
    Q_OBJECT

    ViSession m_rm = VI_NULL;

    // A fresh resource manager sees the bus as it is now.
    void rescan() {
        // Closing a resource manager closes the sessions opened through it, so a session from
        // before a rescan must not be used afterwards.
        if (m_rm)
            viClose(m_rm);
        QCOMPARE(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    // Rescans first, which ends sessions opened earlier. A test that needs two sessions at once,
    // or the status of the open itself, calls viOpen directly. A failure is printed as a warning,
    // and the test notices it at its next check.
    ViSession open(const char *name = kName, ViUInt32 tmo = 10000) {
        rescan();
        ViSession vi = VI_NULL;
        const ViStatus st = viOpen(m_rm, name, VI_NULL, VI_NULL, &vi);
        if (st != VI_SUCCESS)
            qWarning("viOpen %s: %ld", name, long(st));
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, tmo);
        return vi;
    }
    // Transfers text.size() bytes, so an empty string is a write of length 0. n starts at 0, so a
    // failed call reports nothing written unless it stored a count.
    static ViStatus send(ViSession vi, const std::string &text, ViUInt32 *count = nullptr) {
        ViUInt32 n = 0;
        ViStatus st = viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                              static_cast<ViUInt32>(text.size()), &n);
        if (count)
            *count = n;
        return st;
    }
    // Returns the bytes delivered with the status beside them; got starts at 0, so an error
    // without data gives an empty string.
    static std::string receive(ViSession vi, ViStatus &st, size_t max = 4096) {
        std::string buf(max, '\0');
        ViUInt32 got = 0;
        st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), static_cast<ViUInt32>(max), &got);
        buf.resize(got);
        return buf;
    }
    // Failures come back as text in place of the reply, so one comparison with the expected answer
    // reports them. Codes above VI_SUCCESS, such as VI_SUCCESS_TERM_CHAR, are completions and not
    // errors.
    static std::string query(ViSession vi, const std::string &text) {
        if (send(vi, text) != VI_SUCCESS)
            return "write failed";
        ViStatus st = VI_SUCCESS;
        std::string r = receive(vi, st);
        return st < VI_SUCCESS ? "read failed " + std::to_string(st) : r;
    }
    // An error, including the one for no match, gives an empty list. The names are sorted, so the
    // tests do not depend on the order of enumeration.
    static std::vector<std::string> listed(ViSession rm) {
        std::vector<std::string> names;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[VI_FIND_BUFLEN];
        if (viFindRsrc(rm, "USB?*", &list, &count, name) < VI_SUCCESS)
            return names;
        names.push_back(name);
        while (viFindNext(list, name) == VI_SUCCESS)
            names.push_back(name);
        viClose(list);
        std::sort(names.begin(), names.end());
        return names;
    }
    // The first byte of a Bulk-OUT header is the message type. Empty transfers are tested for
    // first, as they have no such byte.
    static std::vector<std::vector<uint8_t>> messagesOfType(const SimUsbLog &log, uint8_t id) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &t : log.bulkOut) {
            if (!t.empty() && t[0] == id)
                out.push_back(t);
        }
        return out;
    }
    // Reads the reply to a query the device never answers in another thread;
    // once the device waits for that reply, `interrupt` runs here. Returns
    // how the read ended.
    template <class F>
    static ViStatus interruptedRead(ViSession vi, Rig &rig, F interrupt) {
        // ScriptedApp has no reply to MUTE?, so the read stays blocked until interrupt ends it. A
        // failed write returns a status that none of the callers expects.
        if (send(vi, "MUTE?\n") != VI_SUCCESS)
            return VI_ERROR_SYSTEM_ERROR;
        std::atomic<ViStatus> status{VI_SUCCESS};
        std::thread reader([&] {
            ViStatus st = VI_SUCCESS;
            receive(vi, st);
            status = st;
        });
        // Returns once the device has begun to wait for the reply, so interrupt meets a transfer
        // that is really under way. It relies on a new Rig, since the count of requests is
        // cumulative.
        rig.app->waitUntilAsked(1);
        interrupt();
        // After the join the reader's last store is visible, and no thread touches the locals
        // captured by reference any more.
        reader.join();
        return status;
    }
    static int countRequests(const SimUsbLog &log, uint8_t request) {
        return int(std::count(log.requests.begin(), log.requests.end(), request));
    }

private slots:
    // Runs after each test and each data row, also when a check has returned early. Closing the
    // manager ends sessions left open; the handle is reset so that rescan() does not close it a
    // second time.
    void cleanup() {
        if (m_rm)
            viClose(m_rm);
        m_rm = VI_NULL;
        g_bus->replaceAll({});
    }

    void namesFromDescriptors_data() {
        QTest::addColumn<QByteArray>("serial");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("interfaceNumber");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serialNumber");  // VI_ATTR_USB_SERIAL_NUM
        const QString ids = "USB0::0x1111::0x2222::";
        // Interface 0 does not appear in the name.
        QTest::newRow("plain") << QByteArray("SN1") << true << 0 << ids + "SN1::INSTR"
                               << QString("SN1");
        QTest::newRow("TMC interface 2")
            << QByteArray("SN1") << true << 2 << ids + "SN1::2::INSTR" << QString("SN1");
        // The serial is cut at its padding. The length is given because a plain C string would
        // already end at the first NUL, and the row would test nothing.
        QTest::newRow("NUL padding")
            << QByteArray("AB12\0\0\0\0", 8) << true << 0 << ids + "AB12::INSTR" << QString("AB12");
        // Blanks at the ends are dropped; a colon, which separates the fields of a resource name,
        // and inner blanks become underscores.
        QTest::newRow("blanks and colons")
            << QByteArray(" A:B C ") << true << 0 << ids + "A_B_C::INSTR" << QString("A_B_C");
        // Nothing is left of this serial, so the name is built from the place on the bus, 3-1.4,
        // which the test sets in its configuration.
        QTest::newRow("only NULs") << QByteArray("\0\0\0\0", 4) << true << 0
                                   << ids + "NOSERIAL-3-1.4::INSTR" << QString("NOSERIAL-3-1.4");
        QTest::newRow("unreadable") << QByteArray() << false << 0 << ids + "NOSERIAL-3-1.4::INSTR"
                                    << QString("NOSERIAL-3-1.4");
        // A name is at most 255 characters: a longer serial field keeps its
        // start and the FNV-1a hash of the whole; the attribute gives the
        // serial number as far as 255 characters hold it.
        QTest::newRow("name of 255 characters")
            << QByteArray(226, 'B') << true << 0 << ids + QString(226, 'B') + "::INSTR"
            << QString(226, 'B');
        // The fixed parts take 22 characters in front and 7 behind, so 255 - 29 = 226 are free.
        // The tilde and eight hash digits use 9 of them and leave 217 of the serial. The attribute
        // has no such parts and keeps 255.
        QTest::newRow("300 characters")
            << QByteArray(300, 'A') << true << 0 << ids + QString(217, 'A') + "~F41F9E41::INSTR"
            << QString(255, 'A');
        // The extra ::2 costs three more characters, which leaves 214. The hash is that of the row
        // above, as it covers the serial and not the interface.
        QTest::newRow("300 characters, interface 2")
            << QByteArray(300, 'A') << true << 2 << ids + QString(214, 'A') + "~F41F9E41::2::INSTR"
            << QString(255, 'A');
        // 120 characters of two bytes each and "-42" make 243 bytes, more than the 226 that fit.
        // Each non-ASCII byte becomes its own underscore; the attribute has room for all 243.
        QTest::newRow("non-ASCII, 243 bytes")
            << QByteArray("\xCE\xA9").repeated(120) + "-42" << true << 0
            << ids + QString(217, '_') + "~D7354A12::INSTR" << QString(240, '_') + "-42";
    }
    void namesFromDescriptors() {
        QFETCH(QByteArray, serial);
        QFETCH(bool, readable);
        QFETCH(int, interfaceNumber);
        QFETCH(QString, name);
        QFETCH(QString, serialNumber);
        SimUsbConfig c;
        c.location = "3-1.4";
        // An absent value stands for a serial that cannot be read, as opposed to one that is read
        // and turns out empty.
        c.serial = readable ? std::optional<std::string>(serial.toStdString()) : std::nullopt;
        c.interfaceNumber = static_cast<uint8_t>(interfaceNumber);
        Rig rig = plug(c);
        for (int round = 0; round < 2; ++round) {  // the same name every time
            rescan();
            QCOMPARE(listed(m_rm), std::vector<std::string>{name.toStdString()});
        }
        // Opens by the name just listed, which shows that a shortened or substituted name leads
        // back to its device.
        ViSession vi = open(name.toLatin1().constData());
        QVERIFY(vi != VI_NULL);
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        char text[VI_FIND_BUFLEN] = {};
        QCOMPARE(viGetAttribute(vi, VI_ATTR_MANF_NAME, text), VI_SUCCESS);
        QCOMPARE(QString(text), QString("Ostvale Instruments"));
        QCOMPARE(viGetAttribute(vi, VI_ATTR_MODEL_NAME, text), VI_SUCCESS);
        QCOMPARE(QString(text), QString("OS-1104"));
        QCOMPARE(viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text), VI_SUCCESS);
        QCOMPARE(QString(text), QString("Ostvale Instruments OS-1104 (simulated USB 3-1.4, "
                                        "interface %1)")
                                    .arg(interfaceNumber));
        // Starts at a value that is no interface number, so a match must come from the call.
        ViInt16 intf = -1;
        QCOMPARE(viGetAttribute(vi, VI_ATTR_USB_INTFC_NUM, &intf), VI_SUCCESS);
        QCOMPARE(int(intf), interfaceNumber);
        QCOMPARE(viGetAttribute(vi, VI_ATTR_USB_SERIAL_NUM, text), VI_SUCCESS);
        QCOMPARE(QString(text), serialNumber);
        viClose(vi);
    }

    // Long serial numbers that differ only past the cut stay two names, each
    // reaching its own device.
    void longSerialsKeptApart() {
        auto app = std::make_shared<ScriptedApp>();
        std::vector<std::shared_ptr<SimUsbDevice>> devices;
        // The serials have 301 characters and differ in the last one only, far behind the cut. The
        // locations differ too, so the devices can be told apart after opening.
        for (char last : {'1', '2'}) {
            SimUsbConfig c;
            c.serial = std::string(300, 'A') + last;
            c.location = std::string("1-") + last;
            devices.push_back(std::make_shared<SimUsbDevice>(c, app));
        }
        g_bus->replaceAll(devices);
        rescan();
        const std::vector<std::string> names = listed(m_rm);
        QCOMPARE(names.size(), size_t(2));
        for (const std::string &name : names) {
            // Both names use the full length; the serial characters they keep are the same, and
            // the hash makes the difference.
            QCOMPARE(name.size(), size_t(255));
            ViSession vi = VI_NULL;
            QCOMPARE(viOpen(m_rm, name.c_str(), VI_NULL, VI_NULL, &vi), VI_SUCCESS);
            char serial[VI_FIND_BUFLEN] = {};
            QCOMPARE(viGetAttribute(vi, VI_ATTR_USB_SERIAL_NUM, serial), VI_SUCCESS);
            // The description contains the location, 1-1 or 1-2, and so tells which device the
            // name has reached.
            char where[VI_FIND_BUFLEN] = {};
            QCOMPARE(viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, where), VI_SUCCESS);
            // Each name its own device.
            QVERIFY(QByteArray(where).contains(name == names[0] ? "1-1" : "1-2"));
            viClose(vi);
        }
    }

    // A device whose descriptors cannot be read is left out; the others stay.
    void oneBadDeviceNeverHidesTheOthers() {
        auto app = std::make_shared<ScriptedApp>();
        SimUsbConfig bad;
        bad.serial = "BAD";
        bad.location = "1-1";
        bad.unreadable = true;
        SimUsbConfig good;
        good.serial = "GOOD";
        good.location = "1-2";
        SimUsbConfig locked;
        locked.serial = "LOCKED";
        locked.location = "1-3";
        locked.noAccess = true;
        g_bus->replaceAll({std::make_shared<SimUsbDevice>(bad, app),
                           std::make_shared<SimUsbDevice>(good, app),
                           std::make_shared<SimUsbDevice>(locked, app)});
        rescan();
        // BAD is missing because its descriptors fail. LOCKED is present: reading descriptors and
        // opening the device need different rights.
        QCOMPARE(listed(m_rm), (std::vector<std::string>{"USB0::0x1111::0x2222::GOOD::INSTR",
                                                         "USB0::0x1111::0x2222::LOCKED::INSTR"}));
        // Listed, but the user may not open it.
        ViSession vi = VI_NULL;
        QCOMPARE(viOpen(m_rm, "USB0::0x1111::0x2222::LOCKED::INSTR", VI_NULL, VI_NULL, &vi),
                 VI_ERROR_NPERMISSION);
    }

    void noDevicesListsNothing() {
        rescan();
        ViFindList list = VI_NULL;
        // Starts at 99, so the 0 expected below must have been written by the failing call.
        ViUInt32 count = 99;
        char name[VI_FIND_BUFLEN];
        QCOMPARE(viFindRsrc(m_rm, "?*INSTR", &list, &count, name), VI_ERROR_RSRC_NFOUND);
        QCOMPARE(count, ViUInt32(0));
    }

    // The machine's own bus: whatever is plugged in, enumeration reports no
    // error, and where there is no USB at all it finds nothing.
    void machineBusEnumerates() {
        std::shared_ptr<UsbTransport> usb = makeLibusbTransport();
        // A missing or empty sysfs directory means that the system has no USB; without any
        // transport the test passes only then.
        const bool noUsb = !QFileInfo::exists("/sys/bus/usb/devices") ||
                           QDir("/sys/bus/usb/devices")
                               .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                               .isEmpty();
        if (!usb) {
            QVERIFY(noUsb);
            return;
        }
        std::vector<DeviceInfo> found = usb->enumerate();
        if (noUsb)
            QVERIFY(found.empty());
        // Enumeration must leave out devices without a matching interface, so each one reported
        // has at least one.
        for (const DeviceInfo &d : found)
            QVERIFY(!d.interfaces.empty());
    }

    // Only the USB-TMC interface's kernel driver is taken, and given back at
    // close; a configured device keeps its configuration.
    void openTakesOnlyItsInterface() {
        SimUsbConfig c;
        // A composite device: USB-TMC is interface 1, and interface 0 belongs to something else
        // that must keep its driver.
        c.interfaceNumber = 1;
        c.otherInterface = 0;
        Rig rig = plug(c);
        // The state before the open; without this check a driver that was never bound would pass
        // for a detached one.
        QVERIFY(rig.device->kernelDriverBound(1));
        ViSession vi = open("USB0::0x1111::0x2222::SN1::1::INSTR");
        QVERIFY(vi != VI_NULL);
        QVERIFY(!rig.device->kernelDriverBound(1));
        QVERIFY(rig.device->kernelDriverBound(0));
        QVERIFY(rig.device->claimed(1));
        QVERIFY(!rig.device->claimed(0));
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        QCOMPARE(viClose(vi), VI_SUCCESS);
        QVERIFY(!rig.device->claimed(1));
        QVERIFY(rig.device->kernelDriverBound(1));
        // One detach, one attach and no configuration event: setting the configuration anew would
        // have disturbed the other interface.
        QCOMPARE(rig.device->log().driverEvents,
                 (std::vector<std::string>{"detach 1", "attach 1"}));
    }

    // The open time-out bounds every wait of an open: a device that leaves
    // GET_CAPABILITIES unanswered holds up a scan's probe no longer (not
    // the I/O time-out), and the capabilities are asked again, within the
    // session's time-out, when one is first needed.
    void openTimeoutBoundsTheOpen_data() {
        QTest::addColumn<uint>("openTimeout");
        QTest::newRow("a scan's probe") << 0u;
        QTest::newRow("300 ms") << 300u;
    }
    void openTimeoutBoundsTheOpen() {
        QFETCH(uint, openTimeout);
        SimUsbConfig c;
        // The device leaves its first control request unanswered, which is the GET_CAPABILITIES
        // sent during the open.
        c.controlSilentFirst = 1;
        Rig rig = plug(c);
        rescan();
        ViSession vi = VI_NULL;
        // The open succeeds although the capabilities remain unknown; they can be fetched later.
        QCOMPARE(viOpen(m_rm, kName, VI_LOAD_CONFIG, openTimeout, &vi), VI_SUCCESS);
        SimUsbLog log = rig.device->log();
        QCOMPARE(log.requests, std::vector<uint8_t>{kGetCapabilities});
        // An open time-out of 0 may become at most 1 ms on the bus, since libusb takes a transfer
        // time-out of 0 as no limit at all.
        QVERIFY2(log.requestTimeouts.front() <= std::max(openTimeout, 1u),
                 qPrintable(QString::number(log.requestTimeouts.front())));
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
        // Whether the device can be triggered depends on its capabilities, so this call makes the
        // second request for them.
        QCOMPARE(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(rig.app->m_triggers.load(), 1);
        log = rig.device->log();
        QCOMPARE(countRequests(log, kGetCapabilities), 2);
        QCOMPARE(log.requestTimeouts.back(), 5000u);  // a control request's longest wait
        // Known from then on.
        QCOMPARE(viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_SUCCESS);
        QCOMPARE(countRequests(rig.device->log(), kGetCapabilities), 2);
        viClose(vi);
    }

    void unconfiguredDeviceIsConfigured() {
        SimUsbConfig c;
        c.configured = false;
        Rig rig = plug(c);
        ViSession vi = open();
        QVERIFY(vi != VI_NULL);
        // The whole list of events: setting configuration 1. There is no detach, because a device
        // without a configuration has no interface a kernel driver could be bound to.
        QCOMPARE(rig.device->log().driverEvents, std::vector<std::string>{"config 1"});
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        viClose(vi);
    }

    void busyDevice_data() {
        QTest::addColumn<bool>("elsewhere");
        QTest::newRow("another program") << true;
        QTest::newRow("another session") << false;
    }
    void busyDevice() {
        QFETCH(bool, elsewhere);
        SimUsbConfig c;
        c.claimedElsewhere = elsewhere;
        Rig rig = plug(c);
        // Calls rescan() and viOpen separately, because open() would close the manager for the
        // second session and the first session with it.
        rescan();
        ViSession first = VI_NULL;
        if (!elsewhere)
            QCOMPARE(viOpen(m_rm, kName, VI_NULL, VI_NULL, &first), VI_SUCCESS);
        ViSession vi = VI_NULL;
        QCOMPARE(viOpen(m_rm, kName, VI_NULL, VI_NULL, &vi), VI_ERROR_RSRC_BUSY);
        // A failed open gives the kernel its driver back.
        if (elsewhere)
            QVERIFY(rig.device->kernelDriverBound(0));
        else
            QCOMPARE(query(first, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
    }

    void writeFraming_data() {
        // The sizes lie around the packet size of 512, with the empty write and one of many
        // packets beside them.
        QTest::addColumn<int>("size");
        for (int n : {0, 1, 511, 512, 513, 204800})
            QTest::newRow(std::to_string(n).c_str()) << n;
    }
    void writeFraming() {
        QFETCH(int, size);
        Rig rig = plug();
        ViSession vi = open();
        std::string data(size_t(size), '\0');
        // Letters only: ScriptedApp strips trailing newlines, and the message recorded there is
        // compared with the data.
        for (int i = 0; i < size; ++i)
            data[size_t(i)] = char('A' + i % 26);
        ViUInt32 written = 0;
        QCOMPARE(send(vi, data, &written), VI_SUCCESS);
        QCOMPARE(int(written), size);
        const auto out = messagesOfType(rig.device->log(), kDevDepMsgOut);
        if (size == 0) {
            QVERIFY(out.empty());  // TransferSize 0 does not exist
            return;
        }
        QCOMPARE(out.size(), size_t(1));
        const std::vector<uint8_t> &t = out[0];
        // TransferSize, little-endian in bytes 4 to 7, counts the data alone, without header and
        // padding.
        QCOMPARE(getLe32(t.data() + 4), uint32_t(size));
        QCOMPARE(t[8] & kAttrEom, int(kAttrEom));
        // Byte 2 of the header is the complement of the bTag in byte 1, so the two give 0xFF when
        // combined by exclusive or.
        QCOMPARE(uint8_t(t[1] ^ t[2]), uint8_t(0xFF));
        QCOMPARE(t.size() % 4, size_t(0));
        // Header and data are filled up to a multiple of four: 513 bytes with the 12 of the header
        // make 525 and go out as 528.
        QCOMPARE(t.size(), roundUp(kHeaderSize + size_t(size), 4));
        QVERIFY(std::all_of(t.begin() + std::ptrdiff_t(kHeaderSize) + size, t.end(),
                            [](uint8_t b) { return b == 0; }));
        QCOMPARE(rig.app->messages(), std::vector<std::string>{data});
    }

    void readFraming_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("maxPacket");
        for (int packet : {512, 64}) {
            for (int n : {0, 1, 511, 512, 513, 204800})
                QTest::newRow(
                    (std::to_string(n) + " bytes, packets of " + std::to_string(packet)).c_str())
                    << n << packet;
        }
        // The transfer fills its last packet: a zero-length packet ends it.
        QTest::newRow("500 bytes, packets of 512") << 500 << 512;
        // 52 bytes and the 12 of the header fill one packet of 64 exactly, so the length of that
        // packet does not show where the transfer ends.
        QTest::newRow("52 bytes, packets of 64") << 52 << 64;
    }
    void readFraming() {
        QFETCH(int, size);
        QFETCH(int, maxPacket);
        SimUsbConfig c;
        c.maxPacket = uint16_t(maxPacket);
        Rig rig = plug(c);
        ViSession vi = open();
        QCOMPARE(send(vi, "DATA? " + std::to_string(size) + "\n"), VI_SUCCESS);
        // Starts as an error, so the success below must come from viRead.
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        // A buffer of exactly the reply's size, and one byte more.
        const std::string reply = receive(vi, st, size_t(size) + 1);
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(int(reply.size()), size);
        for (int i = 0; i < size; ++i) {
            if (uint8_t(reply[size_t(i)]) != uint8_t(i & 0xFF))
                QFAIL(qPrintable(QString("byte %1 differs").arg(i)));
        }
        const SimUsbLog log = rig.device->log();
        // One request, one reply transfer: never byte by byte.
        QCOMPARE(messagesOfType(log, kRequestDevDepMsgIn).size(), size_t(1));
        // TransferSize equals the reply even for 0 bytes, where the reply consists of a header
        // with END.
        QCOMPARE(log.inTransferSizes, std::vector<uint32_t>{uint32_t(size)});
        // The simulated device pads its reply like a write. 500 + 12 = 512 needs a zero-length
        // packet at a packet size of 512; 511 + 12 is padded to 524 and ends in a short packet.
        const size_t framed = roundUp(kHeaderSize + size_t(size), 4);
        QCOMPARE(log.zeroLengthPackets, size_t(framed % size_t(maxPacket) == 0 ? 1 : 0));
        // The zero-length packet left behind never disturbs the next query.
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        // Now the buffer has exactly the size of the reply. An empty reply is left out, as the
        // read would be one of 0 bytes.
        if (size > 0) {
            QCOMPARE(send(vi, "DATA? " + std::to_string(size) + "\n"), VI_SUCCESS);
            QCOMPARE(receive(vi, st, size_t(size)), reply);
            QCOMPARE(st, VI_SUCCESS);  // the count and END coincide: END wins
        }
        viClose(vi);
    }

    void readInPieces() {
        Rig rig = plug();
        ViSession vi = open();
        QCOMPARE(send(vi, "DATA? 1000\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        std::string all;
        all += receive(vi, st, 300);
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        all += receive(vi, st, 300);
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        // Asks for 1000 with 400 left: END finishes it, so the status changes from
        // VI_SUCCESS_MAX_CNT to VI_SUCCESS. The pieces of 300, 300 and 400 must join without a
        // gap.
        all += receive(vi, st, 1000);
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(all.size(), size_t(1000));
        for (size_t i = 0; i < all.size(); ++i)
            QCOMPARE(uint8_t(all[i]), uint8_t(i & 0xFF));
        viClose(vi);
    }

    // bTags run 1..255 and wrap to 1, never 0; the status byte's run 2..127.
    void tagsWrapAround() {
        Rig rig = plug();
        ViSession vi = open();
        // More than 255 writes, so the tag wraps once: entry 254 carries 255, and entry 255
        // carries 1 again.
        for (int i = 0; i < 300; ++i)
            QCOMPARE(send(vi, "X\n"), VI_SUCCESS);
        const SimUsbLog log = rig.device->log();
        QCOMPARE(log.bulkOut.size(), size_t(300));
        for (size_t i = 0; i < log.bulkOut.size(); ++i) {
            QCOMPARE(int(log.bulkOut[i][1]), int(i % 255) + 1);
            QCOMPARE(uint8_t(log.bulkOut[i][2]), uint8_t(~log.bulkOut[i][1]));
        }
        // 126 tags are in use here, so 260 requests wrap twice: entry 125 carries 127, entry 126
        // carries 2. The loop before has used 300 bulk tags, and the first status tag is still 2:
        // the two counters are separate.
        for (int i = 0; i < 260; ++i) {
            ViUInt16 stb = 0;
            QCOMPARE(viReadSTB(vi, &stb), VI_SUCCESS);
            QCOMPARE(stb, ViUInt16(0x10));
        }
        const std::vector<uint8_t> tags = rig.device->log().stbTags;
        QCOMPARE(tags.size(), size_t(260));
        for (size_t i = 0; i < tags.size(); ++i)
            QCOMPARE(int(tags[i]), int(i % 126) + 2);
        viClose(vi);
    }

    // EOM follows VI_ATTR_SEND_END_EN: a message may go out in parts.
    void endOfMessage() {
        Rig rig = plug();
        ViSession vi = open();
        // Without EOM the device keeps "*ID" as an unfinished message; the second write completes
        // it.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
        QCOMPARE(send(vi, "*ID"), VI_SUCCESS);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE), VI_SUCCESS);
        QCOMPARE(send(vi, "N?\n"), VI_SUCCESS);
        // Two transfers have arrived, and the device has seen one message.
        QCOMPARE(rig.app->ends(), (std::vector<bool>{false, true}));
        QCOMPARE(rig.app->messages(), std::vector<std::string>{"*IDN?"});
        ViStatus st = VI_SUCCESS;
        QCOMPARE(receive(vi, st), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        QCOMPARE(st, VI_SUCCESS);
        viClose(vi);
    }

    // The device is asked to stop at the termination character only when it
    // says it can; otherwise the reader stops there itself and keeps the rest.
    void terminationCharacter_data() {
        QTest::addColumn<bool>("deviceSupports");
        QTest::newRow("device supports it") << true;
        QTest::newRow("device does not") << false;
    }
    void terminationCharacter() {
        QFETCH(bool, deviceSupports);
        SimUsbConfig c;
        c.termCharCap = deviceSupports;
        Rig rig = plug(c);
        ViSession vi = open();
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
        QCOMPARE(send(vi, "LINES?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        // Both lines belong to one reply, so a read that returned all of it would fail here. The
        // second read must find TWO whether it still lies in the device or was kept by the reader.
        QCOMPARE(receive(vi, st), std::string("ONE\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        QCOMPARE(receive(vi, st), std::string("TWO\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        for (const auto &r : messagesOfType(rig.device->log(), kRequestDevDepMsgIn)) {
            // Bit and character go together: byte 9 holds the newline if the device is to stop at
            // it, and 0 otherwise.
            QCOMPARE(bool(r[8] & kAttrTermChar), deviceSupports);
            QCOMPARE(int(r[9]), deviceSupports ? int('\n') : 0);
        }
        viClose(vi);
    }

    // After a time-out the transfer is aborted, so the next query works.
    void timeoutThenAbort_data() {
        QTest::addColumn<QByteArray>("stuck");
        QTest::newRow("no reply") << QByteArray("MUTE?\n");
        // This reply becomes ready after five seconds, long after the read has given up at 100 ms;
        // it must not turn up as the answer to a later query.
        QTest::newRow("late reply") << QByteArray("SLOW? 5000\n");
    }
    void timeoutThenAbort() {
        QFETCH(QByteArray, stuck);
        Rig rig = plug();
        ViSession vi = open(kName, 100);
        QCOMPARE(send(vi, stuck.toStdString()), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        receive(vi, st);
        QCOMPARE(st, VI_ERROR_TMO);
        const SimUsbLog log = rig.device->log();
        QCOMPARE(countRequests(log, kInitiateAbortBulkIn), 1);
        // The abort may need several status requests until the device reports it done, so only a
        // lower limit is checked.
        QVERIFY(countRequests(log, kCheckAbortBulkInStatus) >= 1);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
        // Repeated, because something left over from the aborted transfer could also shift a later
        // reply.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        viClose(vi);
    }

    // A write the device does not take: aborted, the halt cleared, and the
    // next query works.
    void writeTimeoutThenAbort() {
        Rig rig = plug();
        ViSession vi = open(kName, 100);
        // The device takes no Bulk-OUT data from here on, so the write can only run into its 100
        // ms.
        rig.device->blockWrites(true);
        QCOMPARE(send(vi, "*IDN?\n"), VI_ERROR_TMO);
        QCOMPARE(countRequests(rig.device->log(), kInitiateAbortBulkOut), 1);
        rig.device->blockWrites(false);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        // Taken at the first attempt: the halt was cleared by the abort.
        const auto out = messagesOfType(rig.device->log(), kDevDepMsgOut);
        // One message in the log: the blocked write left none, and the query needed no second
        // attempt. Its five characters and the header make 17 bytes, padded to 20.
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out.back().size(), roundUp(kHeaderSize + 5, 4));
        viClose(vi);
    }

    // viClose while a read waits: the read ends with VI_ERROR_ABORT and the
    // transfer is aborted on the bus.
    void cancelledRead() {
        Rig rig = plug();
        // With no time limit, only the close can end the read.
        ViSession vi = open(kName, VI_TMO_INFINITE);
        QCOMPARE(interruptedRead(vi, rig, [&] { QCOMPARE(viClose(vi), VI_SUCCESS); }),
                 VI_ERROR_ABORT);
        // The transfer was aborted before the device was let go. The kernel's driver is back as
        // well, so the close ran to its end although a read was under way.
        QCOMPARE(countRequests(rig.device->log(), kInitiateAbortBulkIn), 1);
        QVERIFY(rig.device->kernelDriverBound(0));
    }

    void deviceClear() {
        Rig rig = plug();
        ViSession vi = open();
        // Leaves a reply unread, which the clear has to discard: the query below would otherwise
        // meet ONE.
        QCOMPARE(send(vi, "LINES?\n"), VI_SUCCESS);
        QCOMPARE(viClear(vi), VI_SUCCESS);
        QCOMPARE(rig.app->m_clears.load(), 1);
        const SimUsbLog log = rig.device->log();
        QCOMPARE(countRequests(log, kInitiateClear), 1);
        QVERIFY(countRequests(log, kCheckClearStatus) >= 2);  // pending, then done
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        viClose(vi);
    }

    void clearThatNeverCompletes() {
        SimUsbConfig c;
        c.clearNeverCompletes = true;
        Rig rig = plug(c);
        // The polling for the end of the clear has no other limit than this time-out.
        ViSession vi = open(kName, 150);
        QCOMPARE(viClear(vi), VI_ERROR_TMO);
        QVERIFY(countRequests(rig.device->log(), kCheckClearStatus) >= 1);
        viClose(vi);
    }

    void statusByte_data() {
        QTest::addColumn<bool>("interruptEndpoint");
        QTest::addColumn<int>("busy");
        // The byte comes in the answer to the control request if there is no interrupt endpoint,
        // and in a notification otherwise. A device that is busy has to be asked again.
        QTest::newRow("control reply") << false << 0;
        QTest::newRow("interrupt-IN") << true << 0;
        QTest::newRow("interrupt-IN, busy twice") << true << 2;
    }
    void statusByte() {
        QFETCH(bool, interruptEndpoint);
        QFETCH(int, busy);
        SimUsbConfig c;
        c.interruptEndpoint = interruptEndpoint;
        c.stbBusyFirst = busy;
        Rig rig = plug(c);
        ViSession vi = open();
        // Zero is a valid status byte and must not pass for a missing one; stb starts at 0xFFFF,
        // so even the 0 must have been written.
        for (uint8_t value : {uint8_t(0x51), uint8_t(0x00), uint8_t(0xC4)}) {
            rig.app->m_stb = value;
            ViUInt16 stb = 0xFFFF;
            QCOMPARE(viReadSTB(vi, &stb), VI_SUCCESS);
            QCOMPARE(stb, ViUInt16(value));
        }
        // Each request carries a tag. Three values need three, and being busy twice adds two, so
        // the last row has five.
        QCOMPARE(rig.device->log().stbTags.size(), size_t(3 + busy));
        viClose(vi);
    }

    // A device that acknowledges READ_STATUS_BYTE and never sends the byte
    // on interrupt-IN: a wait without time-out ends with viClose or
    // viTerminate from another thread, and a terminated session goes on.
    void statusByteNeverSent_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("viClose") << true;
        QTest::newRow("viTerminate") << false;
    }
    void statusByteNeverSent() {
        QFETCH(bool, close);
        SimUsbConfig c;
        c.stbNotificationLost = true;
        Rig rig = plug(c);
        ViSession vi = open(kName, VI_TMO_INFINITE);
        std::atomic<ViStatus> status{VI_SUCCESS};
        // Lets this thread find out whether the reader is asleep. The count of status requests
        // alone would show that the device has answered, not that the reader has reached its wait.
        std::atomic<pid_t> tid{0};
        std::thread reader([&] {
            tid = currentThreadId();
            ViUInt16 stb = 0;
            status = viReadSTB(vi, &stb);
        });
        // Acknowledged, and the reader waits for the notification.
        waitUntilSleeping(tid, [&] { return rig.app->m_stbAsked > 0; });
        if (close)
            QCOMPARE(viClose(vi), VI_SUCCESS);
        else
            QCOMPARE(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
        reader.join();
        QCOMPARE(status.load(), VI_ERROR_ABORT);
        // The session is gone, so all that is left to check is that the close released the
        // interface.
        if (close) {
            QVERIFY(!rig.device->claimed(0));
            return;
        }
        // The device still withholds the byte, so the request now ends by its own time limit: the
        // termination has neither closed the session nor stuck to later calls.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 50), VI_SUCCESS);
        ViUInt16 stb = 0;
        QCOMPARE(viReadSTB(vi, &stb), VI_ERROR_TMO);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        viClose(vi);
    }

    void serviceRequestEvent() {
        Rig rig = plug();
        ViSession vi = open();
        // Events are queued from here on, so enabling comes before the request; an event raised
        // earlier might be missed.
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        // 0x40 is bit 6 of an IEEE 488 status byte, the request for service.
        rig.device->requestService(0x40);
        ViEventType type = 0;
        ViEvent event = VI_NULL;
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &event),
                 VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        // The event is an object of its own that the caller has to close, apart from the session.
        viClose(event);
        viClose(vi);
    }

    void trigger() {
        Rig rig = plug();
        ViSession vi = open();
        QCOMPARE(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(rig.app->m_triggers.load(), 1);
        const auto t = messagesOfType(rig.device->log(), kTrigger);
        QCOMPARE(t.size(), size_t(1));
        // A trigger is a bare header without data behind it.
        QCOMPARE(t[0].size(), kHeaderSize);
        viClose(vi);
    }

    void renModes_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("ren");
        QTest::addColumn<bool>("lockout");
        QTest::addColumn<bool>("local");
        // The three flags are what the device should have recorded afterwards: remote enable,
        // local lockout and go to local. Modes with and without address expect the same, as USB
        // reaches a single device anyway.
        QTest::newRow("deassert") << VI_GPIB_REN_DEASSERT << false << false << false;
        QTest::newRow("assert") << VI_GPIB_REN_ASSERT << true << false << false;
        QTest::newRow("deassert, go to local")
            << VI_GPIB_REN_DEASSERT_GTL << false << false << true;
        QTest::newRow("assert, address") << VI_GPIB_REN_ASSERT_ADDRESS << true << false << false;
        QTest::newRow("assert, lockout") << VI_GPIB_REN_ASSERT_LLO << true << true << false;
        QTest::newRow("assert, address, lockout")
            << VI_GPIB_REN_ASSERT_ADDRESS_LLO << true << true << false;
        // On a newly plugged device remote enable is off, and this mode does not switch it on.
        QTest::newRow("go to local") << VI_GPIB_REN_ADDRESS_GTL << false << false << true;
    }
    void renModes() {
        QFETCH(int, mode);
        QFETCH(bool, ren);
        QFETCH(bool, lockout);
        QFETCH(bool, local);
        Rig rig = plug();
        ViSession vi = open();
        QCOMPARE(viGpibControlREN(vi, ViUInt16(mode)), VI_SUCCESS);
        const SimUsbLog log = rig.device->log();
        QCOMPARE(log.ren, ren);
        QCOMPARE(log.lockout, lockout);
        QCOMPARE(log.local, local);
        viClose(vi);
    }

    // What the device cannot do answers VI_ERROR_NSUP_OPER, decided by
    // GET_CAPABILITIES and the interface protocol.
    void capabilityRefusals_data() {
        QTest::addColumn<int>("which");
        QTest::newRow("no trigger") << 0;
        QTest::newRow("no remote/local") << 1;
        QTest::newRow("plain USB-TMC") << 2;
        QTest::newRow("no capabilities at all") << 3;
    }
    void capabilityRefusals() {
        QFETCH(int, which);
        SimUsbConfig c;
        // Each row takes one thing away: 0 the trigger bit, 1 the remote/local bit, 2 the USB488
        // protocol, 3 the capabilities as a whole. The rest of the configuration stays as it is.
        c.triggerCap = which != 0;
        c.remoteLocalCap = which != 1;
        if (which == 2)
            c.protocol = 0;
        c.capabilities = which != 3;
        Rig rig = plug(c);
        ViSession vi = open();
        ViUInt16 stb = 0;
        const bool usb488 = which != 2;  // the status byte needs no capability bit
        // The trigger works in row 1 only and remote control in row 0 only. In row 2 both bits are
        // set but count for nothing, since the interface does not speak USB488.
        QCOMPARE(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT),
                 which == 1 ? VI_SUCCESS : VI_ERROR_NSUP_OPER);
        QCOMPARE(viGpibControlREN(vi, VI_GPIB_REN_ASSERT),
                 which == 0 ? VI_SUCCESS : VI_ERROR_NSUP_OPER);
        QCOMPARE(viReadSTB(vi, &stb), usb488 ? VI_SUCCESS : VI_ERROR_NSUP_OPER);
        // Plain reading and writing needs no capability and has to work in each row.
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        // Vendor-specific messages are not offered.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_USBTMC_VENDOR),
                 VI_ERROR_NSUP_ATTR_STATE);
        // The refused value must not have been stored; the protocol reads back as before.
        ViUInt16 prot = 0;
        QCOMPARE(viGetAttribute(vi, VI_ATTR_IO_PROT, &prot), VI_SUCCESS);
        QCOMPARE(prot, ViUInt16(VI_PROT_NORMAL));
        viClose(vi);
    }

    // Unplugged during a read: VI_ERROR_IO at once, never a hang; close works.
    void unplugged() {
        Rig rig = plug();
        ViSession vi = open(kName, VI_TMO_INFINITE);
        // The read has no time limit, so the error can only come from the loss of the device.
        QCOMPARE(interruptedRead(vi, rig, [&] { rig.device->unplug(); }), VI_ERROR_IO);
        // Each further operation has to fail with the same error and not with a time-out; only the
        // close still succeeds.
        QCOMPARE(send(vi, "*IDN?\n"), VI_ERROR_IO);
        ViUInt16 stb = 0;
        QCOMPARE(viReadSTB(vi, &stb), VI_ERROR_IO);
        QCOMPARE(viClear(vi), VI_ERROR_IO);
        QCOMPARE(viClose(vi), VI_SUCCESS);
        rescan();
        QVERIFY(listed(m_rm).empty());
    }

    // A device keeps its log's lists only when asked to, and then bounded:
    // a simulated instrument serving a long session must not grow.
    void logKeptOnlyWhenAsked() {
        auto app = std::make_shared<ScriptedApp>();
        // Built directly and not with plug(), which would switch recording on.
        auto quiet = std::make_shared<SimUsbDevice>(SimUsbConfig{}, app);
        g_bus->replaceAll({quiet});
        // Three complete sessions with one reply each give the three transfers counted below.
        for (int cycle = 0; cycle < 3; ++cycle) {
            ViSession vi = open();
            QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
            ViUInt16 stb = 0;
            QCOMPARE(viReadSTB(vi, &stb), VI_SUCCESS);
            QCOMPARE(viClose(vi), VI_SUCCESS);
        }
        SimUsbLog log = quiet->log();
        QCOMPARE(log.inTransfers, size_t(3));  // counters are kept
        QVERIFY(log.bulkOut.empty());
        QVERIFY(log.inTransferSizes.empty());
        QVERIFY(log.inTransferEom.empty());
        QVERIFY(log.requests.empty());
        QVERIFY(log.stbTags.empty());
        QVERIFY(log.driverEvents.empty());

        Rig rig = plug();
        ViSession vi = open();
        const std::string mebibyte(1u << 20, 'x');
        // Enough messages of 1 MiB to pass the limit on bytes by two of them.
        for (size_t i = 0; i < SimUsbLog::kMaxBytes / mebibyte.size() + 2; ++i)
            QCOMPARE(send(vi, mebibyte), VI_SUCCESS);
        // Now many small entries pass the limit on their number, in each of the three lists
        // checked below.
        for (size_t i = 0; i < SimUsbLog::kMaxEntries + 10; ++i) {
            ViUInt16 stb = 0;
            QCOMPARE(viReadSTB(vi, &stb), VI_SUCCESS);
            QCOMPARE(send(vi, "X\n"), VI_SUCCESS);
        }
        log = rig.device->log();
        size_t bytes = 0;
        for (const auto &t : log.bulkOut)
            bytes += t.size();
        QVERIFY(bytes <= SimUsbLog::kMaxBytes);
        // Exactly full, although the large messages came first: what they occupied must have been
        // given up for the small ones.
        QCOMPARE(log.bulkOut.size(), SimUsbLog::kMaxEntries);
        QCOMPARE(log.stbTags.size(), SimUsbLog::kMaxEntries);
        QCOMPARE(log.requests.size(), SimUsbLog::kMaxEntries);
        viClose(vi);
    }

    // Replies cut into several DEV_DEP_MSG_IN transfers by a device that
    // caps TransferSize, with EOM on the last or on every one.
    void cappedTransfers() {
        SimUsbConfig c;
        c.maxTransferSize = 300;
        Rig rig = plug(c);
        ViSession vi = open();
        QCOMPARE(send(vi, "DATA? 204800\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        const std::string reply = receive(vi, st, 204800);
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(reply.size(), size_t(204800));
        // Samples instead of all bytes. The step is no multiple of 256, so the samples fall on
        // different values of the pattern.
        for (size_t i = 0; i < reply.size(); i += 997)
            QCOMPARE(uint8_t(reply[i]), uint8_t(i & 0xFF));
        const SimUsbLog log = rig.device->log();
        // Rounded up: 682 transfers of 300 bytes carry 204600, and one more brings the last 200,
        // which makes 683.
        QCOMPARE(log.inTransferSizes.size(), size_t((204800 + 299) / 300));
        // EOM stands on one transfer only, so the reader had to go on asking after each of the
        // others. The L matches the type std::count returns here, as QCOMPARE wants both sides
        // alike.
        QCOMPARE(std::count(log.inTransferEom.begin(), log.inTransferEom.end(), true), 1L);
        viClose(vi);
    }

    void alwaysEom() {
        SimUsbConfig c;
        // Four bytes per transfer, each marked as the end: the first read below gets "Ostv" and
        // takes it for the whole reply.
        c.maxTransferSize = 4;
        c.alwaysEom = true;
        Rig rig = plug(c);
        ViSession vi = open();
        // Believing every EOM, a read ends after each transfer...
        QCOMPARE(send(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(receive(vi, st), std::string("Ostv"));
        QCOMPARE(st, VI_SUCCESS);
        // ...so such a device is read up to its termination character.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, VI_TRUE), VI_SUCCESS);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
        // The new message drops what is left of the first reply, so reading starts at the
        // beginning again.
        QCOMPARE(send(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(receive(vi, st), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        viClose(vi);
    }

    // TransferSize 0 while the reply is not ready: asked again until it is.
    void transferSizeZero() {
        SimUsbConfig c;
        c.sizeZeroWhileWaiting = true;
        Rig rig = plug(c);
        ViSession vi = open();
        // The query sees nothing of the empty transfers; it gets the text once the 30 ms are over.
        QCOMPARE(query(vi, "SLOW? 30\n"), std::string("SLOW\n"));
        const SimUsbLog log = rig.device->log();
        // At least one empty transfer came before the one with the text. How many there are
        // depends on timing, so only the lower limit is checked.
        QVERIFY(log.inTransferSizes.size() >= 2);
        QCOMPARE(log.inTransferSizes.front(), uint32_t(0));
        viClose(vi);
    }

    void deviceRejectingWritePadding() {
        SimUsbConfig c;
        c.stallOnPadding = true;
        Rig rig = plug(c);
        ViSession vi = open();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(query(vi, "*IDN?\n"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        const auto out = messagesOfType(rig.device->log(), kDevDepMsgOut);
        // Three queries and four messages: the first message is sent a second time without
        // padding, and the session remembers this for the other two.
        QCOMPARE(out.size(), size_t(4));  // the first one refused, then unpadded
        // The header and the six characters of "*IDN?\n" make 18 bytes, padded to 20; without
        // padding they stay 18.
        QCOMPARE(out[0].size(), size_t(20));
        for (size_t i = 1; i < out.size(); ++i)
            QCOMPARE(out[i].size(), size_t(kHeaderSize + 6));
        viClose(vi);
    }

    // A reply larger than the request: an I/O error, with nothing allocated
    // for what the header claims and the rest of the transfer drained.
    void replyLargerThanAsked_data() {
        QTest::addColumn<uint>("claimed");
        QTest::addColumn<int>("excess");
        QTest::newRow("header claims 4 GiB") << 0xFFFFFFF0u << 0;
        // The smallest possible excess: one byte more than the five the read asks for.
        QTest::newRow("header claims 6 bytes") << 6u << 0;
        QTest::newRow("64 KiB more than asked") << 0u << 65536;
    }
    void replyLargerThanAsked() {
        QFETCH(uint, claimed);
        QFETCH(int, excess);
        SimUsbConfig c;
        c.claimedTransferSize = claimed;
        c.excessBytes = size_t(excess);
        c.maxPacket = 64;
        Rig rig = plug(c);
        ViSession vi = open(kName, 2000);
        QCOMPARE(send(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        // Reset before the watch is switched on, so the maximum covers this one read. Switching it
        // off directly afterwards keeps the formatting of test messages out of it.
        g_largestAllocation = 0;
        g_allocationsWatched = true;
        const std::string got = receive(vi, st, 5);
        g_allocationsWatched = false;
        // The simulated device holds its reply; the host asks for no more
        // than the request and its framing.
        QVERIFY2(g_largestAllocation <= size_t(excess) + 4096,
                 qPrintable(QString::number(g_largestAllocation)));
        QCOMPARE(st, VI_ERROR_IO);
        // Not even the five bytes that would have fitted are handed out, since the transfer as a
        // whole cannot be believed.
        QVERIFY(got.empty());
        QCOMPARE(countRequests(rig.device->log(), kInitiateAbortBulkIn), 1);
        // The device misbehaves once; nothing of that reply is left behind.
        QCOMPARE(query(vi, "*IDN?"), std::string("Ostvale Instruments,OS-1104,SN1,1.0\n"));
        viClose(vi);
    }

    // A reply under another bTag is not taken for this request's.
    void foreignTagRefused() {
        SimUsbConfig c;
        c.wrongTag = true;
        Rig rig = plug(c);
        ViSession vi = open();
        QCOMPARE(send(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        // The text did arrive, but under a tag that was not asked for: it is withheld, and the
        // transfer is aborted like any other broken one.
        QCOMPARE(receive(vi, st), std::string());
        QCOMPARE(st, VI_ERROR_IO);
        QCOMPARE(countRequests(rig.device->log(), kInitiateAbortBulkIn), 1);
        viClose(vi);
    }
};

// A main function without a display; the moc file belongs here because the test class is defined
// in this source file.
QTEST_GUILESS_MAIN(TestVisaUsbTmc)
#include "tst_visa_usbtmc.moc"
