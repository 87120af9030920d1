// The runtime core linked statically with a fake backend: what the core
// promises every backend (attribute hooks, live values, locks, events,
// cancellation) without a simulator or a device.
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "backend.h"
#include "find_filter.h"
#include "runtime.h"
#include "thread_state.h"

using namespace pvisa;

namespace {

// FakeBackend lists the first two. The socket is in no list and can be opened because
// opensUnlisted accepts TCPIP names.
const char *kPort = "ASRL/dev/fake0::INSTR";
const char *kMeter = "GPIB0::3::INSTR";
const char *kSocket = "TCPIP0::192.0.2.50::5025::SOCKET";

// One fake instrument at a time; the test reaches it through these.
struct FakeState {
    // read, cancel and resumeAfterCancel use cancelled and reply under this mutex, and the two
    // counters of reads change under it as well. A test that sets reply while a read waits must
    // also notify changed, or the read sleeps on.
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    // Raised under the mutex, which the read gives up only by waiting. A test that holds the mutex
    // and sees a positive count therefore knows that the read has reached its wait.
    int readsWaiting = 0;  // reads inside the instrument, waiting for a reply
    std::string reply;
    AttrMap initial;
    ViAttrState lastBaud = 0;
    int locks = 0;
    bool refuseLock = false;
    // The sink handed over at the latest open. Opening another session replaces it, so a test that
    // wants to raise events on an earlier session has to keep its own copy.
    EventSink *events = nullptr;
    // What the next instrument declares (unset: as its interface suggests),
    // and what the core asked of it.
    std::optional<Capabilities> caps;
    std::string written;
    bool writtenWithEnd = false;
    std::string calls;
    int probes = 0;
    int reads = 0;        // reads begun
    int instruments = 0;  // alive now
};
// A single global, shared by all tests in this program. What a test leaves in it, the next one
// sees, which is why tests clear written and calls or take the counters' values before they start.
FakeState g_fake;

class FakeInstrument : public Instrument {
public:
    explicit FakeInstrument(const ResourceName &name) : m_serial(name.intfType == VI_INTF_ASRL) {
        std::lock_guard<std::mutex> guard(g_fake.mutex);
        ++g_fake.instruments;
    }
    // Counted down on destruction, so a test can tell from instruments whether the core let go of
    // an instrument and not just of its handle.
    ~FakeInstrument() override {
        std::lock_guard<std::mutex> guard(g_fake.mutex);
        --g_fake.instruments;
    }
    Capabilities capabilities() const override {
        // A test's choice replaces the defaults entirely; nothing is merged. It has to be set
        // before the open and taken back afterwards, or the next instrument would declare it too.
        if (g_fake.caps)
            return *g_fake.caps;
        Capabilities c;
        if (m_serial) {
            c.strings4882 = true;
            c.end = Capabilities::End::SerialModes;
        } else {
            c.statusByte = c.trigger = c.clear = c.ren = c.serviceRequests = true;
        }
        return c;
    }
    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &,
                   ViUInt32 &written) override {
        // Text from successive writes piles up in written, so order across calls can be checked.
        // writtenWithEnd keeps the flag of the latest write only.
        g_fake.written.append(reinterpret_cast<const char *>(buf), cnt);
        g_fake.writtenWithEnd = end;
        written = cnt;
        return VI_SUCCESS;
    }
    // Waits for a reply, or for ever until cancelled.
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &, ViUInt32 &got) override {
        std::unique_lock<std::mutex> guard(g_fake.mutex);
        ++g_fake.reads;
        ++g_fake.readsWaiting;
        g_fake.changed.notify_all();
        // The wait has no time limit of its own and ignores the timeout in the settings. It ends
        // by a reply or by a cancel, so a test that provides neither hangs.
        g_fake.changed.wait(guard, [] { return g_fake.cancelled || !g_fake.reply.empty(); });
        --g_fake.readsWaiting;
        // Cancellation comes before a reply that is also there. The flag is left set, so further
        // reads end at once as well until resumeAfterCancel or a new open clears it.
        if (g_fake.cancelled)
            return VI_ERROR_ABORT;
        // Copies what fits into the caller's buffer and then empties reply, so one reply serves
        // one read.
        got = ViUInt32(std::min<size_t>(cnt, g_fake.reply.size()));
        std::memcpy(buf, g_fake.reply.data(), got);
        g_fake.reply.clear();
        return VI_SUCCESS;
    }
    ViStatus readStb(ViUInt16 &stb, const IoSettings &) override {
        // The bus operations below log a word each, with a blank after it. A test can compare the
        // whole string and so check which operations reached the instrument and in what order.
        g_fake.calls += "stb ";
        stb = 0x42;
        return VI_SUCCESS;
    }
    ViStatus assertTrigger(const IoSettings &) override {
        g_fake.calls += "trigger ";
        return VI_SUCCESS;
    }
    ViStatus clear(const IoSettings &) override {
        g_fake.calls += "clear ";
        return VI_SUCCESS;
    }
    ViStatus controlRen(ViUInt16, const IoSettings &) override {
        g_fake.calls += "ren ";
        return VI_SUCCESS;
    }
    ViStatus flush(ViUInt16, const IoSettings &) override {
        g_fake.calls += "flush ";
        return VI_SUCCESS;
    }
    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        // Values for other attributes are accepted without a trace. The baud rate is the one the
        // tests follow through the core.
        if (attr != VI_ATTR_ASRL_BAUD)
            return VI_SUCCESS;
        // An arbitrary rate that plays the part of one the device cannot do. It leaves lastBaud as
        // it was.
        if (value == 12345)
            return VI_ERROR_NSUP_ATTR_STATE;
        g_fake.lastBaud = value;
        return VI_SUCCESS;
    }
    // A status means that the backend answered, nullopt that it has no live value. For the baud
    // rate the fake returns nullopt, and what the tests then read is the value the core stored.
    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        if (attr == VI_ATTR_ASRL_AVAIL_NUM) {
            out.number = 42;
            return VI_SUCCESS;
        }
        if (attr == VI_ATTR_INTF_INST_NAME) {
            out.text = "fake port";
            return VI_SUCCESS;
        }
        return std::nullopt;
    }
    void cancel() override {
        // The flag changes under the mutex so that it cannot slip in between the read's check of
        // its condition and its going to sleep. The notification would be lost then and the read
        // would never end.
        std::lock_guard<std::mutex> guard(g_fake.mutex);
        g_fake.cancelled = true;
        g_fake.changed.notify_all();
    }
    // Without this the flag would outlast the transfer it was meant for, and the session's next
    // read would end with VI_ERROR_ABORT.
    void resumeAfterCancel() override {
        std::lock_guard<std::mutex> guard(g_fake.mutex);
        g_fake.cancelled = false;
    }
    ViStatus lock(ViAccessMode, ViUInt32, const std::string &) override {
        // A refusal leaves the count alone, so locks stays the number of locks granted and not yet
        // given back.
        if (g_fake.refuseLock)
            return VI_ERROR_TMO;
        ++g_fake.locks;
        return VI_SUCCESS;
    }
    void unlock() override { --g_fake.locks; }

private:
    bool m_serial;
};

class FakeBackend : public Backend {
public:
    void refresh() override {}
    void list(std::vector<ResourceEntry> &out) const override {
        // The socket is left out on purpose: searches find it by probing or through the alias
        // file, and both paths have tests below.
        for (const char *name : {kPort, kMeter}) {
            ResourceName n;
            parseResourceName(name, n);
            out.push_back({n, {}, 0});
        }
    }
    // Stands in for a backend of instruments reached by address (LAN):
    // only 192.0.2.50 answers.
    bool opensUnlisted(const ResourceName &name) const override {
        return name.intfType == VI_INTF_TCPIP;
    }
    bool probe(const ResourceName &name, ViUInt32) override {
        // Counted before the answer is known, so a test can tell a device that stayed silent (one
        // probe) from a name that was never probed (none).
        ++g_fake.probes;
        return name.host == "192.0.2.50";
    }
    bool listsNamed(const ResourceName &name) const override {
        return name.intfType == VI_INTF_TCPIP;
    }
    ViStatus open(const ResourceName &name, size_t, ViUInt32, const AttrMap &initial,
                  EventSink &events, std::unique_ptr<Instrument> &out) override {
        // The fake keeps what the core passed in, for tests to look at later. Clearing cancelled
        // gives each new instrument a fresh start even if an earlier test ended with a cancel.
        g_fake.initial = initial;
        g_fake.events = &events;
        g_fake.cancelled = false;
        out = std::make_unique<FakeInstrument>(name);
        return VI_SUCCESS;
    }
};

