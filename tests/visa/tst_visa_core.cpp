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
#include "runtime.h"
#include "thread_state.h"

using namespace pvisa;

namespace {

const char *kPort = "ASRL/dev/fake0::INSTR";
const char *kMeter = "GPIB0::3::INSTR";
const char *kSocket = "TCPIP0::192.0.2.50::5025::SOCKET";

// One fake instrument at a time; the test reaches it through these.
struct FakeState {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    int readsWaiting = 0;  // reads inside the instrument, waiting for a reply
    std::string reply;
    AttrMap initial;
    ViAttrState lastBaud = 0;
    int locks = 0;
    bool refuseLock = false;
    EventSink *events = nullptr;
    // What the next instrument declares (unset: as its interface suggests),
    // and what the core asked of it.
    std::optional<Capabilities> caps;
    std::string written;
    bool writtenWithEnd = false;
    std::string calls;
    int probes = 0;
};
FakeState g_fake;

class FakeInstrument : public Instrument {
public:
    explicit FakeInstrument(const ResourceName &name) : m_serial(name.intfType == VI_INTF_ASRL) {}
    Capabilities capabilities() const override {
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
        g_fake.written.append(reinterpret_cast<const char *>(buf), cnt);
        g_fake.writtenWithEnd = end;
        written = cnt;
        return VI_SUCCESS;
    }
    // Waits for a reply, or for ever until cancelled.
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &, ViUInt32 &got) override {
        std::unique_lock<std::mutex> guard(g_fake.mutex);
        ++g_fake.readsWaiting;
        g_fake.changed.notify_all();
        g_fake.changed.wait(guard, [] { return g_fake.cancelled || !g_fake.reply.empty(); });
        --g_fake.readsWaiting;
        if (g_fake.cancelled)
            return VI_ERROR_ABORT;
        got = ViUInt32(std::min<size_t>(cnt, g_fake.reply.size()));
        std::memcpy(buf, g_fake.reply.data(), got);
        g_fake.reply.clear();
        return VI_SUCCESS;
    }
    ViStatus readStb(ViUInt16 &stb, const IoSettings &) override {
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
        if (attr != VI_ATTR_ASRL_BAUD)
            return VI_SUCCESS;
        if (value == 12345)
            return VI_ERROR_NSUP_ATTR_STATE;
        g_fake.lastBaud = value;
        return VI_SUCCESS;
    }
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
        std::lock_guard<std::mutex> guard(g_fake.mutex);
        g_fake.cancelled = true;
        g_fake.changed.notify_all();
    }
    void resumeAfterCancel() override {
        std::lock_guard<std::mutex> guard(g_fake.mutex);
        g_fake.cancelled = false;
    }
    ViStatus lock(ViAccessMode, ViUInt32, const std::string &) override {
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
        ++g_fake.probes;
        return name.host == "192.0.2.50";
    }
    bool listsNamed(const ResourceName &name) const override {
        return name.intfType == VI_INTF_TCPIP;
    }
    ViStatus open(const ResourceName &name, size_t, ViUInt32, const AttrMap &initial,
                  EventSink &events, std::unique_ptr<Instrument> &out) override {
        g_fake.initial = initial;
        g_fake.events = &events;
        g_fake.cancelled = false;
        out = std::make_unique<FakeInstrument>(name);
        return VI_SUCCESS;
    }
};

}  // namespace

namespace pvisa {
std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<FakeBackend>());
    return backends;
}
}  // namespace pvisa

class TestVisaCore : public QObject {
    Q_OBJECT

    ViSession m_rm = VI_NULL;