// What handlers saw, filled on the runtime's thread and waited for here.
struct HandlerLog {
    // Guards what the handlers write on the runtime's thread and the test reads on its own.
    // changed is notified after a call is recorded, and also for entered and release.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "<name> <event type> <job id or 0>"
    std::thread::id thread;
    ViSession session = VI_NULL;
    // What the handler itself got from VISA calls on its session.
    ViStatus ownCalls = VI_SUCCESS;
    // A handler that holds until released.
    bool entered = false, release = false;
    bool closeOwnSession = false;
    // Starts as an error, so a handler that never ran cannot pass for one that closed its session
    // successfully.
    ViStatus closeStatus = VI_ERROR_SYSTEM_ERROR;

    void record(const char *name, ViSession vi, ViEventType type, ViEvent context) {
        // The event type written to the log is read from the context, not taken from the argument,
        // so a matching entry also proves that the context could be used inside the handler.
        ViEventType fromContext = 0;
        ViJobId job = 0;
        viGetAttribute(context, VI_ATTR_EVENT_TYPE, &fromContext);
        if (type == VI_EVENT_IO_COMPLETION)
            viGetAttribute(context, VI_ATTR_JOB_ID, &job);
        // Locked only after the attribute calls are done, so no VISA call runs while the log's
        // mutex is held.
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(std::string(name) + " " + std::to_string(fromContext) + " " +
                        std::to_string(job));
        thread = std::this_thread::get_id();
        session = vi;
        changed.notify_all();
    }
    // Waits (as long as it takes: the test's time limit ends a hang) for n calls.
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(mutex);
        // Waits for at least n calls. The returned copy may hold more if further events came in,
        // and callers that compare the whole list rely on having raised no others.
        changed.wait(guard, [&] { return calls.size() >= n; });
        return calls;
    }
};

ViStatus handlerA(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
    static_cast<HandlerLog *>(user)->record("A", vi, type, context);
    return VI_SUCCESS;
}

ViStatus handlerB(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
    static_cast<HandlerLog *>(user)->record("B", vi, type, context);
    return VI_SUCCESS;
}

// Same as the handlers above except for the return value, which tells the runtime to leave out the
// handlers that would come next for this event.
ViStatus handlerStopsChain(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
    static_cast<HandlerLog *>(user)->record("stop", vi, type, context);
    return VI_SUCCESS_NCHAIN;
}

// Calls VISA on its own session: a runtime lock held around the call would
// deadlock here.
ViStatus handlerUsesVisa(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
    auto *log = static_cast<HandlerLog *>(user);
    // Sets a value and reads it back, so both directions of attribute access are tried from inside
    // the handler. The first step that fails ends the sequence and its status is kept in st.
    ViStatus st = viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1234);
    ViUInt32 tmo = 0;
    if (st == VI_SUCCESS)
        st = viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo);
    if (st == VI_SUCCESS && tmo != 1234)
        st = VI_ERROR_SYSTEM_ERROR;
    ViEventType t = 0;
    if (st == VI_SUCCESS) {
        // The test enables handlers but not the queue, so VI_ERROR_NENABLED is the right answer
        // and counts as success. What matters is that the call returns at all.
        const ViStatus wait = viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &t, nullptr);
        st = wait == VI_ERROR_NENABLED ? VI_SUCCESS : wait;
    }
    {
        // Stored before record() runs. The test wakes up on the recorded call, so by then ownCalls
        // has its final value.
        std::lock_guard<std::mutex> guard(log->mutex);
        log->ownCalls = st;
    }
    log->record("visa", vi, type, context);
    return VI_SUCCESS;
}

ViStatus handlerHolds(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
    auto *log = static_cast<HandlerLog *>(user);
    {
        // Waiting gives up the mutex, so the test can see entered and later set release. The call
        // is recorded after that, which means that an entry in calls proves the handler got past
        // its wait.
        std::unique_lock<std::mutex> guard(log->mutex);
        log->entered = true;
        log->changed.notify_all();
        log->changed.wait(guard, [&] { return log->release; });
    }
    log->record("held", vi, type, context);
    return VI_SUCCESS;
}

ViStatus handlerCloses(ViSession vi, ViEventType type, ViEvent context, ViAddr user) {
    auto *log = static_cast<HandlerLog *>(user);
    // The event's context belongs to the session and may be gone after this. The test therefore
    // looks at closeStatus and at the number of calls, not at the text recorded below.
    const ViStatus st = viClose(vi);
    {
        std::lock_guard<std::mutex> guard(log->mutex);
        log->closeStatus = st;
    }
    log->record("close", vi, type, context);
    return VI_SUCCESS;
}

std::string eventText(ViEventType type) {
    return std::to_string(type);
}

}  // namespace

namespace pvisa {
// Outside the anonymous namespace, so that the core linked into this program finds it by name. The
// fake is the sole backend it returns, and no search or open can reach real hardware.
std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<FakeBackend>());
    return backends;
}
}  // namespace pvisa

class TestVisaCore : public QObject {
    Q_OBJECT

    ViSession m_rm = VI_NULL;

    // A failed open prints its status and returns VI_NULL instead of ending the test. The caller
    // notices at its next check on the handle.
    ViSession open(const char *name) {
        ViSession vi = VI_NULL;
        if (ViStatus st = viOpen(m_rm, name, VI_NO_LOCK, 0, &vi); st != VI_SUCCESS)
            qWarning("viOpen(%s) failed: 0x%08X", name, unsigned(st));
        return vi;
    }

private slots:
    void initTestCase() {
        // Set before the resource manager is opened, so that an alias file on the machine running
        // the tests cannot add names to the searches.
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        QCOMPARE(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() { viClose(m_rm); }

    void attributesGoThroughTheBackend() {
        ViSession vi = open(kPort);
        // The session's initial values reach the backend at open.
        QCOMPARE(g_fake.initial.at(VI_ATTR_ASRL_BAUD), ViAttrState(9600));
        // Both numbers are the session's defaults, 9600 baud and a timeout of 2000 ms. The backend
        // needs them at open because nobody has set these attributes yet.
        QCOMPARE(g_fake.initial.at(VI_ATTR_TMO_VALUE), ViAttrState(2000));
        // A value the device refuses is not stored, and its status is the caller's.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 12345), VI_ERROR_NSUP_ATTR_STATE);
        ViUInt32 baud = 0;
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
        // Still the default after the refused 12345, so the core has to ask the backend before it
        // stores a value.
        QCOMPARE(baud, 9600u);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 19200), VI_SUCCESS);
        QCOMPARE(g_fake.lastBaud, ViAttrState(19200));
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
        QCOMPARE(baud, 19200u);
        // A value out of the standard's range never reaches the backend.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_DATA_BITS, 9), VI_ERROR_NSUP_ATTR_STATE);
        // Live values come from the backend.
        ViUInt32 avail = 0;
        // The fake's own answer of 42 has to win over whatever number the session holds for this
        // attribute. The text below takes the same path.
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        QCOMPARE(avail, 42u);
        char name[256] = {};
        QCOMPARE(viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, name), VI_SUCCESS);
        QCOMPARE(QByteArray(name), QByteArray("fake port"));
        viClose(vi);
    }

    // A value fits an attribute when its upper bits are zero or, for a
    // signed one, a sign extension of its width: each side of each boundary.
    void attributeWidthBoundaries_data() {
        QTest::addColumn<uint>("attr");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<bool>("fits");
        // One attribute for each width and signedness that the rows try: signed 16, unsigned 16,
        // unsigned 32 and unsigned 8 bits.
        const uint i16 = VI_ATTR_ASRL_BREAK_LEN, u16 = VI_ATTR_IO_PROT, u32 = VI_ATTR_TMO_VALUE,
                   u8 = VI_ATTR_TERMCHAR;
        QTest::newRow("i16 0x7FFF") << i16 << 0x7FFFull << true;
        // The upper bits are zero, so this fits although the same 16 bits mean -1. Callers that
        // pass a 16-bit value without extending its sign end up here.
        QTest::newRow("i16 0xFFFF (-1 in 16 bits)") << i16 << 0xFFFFull << true;
        QTest::newRow("i16 0x10000") << i16 << 0x10000ull << false;
        QTest::newRow("i16 -1") << i16 << 0xFFFFFFFFFFFFFFFFull << true;
        QTest::newRow("i16 -32768") << i16 << 0xFFFFFFFFFFFF8000ull << true;
        // The upper bits are all ones but bit 15 is clear, so this is no sign extension. Cut to 16
        // bits it would turn into +32767.
        QTest::newRow("i16 -32769") << i16 << 0xFFFFFFFFFFFF7FFFull << false;
        QTest::newRow("i16 -65535") << i16 << 0xFFFFFFFFFFFF0001ull << false;
        // Bits 32 to 63 are ones and bits 16 to 31 are zero. A check that looked at the upper half
        // alone would let it through.
        QTest::newRow("i16 sign in the upper half only") << i16 << 0xFFFFFFFF00008000ull << false;
        QTest::newRow("u16 0xFFFF") << u16 << 0xFFFFull << true;
        QTest::newRow("u16 0x10000") << u16 << 0x10000ull << false;
        // An unsigned attribute has no sign to extend, so the pattern that fits i16 as -1 is too
        // wide here.
        QTest::newRow("u16 -1") << u16 << 0xFFFFFFFFFFFFFFFFull << false;
        QTest::newRow("u32 0xFFFFFFFF") << u32 << 0xFFFFFFFFull << true;
        QTest::newRow("u32 0x100000000") << u32 << 0x100000000ull << false;
        QTest::newRow("u32 -1") << u32 << 0xFFFFFFFFFFFFFFFFull << false;
        QTest::newRow("u8 0xFF") << u8 << 0xFFull << true;
        QTest::newRow("u8 0x100") << u8 << 0x100ull << false;
        QTest::newRow("unknown attribute") << 0x3FFF0FFFu << 0ull << false;
    }
    void attributeWidthBoundaries() {
        QFETCH(uint, attr);
        QFETCH(qulonglong, value);
        QFETCH(bool, fits);
        QCOMPARE(attributeValueFits(ViAttr(attr), ViAttrState(value)), fits);
    }

    void attributesWhileAReadWaits() {
        ViSession vi = open(kPort);
        // The read has to stay in the instrument until the test answers it. With a finite timeout
        // a slow machine could end it early.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
        std::atomic<ViStatus> status{VI_SUCCESS};
        std::thread reader([&] {
            char buf[16];
            ViUInt32 got = 0;
            status = viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got);
        });
        {
            // The read holds the session's I/O lock and waits in the instrument.
            std::unique_lock<std::mutex> guard(g_fake.mutex);
            // Without this wait the attribute calls could run before the read has started and
            // would prove nothing.
            g_fake.changed.wait(guard, [] { return g_fake.readsWaiting > 0; });
        }
        // Neither call waits behind the read.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 38400), VI_SUCCESS);
        // The reply comes only after these calls. If either of them queued behind the read,
        // neither side could go on and the test would hang.
        ViUInt32 avail = 0;
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            g_fake.reply = "done";
            g_fake.changed.notify_all();
        }
        // Joined before the status is compared and the session closed, so the reader is finished
        // with both its buffer and the handle.
        reader.join();
        QCOMPARE(status.load(), VI_SUCCESS);
        viClose(vi);
    }

    void locksReachTheBackend() {
        ViSession a = open(kPort), b = open(kPort);
        QCOMPARE(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        QCOMPARE(g_fake.locks, 1);
        QCOMPARE(viUnlock(a), VI_SUCCESS);
        QCOMPARE(g_fake.locks, 0);
        // Refused by the backend (another program holds it): no lock here either.
        g_fake.refuseLock = true;
        QCOMPARE(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
        g_fake.refuseLock = false;
        // Starts with a number that is no access mode, so the call has to write it. The question
        // goes through the other session, because the lock state belongs to the resource and not
        // to one handle.
        ViAccessMode state = 99;
        QCOMPARE(viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        QCOMPARE(state, ViAccessMode(VI_NO_LOCK));
        // Refused by a session of this process: the backend's lock is given back.
        QCOMPARE(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        QCOMPARE(viLock(b, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
        // One lock is left, that of the first session. Had the attempt by the second kept the one
        // it took from the backend, this would be 2.
        QCOMPARE(g_fake.locks, 1);
        viClose(a);
        viClose(b);
    }

    // The core offers what the instrument declares, whatever its interface
    // type: a GPIB link without REN refuses it, a serial name with bus
    // operations uses them, a link without END never marks one.
    void operationsFollowCapabilities_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("caps");  // 1 bus 488.2, 2 REN, 4 strings, 8 no END, 16 serial END
        QTest::addColumn<bool>("strings");  // VI_ATTR_IO_PROT set to 488.2 strings
        // viWrite("X"), viReadSTB, viAssertTrigger, viClear, viGpibControlREN, in this order:
        QTest::addColumn<bool>("end");  // END asked with "X"
        QTest::addColumn<int>("stbStatus");
        QTest::addColumn<int>("renStatus");
        QTest::addColumn<int>("srqStatus");  // viEnableEvent(VI_EVENT_SERVICE_REQ)
        QTest::addColumn<QString>("calls");
        QTest::addColumn<QByteArray>("written");
        const int nsup = VI_ERROR_NSUP_OPER, ok = VI_SUCCESS, noEvent = VI_ERROR_INV_EVENT;
        // viClear reaches the instrument even though nothing is declared, while status byte,
        // trigger and REN do not. Hence the log holds "clear " alone.
        QTest::newRow("gpib, nothing declared") << kMeter << 0 << false << true << nsup << nsup
                                                << noEvent << "clear " << QByteArray("X");
        QTest::newRow("gpib, bus operations without REN")
            << kMeter << 1 << false << true << ok << nsup << ok << "stb trigger clear "
            << QByteArray("X");
        QTest::newRow("serial name, bus operations and REN")
            << kPort << (1 | 2) << false << true << ok << ok << ok << "stb trigger clear ren "
            << QByteArray("X");
        // The instrument could use strings, but the attribute that asks for them is not set. The
        // status byte and trigger are refused, and only the "X" is written.
        QTest::newRow("no END, strings off") << kSocket << (4 | 8) << false << false << nsup << nsup
                                             << noEvent << "clear " << QByteArray("X");
        // The reply to "*STB?" never comes: the fake's reads end at once.
        QTest::newRow("no END, strings on")
            << kSocket << (4 | 8) << true << false << int(VI_ERROR_ABORT) << nsup << noEvent
            << "flush " << QByteArray("X*STB?\n*TRG\n*CLS\n");
        // With this END mode the core adds a termination character to each message. "X" becomes
        // "X\n", and "*STB?\n", which already ends in one, gets a second.
        QTest::newRow("serial END modes, END_OUT termchar")
            << kPort << (4 | 16) << true << true << int(VI_ERROR_ABORT) << nsup << noEvent
            << "flush " << QByteArray("X\n*STB?\n\n*TRG\n\n*CLS\n\n");
    }
    void operationsFollowCapabilities() {
        QFETCH(QString, name);
        QFETCH(int, caps);
        QFETCH(bool, strings);
        Capabilities c;
        // The lowest bit switches four capabilities at once, as the rows never need them apart.
        // REN has a bit of its own because one row has bus operations without it.
        c.statusByte = c.trigger = c.clear = c.serviceRequests = caps & 1;
        c.ren = caps & 2;
        c.strings4882 = caps & 4;
        // Bit 8 is looked at before 16, and with neither set END travels with the data, which is
        // the case for the plain bus rows.
        c.end = caps & 8    ? Capabilities::End::None
                : caps & 16 ? Capabilities::End::SerialModes
                            : Capabilities::End::WithData;
        g_fake.caps = c;
        ViSession vi = open(name.toLatin1().constData());
        // Taken back right after the open. The operations below must therefore go by what the core
        // learned while opening, since asking the instrument now would give the defaults for its
        // interface.
        g_fake.caps.reset();
        QVERIFY(vi != VI_NULL);
        // Cleared after the open, so that anything the core may have sent while opening does not
        // count.
        g_fake.written.clear();
        g_fake.calls.clear();
        if (strings)
            QCOMPARE(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
        if (caps & 16)
            QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            // Set after the open, which clears the flag. A status query by string writes its
            // question and then reads, and that read now returns VI_ERROR_ABORT instead of waiting
            // for ever.
            g_fake.cancelled = true;  // reads end at once: the fake has no reply
        }
        ViUInt32 n = 0;
        QCOMPARE(viWrite(vi, reinterpret_cast<ViConstBuf>("X"), 1, &n), VI_SUCCESS);
        QTEST(g_fake.writtenWithEnd, "end");
        ViUInt16 stb = 0;
        QTEST(int(viReadSTB(vi, &stb)), "stbStatus");
        // The statuses of these two are not compared. Whether they reached the instrument, and as
        // an operation or as a string, shows in calls and written.
        viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT);
        viClear(vi);
        QTEST(int(viGpibControlREN(vi, VI_GPIB_REN_ASSERT)), "renStatus");
        QTEST(int(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL)), "srqStatus");
        QTEST(QString::fromLatin1(g_fake.calls.c_str()), "calls");
        QTEST(QByteArray::fromStdString(g_fake.written), "written");
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            // Put back so that the flag does not outlive this row.
            g_fake.cancelled = false;
        }
        viClose(vi);
    }

    // Names of the alias file are listed when a backend claims them, of any
    // interface type; names that reach a listed resource are not listed twice.
    void aliasFileNamesListedByTheirBackend() {
        QTemporaryFile aliases;
        QVERIFY(aliases.open());
        // The first name lacks its board number and device name, the third is the listed meter
        // written with a secondary address of 0, and the fourth is on an interface whose unlisted
        // names the fake does not claim.
        aliases.write(
            "lan7 = TCPIP::192.0.2.7::INSTR\n"
            "sock = TCPIP0::192.0.2.8::5025::SOCKET\n"
            "meter = GPIB0::3::0::INSTR\n"
            "other = GPIB0::4::INSTR\n");
        aliases.close();
        qputenv("PARLANTO_VISA_ALIASES", aliases.fileName().toLocal8Bit());
        ViSession rm = VI_NULL;
        QCOMPARE(viOpenDefaultRM(&rm), VI_SUCCESS);
        // Changed back at once, and the search below still finds the names: the file was read when
        // this resource manager was opened.
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        QStringList found;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        QCOMPARE(viFindRsrc(rm, "?*", &list, &count, name), VI_SUCCESS);
        // viFindRsrc already delivered the first name, so each round stores the current one and
        // then fetches the next. The last fetch finds nothing, and its result is not used.
        for (ViUInt32 i = 0; i < count; ++i) {
            found << QString::fromLatin1(name);
            viFindNext(list, name);
        }
        viClose(list);
        found.sort();
        // Four names out of two listed and four aliases: both LAN aliases are added in full form,
        // "meter" leads to a resource already in the list, and nobody claims "other".
        QCOMPARE(found, QStringList({"ASRL/dev/fake0::INSTR", "GPIB0::3::INSTR",
                                     "TCPIP0::192.0.2.7::inst0::INSTR",
                                     "TCPIP0::192.0.2.8::5025::SOCKET"}));
        char alias[256] = {};
        // The alias itself resolves to the same completed name that the search showed.
        QCOMPARE(viParseRsrcEx(rm, "lan7", nullptr, nullptr, nullptr, name, alias), VI_SUCCESS);
        QCOMPARE(QByteArray(name), QByteArray("TCPIP0::192.0.2.7::inst0::INSTR"));
        viClose(rm);
    }

    // A search expression that is one name nobody lists asks its backend
    // whether the device answers; a pattern never does.
    void typedNameProbed_data() {
        QTest::addColumn<QString>("expr");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("found");
        QTest::addColumn<int>("probes");
        // The name comes back in its full form, with board 0 and inst0 filled in, and not as it
        // was typed.
        QTest::newRow("answers") << "TCPIP::192.0.2.50::INSTR" << int(VI_SUCCESS)
                                 << "TCPIP0::192.0.2.50::inst0::INSTR" << 1;
        // Typed in lower case. The name is still recognised and comes back in capitals.
        QTest::newRow("socket answers") << "tcpip0::192.0.2.50::5025::socket" << int(VI_SUCCESS)
                                        << "TCPIP0::192.0.2.50::5025::SOCKET" << 1;
        // The one probe shows that the device was asked. Its silence then counts as not found, not
        // as an error of its own.
        QTest::newRow("silent") << "TCPIP0::192.0.2.51::inst0::INSTR" << int(VI_ERROR_RSRC_NFOUND)
                                << "" << 1;
        // The host would answer, but an expression with wildcards is matched against the list
        // only, so there must be no probe.
        QTest::newRow("pattern") << "TCPIP0::192.0.2.50::?*" << int(VI_ERROR_RSRC_NFOUND) << ""
                                 << 0;
        QTest::newRow("listed already")
            << "GPIB0::3::INSTR" << int(VI_SUCCESS) << "GPIB0::3::INSTR" << 0;
        // opensUnlisted turns USB names down, so the core has nobody to ask and the probe count
        // stays at 0.
        QTest::newRow("nobody opens it")
            << "USB0::0x1::0x2::SN::INSTR" << int(VI_ERROR_RSRC_NFOUND) << "" << 0;
    }
    void typedNameProbed() {
        QFETCH(QString, expr);
        g_fake.probes = 0;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        // Zeroed, so that the rows that find nothing can compare it with an empty string.
        char name[256] = {};
        QTEST(int(viFindRsrc(m_rm, expr.toLatin1().constData(), &list, &count, name)), "status");
        QTEST(QString::fromLatin1(name), "found");
        QTEST(g_fake.probes, "probes");
        if (list != VI_NULL) {
            // A typed name stands for one resource, so the list has a single entry and nothing
            // after it. The name returned must also be good for opening.
            QCOMPARE(count, 1u);
            QCOMPARE(viFindNext(list, name), VI_ERROR_RSRC_NFOUND);
            viClose(list);
            ViSession vi = open(name);
            QVERIFY(vi != VI_NULL);
            viClose(vi);
        }
    }

    void serviceRequestsQueued() {
        ViSession vi = open(kMeter);
        EventSink *sink = g_fake.events;
        QVERIFY(sink);
        ViEventType type = 0;
        // Not enabled: the request is dropped.
        sink->raise(VI_EVENT_SERVICE_REQ);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        // A timeout and not an event: the request raised before the enabling was not kept for
        // later.
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
        sink->raise(VI_EVENT_SERVICE_REQ);
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        // Raised from another thread once we wait: the raise must wake us.
        std::atomic<pid_t> waiterTid{currentThreadId()};
        // The id was taken on the test's own thread, the one that is about to wait. The helper
        // thread holds its raise back until that thread sleeps, so the event cannot already be in
        // the queue when the wait begins.
        std::thread device([&] {
            waitUntilSleeping(waiterTid, [] { return true; });
            sink->raise(VI_EVENT_SERVICE_REQ);
        });
        // With no time limit, a raise that fails to wake the waiter shows as a hang and cannot be
        // mistaken for a late success.
        QCOMPARE(viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, VI_TMO_INFINITE, &type, nullptr),
                 VI_SUCCESS);
        device.join();
        sink->raise(VI_EVENT_SERVICE_REQ);
        QCOMPARE(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
        viClose(vi);
    }

    // ---- Events through handlers ----

    // Handlers run on a thread of the runtime's own (neither the caller's nor
    // the backend's), the one installed last first, and get the session,
    // the event's context and their own user value.
    void handlersCalledOnTheirOwnThreadLastInstalledFirst() {
        ViSession vi = open(kMeter);
        EventSink *sink = g_fake.events;
        // The second log belongs to a handler for another event type on the same session, and it
        // has to stay empty.
        HandlerLog log, other;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerB, &log), VI_SUCCESS);
        QCOMPARE(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, handlerA, &other), VI_SUCCESS);
        // Not enabled yet: nothing is called, nothing held back.
        sink->raise(VI_EVENT_SERVICE_REQ);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        std::thread::id backendThread;
        std::thread backend([&] {
            backendThread = std::this_thread::get_id();
            sink->raise(VI_EVENT_SERVICE_REQ);
        });
        // Joining first makes backendThread readable here and ends the raising thread. The
        // handlers still have to run, so they cannot depend on it.
        backend.join();
        const std::string srq = eventText(VI_EVENT_SERVICE_REQ);
        // B was installed after A and so comes first. The trailing 0 is the job id that record()
        // writes for events that are no I/O completion. Two entries, not four, show that the raise
        // before the enabling was dropped.
        QCOMPARE(log.waitFor(2), (std::vector<std::string>{"B " + srq + " 0", "A " + srq + " 0"}));
        QVERIFY(log.thread != std::this_thread::get_id());
        QVERIFY(log.thread != backendThread);
        QCOMPARE(log.session, vi);
        QVERIFY(other.calls.empty());
        viClose(vi);
    }

    // VI_SUCCESS_NCHAIN from a handler keeps the handlers installed before it
    // from being called for that event.
    void handlerEndsTheChain() {
        ViSession vi = open(kMeter);
        HandlerLog log;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerStopsChain, &log), VI_SUCCESS);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        // Raised twice to show that the stop holds for one event at a time: the handler is called
        // again for the second, and A is passed over again.
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        const std::string srq = eventText(VI_EVENT_SERVICE_REQ);
        QCOMPARE(log.waitFor(2),
                 (std::vector<std::string>{"stop " + srq + " 0", "stop " + srq + " 0"}));
        // Uninstalling that one lets the next event reach the other.
        QCOMPARE(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerStopsChain, &log), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        // The third entry is the first from A, and it must come from the third raise, since the
        // two before were stopped ahead of it.
        QCOMPARE(log.waitFor(3).back(), "A " + srq + " 0");
        viClose(vi);
    }

    // No runtime lock is held while a handler runs: it may call VISA on its
    // own session, and even close it.
    void handlersCallVisa() {
        ViSession vi = open(kMeter);
        HandlerLog log;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerUsesVisa, &log), VI_SUCCESS);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        log.waitFor(1);
        // Any VISA call in the handler that failed has left its status here, so one comparison
        // covers the whole sequence.
        QCOMPARE(log.ownCalls, VI_SUCCESS);
        viClose(vi);

        vi = open(kMeter);
        HandlerLog closer;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerCloses, &closer), VI_SUCCESS);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        closer.waitFor(1);
        QCOMPARE(closer.closeStatus, VI_SUCCESS);
        ViUInt32 tmo = 0;
        // The handler closed the session, so the handle is dead for the test as well, and there is
        // no viClose for it here.
        QCOMPARE(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_ERROR_INV_OBJECT);
    }

    // Once viUninstallHandler returns, the handler runs no more: a client may
    // free what it uses. A handler still running is waited for: here it is
    // released only once the uninstalling thread sleeps in the kernel.
    void uninstallWaitsForARunningHandler() {
        ViSession vi = open(kMeter);
        HandlerLog log;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerHolds, &log), VI_SUCCESS);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        {
            std::unique_lock<std::mutex> guard(log.mutex);
            // The handler must be running before it is uninstalled. Otherwise the call could
            // remove it before its first run, and there would be nothing to wait for.
            log.changed.wait(guard, [&] { return log.entered; });
        }
        std::atomic<pid_t> uninstalling{currentThreadId()};
        std::thread releaser([&] {
            waitUntilSleeping(uninstalling, [] { return true; });
            std::lock_guard<std::mutex> guard(log.mutex);
            log.release = true;
            log.changed.notify_all();
        });
        // The status is compared only after the join below. QCOMPARE leaves the function when it
        // fails, and a std::thread destroyed while still joinable ends the whole program.
        const ViStatus st = viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerHolds, &log);
        // Read as soon as the uninstall has returned. The handler records its call after its
        // release, so a count of 0 would mean that the uninstall had not waited for it.
        size_t ended = 0;
        {
            std::lock_guard<std::mutex> guard(log.mutex);
            ended = log.calls.size();
        }
        releaser.join();
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(ended, size_t(1));  // the handler had returned
        viClose(vi);
    }

    // While suspended, occurrences are held (up to the queue length) and
    // handled in order once handlers are enabled again; discarded ones never are.
    void suspendedHandlersCatchUp() {
        ViSession vi = open(kMeter);
        HandlerLog log;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        // The first discard removes the one event held. The second finds nothing, which is
        // reported as a success of another kind and not as an error.
        QCOMPARE(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR), VI_SUCCESS);
        QCOMPARE(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_SUSPEND_HNDLR),
                 VI_SUCCESS_QUEUE_EMPTY);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        // Both events were raised while handlers were suspended, so nothing may have been called
        // so far.
        QVERIFY(log.calls.empty());
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        // Exactly two: the events held since the discard. The one discarded earlier would make it
        // three.
        QCOMPARE(log.waitFor(2).size(), size_t(2));
        // Both mechanisms at once: each occurrence goes to each.
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        log.waitFor(3);
        ViEventType type = 0;
        // The queue was enabled just before the last raise, so it holds that single event. The
        // ones already handled did not go there, or the status would be VI_SUCCESS_QUEUE_NEMPTY.
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
        viClose(vi);
    }

    void eventMechanismRules_data() {
        QTest::addColumn<bool>("handlerInstalled");
        QTest::addColumn<uint>("event");
        QTest::addColumn<int>("mechanism");
        QTest::addColumn<int>("context");
        QTest::addColumn<int>("status");
        const uint srq = VI_EVENT_SERVICE_REQ;
        QTest::newRow("queue") << false << srq << int(VI_QUEUE) << 0 << int(VI_SUCCESS);
        QTest::newRow("handler") << true << srq << int(VI_HNDLR) << 0 << int(VI_SUCCESS);
        QTest::newRow("handler, none installed")
            << false << srq << int(VI_HNDLR) << 0 << int(VI_ERROR_HNDLR_NINSTALLED);
        QTest::newRow("suspended, none installed")
            << false << srq << int(VI_SUSPEND_HNDLR) << 0 << int(VI_ERROR_HNDLR_NINSTALLED);
        // A handler cannot be both called and suspended, so the two bits exclude each other. The
        // queue is independent of them and goes with either, as the next row shows for active
        // handlers.
        QTest::newRow("handler and suspended")
            << true << srq << int(VI_HNDLR | VI_SUSPEND_HNDLR) << 0 << int(VI_ERROR_INV_MECH);
        QTest::newRow("queue and handler")
            << true << srq << int(VI_QUEUE | VI_HNDLR) << 0 << int(VI_SUCCESS);
        // Zero names no mechanism and so there is nothing to enable. The next row is its
        // counterpart, with a bit that means nothing.
        QTest::newRow("no mechanism") << true << srq << 0 << 0 << int(VI_ERROR_INV_MECH);
        QTest::newRow("unknown mechanism bit") << true << srq << 8 << 0 << int(VI_ERROR_INV_MECH);
        QTest::newRow("all mechanisms")
            << true << srq << int(VI_ALL_MECH) << 0 << int(VI_ERROR_INV_MECH);
        // The constant for all enabled events makes sense for waiting, disabling or discarding,
        // but it names no event that could be switched on.
        QTest::newRow("all enabled events")
            << true << uint(VI_ALL_ENABLED_EVENTS) << int(VI_QUEUE) << 0 << int(VI_ERROR_INV_EVENT);
        QTest::newRow("event of another interface")
            << true << uint(VI_EVENT_TRIG) << int(VI_QUEUE) << 0 << int(VI_ERROR_INV_EVENT);
        QTest::newRow("a filter context")
            << false << srq << int(VI_QUEUE) << 1 << int(VI_ERROR_INV_CONTEXT);
    }
    void eventMechanismRules() {
        QFETCH(bool, handlerInstalled);
        QFETCH(uint, event);
        QFETCH(int, mechanism);
        QFETCH(int, context);
        ViSession vi = open(kMeter);
        HandlerLog log;
        if (handlerInstalled)
            QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
        // Kept in a variable because the steps that follow depend on it: only a mechanism that was
        // really enabled can be enabled again and then disabled.
        const ViStatus st =
            viEnableEvent(vi, ViEventType(event), ViUInt16(mechanism), ViEventFilter(context));
        QTEST(int(st), "status");
        if (st == VI_SUCCESS) {
            // A second time: already so.
            QCOMPARE(viEnableEvent(vi, ViEventType(event), ViUInt16(mechanism), VI_NULL),
                     VI_SUCCESS_EVENT_EN);
            // The first disabling takes effect. The second finds it already off and says so with a
            // success code, the mirror image of the enabling above.
            QCOMPARE(viDisableEvent(vi, ViEventType(event), ViUInt16(mechanism)), VI_SUCCESS);
            QCOMPARE(viDisableEvent(vi, ViEventType(event), ViUInt16(mechanism)),
                     VI_SUCCESS_EVENT_DIS);
        }
        viClose(vi);
    }

    void handlerInstallRules() {
        ViSession vi = open(kMeter);
        HandlerLog log, other;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, nullptr, &log), VI_ERROR_INV_HNDLR_REF);
        QCOMPARE(viInstallHandler(vi, VI_EVENT_TRIG, handlerA, &log), VI_ERROR_INV_EVENT);
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
        // One function with two user values gives two installations, and both succeed. An
        // installation is identified by the pair, so the calls below have to name both parts.
        QCOMPARE(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &other), VI_SUCCESS);
        // The same handler with another user value is another installation.
        QCOMPARE(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerB, &log),
                 VI_ERROR_INV_HNDLR_REF);
        // Removes the installation with this user value alone. The event raised further down must
        // still arrive through the other one.
        QCOMPARE(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log), VI_SUCCESS);
        QCOMPARE(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, handlerA, &log),
                 VI_ERROR_INV_HNDLR_REF);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        other.waitFor(1);
        // The event went to the remaining installation and nowhere else.
        QVERIFY(log.calls.empty());
        // VI_ANY_HNDLR: every handler of the type, whatever its user value.
        QCOMPARE(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, VI_ANY_HNDLR, nullptr), VI_SUCCESS);
        // After a removal of all handlers, asking again reports that none is installed, which
        // differs from the status for a handler that is not found.
        QCOMPARE(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, VI_ANY_HNDLR, nullptr),
                 VI_ERROR_HNDLR_NINSTALLED);
        viClose(vi);
    }

    // ---- Event contexts and the queue ----

    // viWaitOnEvent hands out a context to read attributes from and close;
    // the queue keeps VI_ATTR_MAX_QUEUE_LENGTH occurrences, a length fixed
    // once events are enabled.
    void eventContextsAndTheQueue() {
        ViSession vi = open(kMeter);
        // Has to come before the enabling, since the length is read-only from then on. Two is
        // enough to let the third raise below overflow the queue.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 2), VI_SUCCESS);
        ViEventType type = 0;
        ViEvent context = VI_NULL;
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &context), VI_ERROR_NENABLED);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 10), VI_ERROR_ATTR_READONLY);
        // Three occurrences for two places. The queue keeps the older ones and the newest is
        // dropped.
        for (int i = 0; i < 3; ++i)
            g_fake.events->raise(VI_EVENT_SERVICE_REQ);
        // The status tells the caller that another occurrence is waiting behind the one just
        // handed out.
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, &context),
                 VI_SUCCESS_QUEUE_NEMPTY);
        QVERIFY(context != VI_NULL);
        ViEventType fromContext = 0;
        QCOMPARE(viGetAttribute(context, VI_ATTR_EVENT_TYPE, &fromContext), VI_SUCCESS);
        QCOMPARE(fromContext, ViEventType(VI_EVENT_SERVICE_REQ));
        // A service request carries no transfer's attributes; none is writable.
        ViStatus status = 0;
        QCOMPARE(viGetAttribute(context, VI_ATTR_STATUS, &status), VI_ERROR_NSUP_ATTR);
        QCOMPARE(viSetAttribute(context, VI_ATTR_EVENT_TYPE, 0), VI_ERROR_ATTR_READONLY);
        // The context is the caller's to close. Its handle is then invalid, which the second
        // attempt confirms.
        QCOMPARE(viClose(context), VI_SUCCESS);
        QCOMPARE(viClose(context), VI_ERROR_INV_OBJECT);
        // The third occurrence found the queue full.
        QCOMPARE(viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, 0, &type, &context), VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        // A null context is allowed for a caller who only wants to know about the event. Here the
        // queue is empty, which confirms that the third occurrence was not kept.
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
        // The session's contexts go with it.
        viClose(vi);
        // The second context was never closed by the test, so its handle has to have been released
        // by closing the session.
        QCOMPARE(viGetAttribute(context, VI_ATTR_EVENT_TYPE, &fromContext), VI_ERROR_INV_OBJECT);
    }

    // ---- Asynchronous transfers ----

    void asyncReadCompletesWithItsAttributes() {
        ViSession vi = open(kMeter);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
        char buf[16] = {};
        ViJobId job = VI_NULL;
        // Returns while the read still waits in the instrument: the reply that ends it is set only
        // further down. The buffer has to stay in place until the completion arrives.
        QCOMPARE(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
        QVERIFY(job != VI_NULL && job != 1);
        {
            std::unique_lock<std::mutex> guard(g_fake.mutex);
            g_fake.changed.wait(guard, [] { return g_fake.readsWaiting > 0; });
            g_fake.reply = "hello";
            g_fake.changed.notify_all();
        }
        ViEventType type = 0;
        ViEvent context = VI_NULL;
        // The wait needs no time limit, since the reply has been given and the job is bound to
        // complete.
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, &type, &context),
                 VI_SUCCESS);
        // Starts with a value that is not VI_SUCCESS, so an attribute that was never written
        // cannot pass the comparison.
        ViStatus status = -1;
        ViJobId id = 0;
        ViUInt32 count32 = 0;
        ViUInt64 count64 = 0;
        ViBuf buffer = nullptr;
        char name[256] = {};
        QCOMPARE(viGetAttribute(context, VI_ATTR_STATUS, &status), VI_SUCCESS);
        QCOMPARE(viGetAttribute(context, VI_ATTR_JOB_ID, &id), VI_SUCCESS);
        QCOMPARE(viGetAttribute(context, VI_ATTR_RET_COUNT_32, &count32), VI_SUCCESS);
        QCOMPARE(viGetAttribute(context, VI_ATTR_RET_COUNT_64, &count64), VI_SUCCESS);
        QCOMPARE(viGetAttribute(context, VI_ATTR_BUFFER, &buffer), VI_SUCCESS);
        QCOMPARE(viGetAttribute(context, VI_ATTR_OPER_NAME, name), VI_SUCCESS);
        QCOMPARE(status, VI_SUCCESS);
        QCOMPARE(id, job);
        // "hello" has five characters. The count exists in two widths, and each is written through
        // a variable of its own size.
        QCOMPARE(count32, 5u);
        QCOMPARE(count64, ViUInt64(5));
        // The attribute must be the very pointer passed to viReadAsync. Both are cast to void *
        // because their character types differ.
        QCOMPARE(static_cast<void *>(buffer), static_cast<void *>(buf));
        QCOMPARE(QByteArray(name), QByteArray("viReadAsync"));
        QCOMPARE(QByteArray(buf, 5), QByteArray("hello"));
        viClose(context);
        viClose(vi);
    }

    // Jobs run in the order queued; completion reaches handlers too.
    void asyncWritesInOrderToAHandler() {
        ViSession vi = open(kMeter);
        HandlerLog log;
        QCOMPARE(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, handlerA, &log), VI_SUCCESS);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
        g_fake.written.clear();
        ViJobId first = 0, second = 0;
        // The strings are literals, which last as long as the program, so the jobs can use them
        // after these calls have returned.
        QCOMPARE(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("ONE;"), 4, &first), VI_SUCCESS);
        QCOMPARE(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("TWO"), 3, &second), VI_SUCCESS);
        QVERIFY(first != second);
        const std::string io = eventText(VI_EVENT_IO_COMPLETION);
        // The job ids in the log show that the completions arrive in the order of the calls, and
        // written below shows the same for the data.
        QCOMPARE(log.waitFor(2),
                 (std::vector<std::string>{"A " + io + " " + std::to_string(first),
                                           "A " + io + " " + std::to_string(second)}));
        QCOMPARE(g_fake.written, std::string("ONE;TWO"));
        viClose(vi);
    }

    // viTerminate ends a running job by cancelling its transfer (the session
    // works on) and a queued one before it starts; both complete with
    // VI_ERROR_ABORT.
    void terminateJobs() {
        ViSession vi = open(kMeter);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
        g_fake.written.clear();
        char buf[16] = {};
        ViJobId reading = 0, writing = 0;
        QCOMPARE(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &reading), VI_SUCCESS);
        QCOMPARE(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("NEVER"), 5, &writing), VI_SUCCESS);
        {
            // Once the read is known to wait in the instrument, the write is certain to be still
            // queued behind it. That gives one running and one waiting job.
            std::unique_lock<std::mutex> guard(g_fake.mutex);
            g_fake.changed.wait(guard, [] { return g_fake.readsWaiting > 0; });
        }
        // Waits for the next completion and returns the status of its job, with the id in the
        // argument. The comparison is with less than VI_SUCCESS because a success code such as
        // VI_SUCCESS_QUEUE_NEMPTY is positive. VI_ERROR_SYSTEM_ERROR marks a failure of the wait
        // itself.
        auto completion = [&](ViJobId &job) {
            ViEvent context = VI_NULL;
            ViStatus status = 0;
            if (viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, nullptr, &context) <
                VI_SUCCESS)
                return ViStatus(VI_ERROR_SYSTEM_ERROR);
            viGetAttribute(context, VI_ATTR_JOB_ID, &job);
            viGetAttribute(context, VI_ATTR_STATUS, &status);
            viClose(context);
            return status;
        };
        ViJobId done = 0;
        // The queued job goes first. Its completion has to arrive while the read is still running,
        // so it cannot be left until the queue reaches it.
        QCOMPARE(viTerminate(vi, VI_NULL, writing), VI_SUCCESS);
        QCOMPARE(completion(done), VI_ERROR_ABORT);
        QCOMPARE(done, writing);
        QCOMPARE(viTerminate(vi, VI_NULL, reading), VI_SUCCESS);
        QCOMPARE(completion(done), VI_ERROR_ABORT);
        QCOMPARE(done, reading);
        // The write was ended before its turn, so not a byte of "NEVER" may have got to the
        // instrument.
        QCOMPARE(g_fake.written, std::string());
        // A job that has completed has no valid id any more, and ending it twice is an error.
        QCOMPARE(viTerminate(vi, VI_NULL, reading), VI_ERROR_INV_JOB_ID);
        QCOMPARE(viTerminate(vi, 1, VI_NULL), VI_ERROR_INV_DEGREE);
        // The session reads on.
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            // No notification is needed because no read is waiting yet: the one below finds the
            // reply at its first check. It would return VI_ERROR_ABORT if the cancel of the
            // earlier job were still in force.
            g_fake.reply = "on";
        }
        ViUInt32 got = 0;
        QCOMPARE(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got), VI_SUCCESS);
        QCOMPARE(QByteArray(buf, int(got)), QByteArray("on"));
        viClose(vi);
    }

    // At viClose a running job is cancelled and a queued one dropped: once
    // it returns, no job touches its buffer and no instrument is left.
    void closeWithJobsPending() {
        // Compared with the count after the close, so the test does not depend on whether other
        // instruments exist.
        const int before = g_fake.instruments;
        ViSession vi = open(kMeter);
        QCOMPARE(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
        char running[8], queued[8];
        // The pattern makes a stray write visible: neither job delivers data, so both buffers must
        // look the same afterwards.
        std::memset(running, 'Z', sizeof running);
        std::memset(queued, 'Z', sizeof queued);
        ViJobId job = 0;
        const int reads = g_fake.reads;
        QCOMPARE(viReadAsync(vi, reinterpret_cast<ViPBuf>(running), sizeof running, &job),
                 VI_SUCCESS);
        QCOMPARE(viReadAsync(vi, reinterpret_cast<ViPBuf>(queued), sizeof queued, &job),
                 VI_SUCCESS);
        {
            std::unique_lock<std::mutex> guard(g_fake.mutex);
            // Makes sure that the first job is really in the instrument, so that the close has a
            // running transfer to cancel and not just two queued ones.
            g_fake.changed.wait(guard, [] { return g_fake.readsWaiting > 0; });
        }
        QCOMPARE(viClose(vi), VI_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            // A reply offered too late. If a job were still alive after the close, it would take
            // the text and overwrite its buffer.
            g_fake.reply = "late";
            g_fake.changed.notify_all();
            QCOMPARE(g_fake.instruments, before);
            // One read was begun, the running one. The queued job was dropped without ever
            // reaching the instrument.
            QCOMPARE(g_fake.reads, reads + 1);
            // Removed again so that a read in a later test does not pick it up.
            g_fake.reply.clear();
        }
        QCOMPARE(QByteArray(running, 8), QByteArray(8, 'Z'));
        QCOMPARE(QByteArray(queued, 8), QByteArray(8, 'Z'));
        QCOMPARE(viReadAsync(vi, reinterpret_cast<ViPBuf>(running), 1, &job), VI_ERROR_INV_OBJECT);
    }

    // ---- Attribute clauses in search expressions ----

    void attributeClauses_data() {
        QTest::addColumn<QString>("expr");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("found");
        // Expected names are given in sorted order, because the test sorts what it found before
        // comparing.
        const QStringList port{kPort}, meter{kMeter}, both{kPort, kMeter};
        const int ok = VI_SUCCESS, none = VI_ERROR_RSRC_NFOUND, bad = VI_ERROR_INV_EXPR;
        // (The catalog may hold LAN names of an earlier test's alias file.)
        QTest::newRow("stored default") << "(ASRL|GPIB)?*{VI_ATTR_ASRL_BAUD == 9600}" << ok << port;
        QTest::newRow("computed") << "(ASRL|GPIB)?*{VI_ATTR_INTF_TYPE == 1}" << ok << meter;
        QTest::newRow("hexadecimal") << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 0xA}" << ok << both;
        // The fake would answer 42 for any interface. The GPIB name is still not found, so the
        // core has to check first whether the resource has the attribute.
        QTest::newRow("the backend's live value")
            << "?*INSTR{VI_ATTR_ASRL_AVAIL_NUM >= 42}" << ok << port;
        // The quoted text is a search pattern like the one before the clause, wildcards included,
        // and it ignores case: "gpib" finds GPIB0.
        QTest::newRow("string pattern")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME == \"gpib?*\"}" << ok << meter;
        QTest::newRow("string unequal")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME != \"gpib?*\"}" << ok << port;
        QTest::newRow("empty string")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME == \"\"}" << none << QStringList{};
        // The serial port has interface type 4 and a timeout of 2000, so both halves hold. For the
        // meter the negated group is false.
        QTest::newRow("not, and, grouping")
            << "(ASRL|GPIB)?*{!(VI_ATTR_INTF_TYPE == 1) && VI_ATTR_TMO_VALUE >= 2000}" << ok
            << port;
        // With the and first, the left part is false for both, and interface number 0 lets both
        // in. If the or were bound first, the type would have to be 4 in any case and the meter
        // would be missing.
        QTest::newRow("or binds last") << "(ASRL|GPIB)?*{VI_ATTR_INTF_TYPE == 4 && "
                                          "VI_ATTR_TMO_VALUE < 0 || VI_ATTR_INTF_NUM == 0}"
                                       << ok << both;
        // The timeout is unsigned and -1 is not. Converted to unsigned, -1 would be the largest
        // number and nothing could exceed it, so the comparison has to go by value.
        QTest::newRow("negative against unsigned")
            << "(ASRL|GPIB)?*{VI_ATTR_TMO_VALUE > -1}" << ok << both;
        QTest::newRow("signed attribute")
            << "(ASRL|GPIB)?*{VI_ATTR_ASRL_BREAK_LEN > -1}" << ok << port;
        // Unequal does not hold for an attribute that is absent: the resource fails the clause
        // instead of passing it.
        QTest::newRow("attribute the resource lacks")
            << "GPIB?*{VI_ATTR_ASRL_BAUD != 1}" << none << QStringList{};
        QTest::newRow("blank before the clause") << "ASRL?* {VI_ATTR_INTF_NUM == 0}" << ok << port;
        // From here on the clauses are malformed. The pattern in front would match both names, so
        // an empty result together with this status shows that the clause is checked and not
        // skipped.
        QTest::newRow("empty clause") << "(ASRL|GPIB)?*{}" << bad << QStringList{};
        QTest::newRow("no comparison") << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR}" << bad << QStringList{};
        QTest::newRow("unknown attribute")
            << "(ASRL|GPIB)?*{VI_ATTR_NO_SUCH == 1}" << bad << QStringList{};
        QTest::newRow("string for a number")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == \"x\"}" << bad << QStringList{};
        QTest::newRow("number for a string")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME == 5}" << bad << QStringList{};
        QTest::newRow("ordering strings")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME > \"a\"}" << bad << QStringList{};
        QTest::newRow("unclosed group")
            << "(ASRL|GPIB)?*{(VI_ATTR_TERMCHAR == 10}" << bad << QStringList{};
        QTest::newRow("unopened group")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 10)}" << bad << QStringList{};
        QTest::newRow("trailing operator")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 10 &&}" << bad << QStringList{};
        // Twenty nines are more than 64 bits can hold (the limit is 18446744073709551615). The
        // number must be refused and not wrapped.
        QTest::newRow("number too large")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 99999999999999999999}" << bad << QStringList{};
        QTest::newRow("unclosed clause")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 10" << bad << QStringList{};
        QTest::newRow("two closing braces")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 10}}" << bad << QStringList{};
        QTest::newRow("unclosed string")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME == \"a}" << bad << QStringList{};
        QTest::newRow("bad pattern")
            << "(ASRL|GPIB)?*{VI_ATTR_RSRC_NAME == \"[\"}" << bad << QStringList{};
        QTest::newRow("single ampersand")
            << "(ASRL|GPIB)?*{VI_ATTR_TERMCHAR == 10 & VI_ATTR_TERMCHAR == 10}" << bad
            << QStringList{};
    }
    void attributeClauses() {
        QFETCH(QString, expr);
        QFETCH(QStringList, found);
        // Clauses may need a session on a resource to read its attributes. The count is compared
        // at the end, for the malformed clauses as well as for the good ones.
        const int before = g_fake.instruments;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        QTEST(int(viFindRsrc(m_rm, expr.toLatin1().constData(), &list, &count, name)), "status");
        QStringList names;
        for (ViUInt32 i = 0; i < count; ++i) {
            names << QString::fromLatin1(name);
            viFindNext(list, name);
        }
        // An expression that fails or finds nothing leaves the list at VI_NULL, and there is
        // nothing to close.
        if (list != VI_NULL)
            viClose(list);
        names.sort();
        QCOMPARE(names, found);
        // The sessions opened to read attributes are closed again.
        QCOMPARE(g_fake.instruments, before);
    }

    // Nesting costs memory, not stack: neither compiling nor matching recurses.
    void deeplyNestedClause() {
        const int depth = 200000;
        // Builds 200000 opening parentheses, 200001 negations, one comparison and the closing
        // parentheses. One call frame per level would be likely to overflow the stack.
        std::string clause = std::string(depth, '(') + std::string(depth + 1, '!') +
                             "VI_ATTR_TERMCHAR == 10" + std::string(depth, ')');
        AttributeFilter filter;
        QCOMPARE(filter.compile(clause), VI_SUCCESS);
        int reads = 0;
        // Returning true tells the filter that the attribute exists and v holds its value. Ten
        // makes the inner comparison true, and the odd number of negations turns it into false.
        const bool match = filter.matches([&](ViAttr attr, AttrValue &v) {
            ++reads;
            v.number = attr == VI_ATTR_TERMCHAR ? 10 : 0;
            return true;
        });
        QCOMPARE(match, false);  // an odd number of negations
        // The comparison occurs once in the clause, so its attribute is read once, however deep it
        // is nested.
        QCOMPARE(reads, 1);
    }

    // A link that cannot wait less than a time stores that time instead.
    void shortestTimeout_data() {
        QTest::addColumn<uint>("set");
        QTest::addColumn<uint>("stored");
        // VI_TMO_IMMEDIATE is 0 and below the floor of 1 ms, so 1 is stored. The rows at and above
        // the floor keep their value.
        QTest::newRow("immediate") << uint(VI_TMO_IMMEDIATE) << 1u;
        QTest::newRow("at the floor") << 1u << 1u;
        QTest::newRow("above") << 10u << 10u;
        // Infinite is the largest number of the type and also a marker. It must pass through the
        // floor unchanged.
        QTest::newRow("infinite") << uint(VI_TMO_INFINITE) << uint(VI_TMO_INFINITE);
    }
    void shortestTimeout() {
        QFETCH(uint, set);
        Capabilities c;
        c.minTimeoutMs = 1;
        g_fake.caps = c;
        ViSession vi = open(kSocket);
        // The floor has to be remembered from the open, because the instrument no longer declares
        // it when the attribute is set below.
        g_fake.caps.reset();
        QCOMPARE(viSetAttribute(vi, VI_ATTR_TMO_VALUE, set), VI_SUCCESS);
        ViUInt32 tmo = 12345;
        // Reads the value back, since setting reports plain success even when it stores a longer
        // time than asked for. The starting value of 12345 occurs in no row.
        QCOMPARE(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
        QTEST(uint(tmo), "stored");
        viClose(vi);
    }
};

// As no test needs a window, a QCoreApplication is enough. The include below brings in the moc
// output for the class defined in this source file.
QTEST_GUILESS_MAIN(TestVisaCore)
#include "tst_visa_core.moc"