    ViSession open(const char *name) {
        ViSession vi = VI_NULL;
        if (ViStatus st = viOpen(m_rm, name, VI_NO_LOCK, 0, &vi); st != VI_SUCCESS)
            qWarning("viOpen(%s) failed: 0x%08X", name, unsigned(st));
        return vi;
    }

private slots:
    void initTestCase() {
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        QCOMPARE(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() { viClose(m_rm); }

    void attributesGoThroughTheBackend() {
        ViSession vi = open(kPort);
        // The session's initial values reach the backend at open.
        QCOMPARE(g_fake.initial.at(VI_ATTR_ASRL_BAUD), ViAttrState(9600));
        QCOMPARE(g_fake.initial.at(VI_ATTR_TMO_VALUE), ViAttrState(2000));
        // A value the device refuses is not stored, and its status is the caller's.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 12345), VI_ERROR_NSUP_ATTR_STATE);
        ViUInt32 baud = 0;
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
        QCOMPARE(baud, 9600u);
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 19200), VI_SUCCESS);
        QCOMPARE(g_fake.lastBaud, ViAttrState(19200));
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
        QCOMPARE(baud, 19200u);
        // A value out of the standard's range never reaches the backend.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_DATA_BITS, 9), VI_ERROR_NSUP_ATTR_STATE);
        // Live values come from the backend.
        ViUInt32 avail = 0;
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
        const uint i16 = VI_ATTR_ASRL_BREAK_LEN, u16 = VI_ATTR_IO_PROT, u32 = VI_ATTR_TMO_VALUE,
                   u8 = VI_ATTR_TERMCHAR;
        QTest::newRow("i16 0x7FFF") << i16 << 0x7FFFull << true;
        QTest::newRow("i16 0xFFFF (-1 in 16 bits)") << i16 << 0xFFFFull << true;
        QTest::newRow("i16 0x10000") << i16 << 0x10000ull << false;
        QTest::newRow("i16 -1") << i16 << 0xFFFFFFFFFFFFFFFFull << true;
        QTest::newRow("i16 -32768") << i16 << 0xFFFFFFFFFFFF8000ull << true;
        QTest::newRow("i16 -32769") << i16 << 0xFFFFFFFFFFFF7FFFull << false;
        QTest::newRow("i16 -65535") << i16 << 0xFFFFFFFFFFFF0001ull << false;
        QTest::newRow("i16 sign in the upper half only") << i16 << 0xFFFFFFFF00008000ull << false;
        QTest::newRow("u16 0xFFFF") << u16 << 0xFFFFull << true;
        QTest::newRow("u16 0x10000") << u16 << 0x10000ull << false;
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
            g_fake.changed.wait(guard, [] { return g_fake.readsWaiting > 0; });
        }
        // Neither call waits behind the read.
        QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 38400), VI_SUCCESS);
        ViUInt32 avail = 0;
        QCOMPARE(viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            g_fake.reply = "done";
            g_fake.changed.notify_all();
        }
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
        ViAccessMode state = 99;
        QCOMPARE(viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        QCOMPARE(state, ViAccessMode(VI_NO_LOCK));
        // Refused by a session of this process: the backend's lock is given back.
        QCOMPARE(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        QCOMPARE(viLock(b, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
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
        QTest::newRow("gpib, nothing declared") << kMeter << 0 << false << true << nsup << nsup
                                                << noEvent << "clear " << QByteArray("X");
        QTest::newRow("gpib, bus operations without REN")
            << kMeter << 1 << false << true << ok << nsup << ok << "stb trigger clear "
            << QByteArray("X");
        QTest::newRow("serial name, bus operations and REN")
            << kPort << (1 | 2) << false << true << ok << ok << ok << "stb trigger clear ren "
            << QByteArray("X");
        QTest::newRow("no END, strings off") << kSocket << (4 | 8) << false << false << nsup << nsup
                                             << noEvent << "clear " << QByteArray("X");
        // The reply to "*STB?" never comes: the fake's reads end at once.
        QTest::newRow("no END, strings on")
            << kSocket << (4 | 8) << true << false << int(VI_ERROR_ABORT) << nsup << noEvent
            << "flush " << QByteArray("X*STB?\n*TRG\n*CLS\n");
        QTest::newRow("serial END modes, END_OUT termchar")
            << kPort << (4 | 16) << true << true << int(VI_ERROR_ABORT) << nsup << noEvent
            << "flush " << QByteArray("X\n*STB?\n\n*TRG\n\n*CLS\n\n");
    }
    void operationsFollowCapabilities() {
        QFETCH(QString, name);
        QFETCH(int, caps);
        QFETCH(bool, strings);
        Capabilities c;
        c.statusByte = c.trigger = c.clear = c.serviceRequests = caps & 1;
        c.ren = caps & 2;
        c.strings4882 = caps & 4;
        c.end = caps & 8    ? Capabilities::End::None
                : caps & 16 ? Capabilities::End::SerialModes
                            : Capabilities::End::WithData;
        g_fake.caps = c;
        ViSession vi = open(name.toLatin1().constData());
        g_fake.caps.reset();
        QVERIFY(vi != VI_NULL);
        g_fake.written.clear();
        g_fake.calls.clear();
        if (strings)
            QCOMPARE(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
        if (caps & 16)
            QCOMPARE(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            g_fake.cancelled = true;  // reads end at once: the fake has no reply
        }
        ViUInt32 n = 0;
        QCOMPARE(viWrite(vi, reinterpret_cast<ViConstBuf>("X"), 1, &n), VI_SUCCESS);
        QTEST(g_fake.writtenWithEnd, "end");
        ViUInt16 stb = 0;
        QTEST(int(viReadSTB(vi, &stb)), "stbStatus");
        viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT);
        viClear(vi);
        QTEST(int(viGpibControlREN(vi, VI_GPIB_REN_ASSERT)), "renStatus");
        QTEST(int(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL)), "srqStatus");
        QTEST(QString::fromLatin1(g_fake.calls.c_str()), "calls");
        QTEST(QByteArray::fromStdString(g_fake.written), "written");
        {
            std::lock_guard<std::mutex> guard(g_fake.mutex);
            g_fake.cancelled = false;
        }
        viClose(vi);
    }

    // Names of the alias file are listed when a backend claims them, of any
    // interface type; names that reach a listed resource are not listed twice.
    void aliasFileNamesListedByTheirBackend() {
        QTemporaryFile aliases;
        QVERIFY(aliases.open());
        aliases.write(
            "lan7 = TCPIP::192.0.2.7::INSTR\n"
            "sock = TCPIP0::192.0.2.8::5025::SOCKET\n"
            "meter = GPIB0::3::0::INSTR\n"
            "other = GPIB0::4::INSTR\n");
        aliases.close();
        qputenv("PARLANTO_VISA_ALIASES", aliases.fileName().toLocal8Bit());
        ViSession rm = VI_NULL;
        QCOMPARE(viOpenDefaultRM(&rm), VI_SUCCESS);
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        QStringList found;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        QCOMPARE(viFindRsrc(rm, "?*", &list, &count, name), VI_SUCCESS);
        for (ViUInt32 i = 0; i < count; ++i) {
            found << QString::fromLatin1(name);
            viFindNext(list, name);
        }
        viClose(list);
        found.sort();
        QCOMPARE(found, QStringList({"ASRL/dev/fake0::INSTR", "GPIB0::3::INSTR",
                                     "TCPIP0::192.0.2.7::inst0::INSTR",
                                     "TCPIP0::192.0.2.8::5025::SOCKET"}));
        char alias[256] = {};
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
        QTest::newRow("answers") << "TCPIP::192.0.2.50::INSTR" << int(VI_SUCCESS)
                                 << "TCPIP0::192.0.2.50::inst0::INSTR" << 1;
        QTest::newRow("socket answers") << "tcpip0::192.0.2.50::5025::socket" << int(VI_SUCCESS)
                                        << "TCPIP0::192.0.2.50::5025::SOCKET" << 1;
        QTest::newRow("silent") << "TCPIP0::192.0.2.51::inst0::INSTR" << int(VI_ERROR_RSRC_NFOUND)
                                << "" << 1;
        QTest::newRow("pattern") << "TCPIP0::192.0.2.50::?*" << int(VI_ERROR_RSRC_NFOUND) << ""
                                 << 0;
        QTest::newRow("listed already")
            << "GPIB0::3::INSTR" << int(VI_SUCCESS) << "GPIB0::3::INSTR" << 0;
        QTest::newRow("nobody opens it")
            << "USB0::0x1::0x2::SN::INSTR" << int(VI_ERROR_RSRC_NFOUND) << "" << 0;
    }
    void typedNameProbed() {
        QFETCH(QString, expr);
        g_fake.probes = 0;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        QTEST(int(viFindRsrc(m_rm, expr.toLatin1().constData(), &list, &count, name)), "status");
        QTEST(QString::fromLatin1(name), "found");
        QTEST(g_fake.probes, "probes");
        if (list != VI_NULL) {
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
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
        sink->raise(VI_EVENT_SERVICE_REQ);
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        // Raised from another thread once we wait: the raise must wake us.
        std::atomic<pid_t> waiterTid{currentThreadId()};
        std::thread device([&] {
            waitUntilSleeping(waiterTid, [] { return true; });
            sink->raise(VI_EVENT_SERVICE_REQ);
        });
        QCOMPARE(viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, VI_TMO_INFINITE, &type, nullptr),
                 VI_SUCCESS);
        device.join();
        sink->raise(VI_EVENT_SERVICE_REQ);
        QCOMPARE(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
        QCOMPARE(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
        viClose(vi);
    }
};

QTEST_GUILESS_MAIN(TestVisaCore)
#include "tst_visa_core.moc"
