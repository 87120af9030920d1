// VXI-11 instruments through the runtime, against parlanto-instrument-server
// on a loopback address of this test's own: names, reads and writes with
// their END and termination rules, the 488.2 operations, locks held by
// another client of the server, service requests over the interrupt
// channel, time-outs recovered through the abort channel, viTerminate and
// viClose during a read. The server registers with the machine's
// portmapper (the CTest fixture starts one when none runs).
#include <dlfcn.h>

#include <QtTest>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "InstrumentServer.h"
#include "blocked_read.h"
#include "net.h"
#include "rpc_client.h"
#include "vxi11.h"

using namespace pvisa::lan;
using parlanto::VisaLibrary;

// QTest keeps the values of a data table in QVariants, so a column type that Qt does not know must
// be declared here before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(ViStatus)
Q_DECLARE_METATYPE(std::string)

namespace {

// The server is started on this address, and name(), OtherClient and the expected attribute texts
// are built from the same constant, so a change here moves them together.
const char kHost[] = "127.0.0.32";
// The whole reply with its line feed, 42 bytes. Tests compare against it byte for byte and take
// counts from its size, so the text must match what the server's inst0 answers.
const char kIdn[] = "Ostvale Instruments,DM-3065,OV000123,1.02\n";

std::string name(const char *device) {
    return std::string("TCPIP0::") + kHost + "::" + device + "::INSTR";
}

// Only a TCP connection to the portmapper's port is tried, for at most 2 s, and no RPC call is
// sent. The connection closes when conn goes out of scope.
bool portmapperAnswers() {
    std::unique_ptr<Connection> conn;
    return Connection::open("127.0.0.1", rpc::pmap::kPort, deadlineIn(2000), nullptr, conn) ==
           VI_SUCCESS;
}

// Another client of the same server, speaking VXI-11 itself: holds locks
// the runtime has to respect.
class OtherClient {
public:
    // Goes straight to the core port the server reported, so no portmapper lookup is involved. The
    // link is made without a lock. False means that the transport failed or that the device
    // refused the link; lock(), unlock() and write() need a true result first.
    bool connect(uint16_t port) {
        std::unique_ptr<Connection> conn;
        if (Connection::open(kHost, port, deadlineIn(2000), nullptr, conn) != VI_SUCCESS)
            return false;
        m_client = std::make_unique<rpc::Client>(std::move(conn));
        vxi11::CreateLinkResp resp;
        if (!call(vxi11::CreateLink, vxi11::CreateLinkParms{1, false, 0, "inst0"}, resp) ||
            resp.error != vxi11::NoError)
            return false;
        m_lid = resp.lid;
        return true;
    }
    // The flags are 0, so the call does not ask to wait: a lock held elsewhere is answered with
    // DeviceLocked. A failed call gives -1, which keeps a transport failure apart from the
    // device's own error codes.
    int32_t lock() {
        vxi11::DeviceError e;
        return call(vxi11::DeviceLock, vxi11::LockParms{m_lid, 0, 0}, e) ? e.error : -1;
    }
    int32_t unlock() {
        vxi11::DeviceError e;
        return call(vxi11::DeviceUnlock, vxi11::LinkId{m_lid}, e) ? e.error : -1;
    }
    // Sends everything in one device_write with END and does no splitting, so data has to fit the
    // link's maxRecvSize. The parameters only point into data, which is enough because the call is
    // finished before this returns.
    int32_t write(const std::string &data) {
        vxi11::WriteResp resp;
        const vxi11::WriteParms p{
            m_lid,
            1000,
            0,
            vxi11::kFlagEnd,
            {reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size())}};
        return call(vxi11::DeviceWrite, p, resp) ? resp.error : -1;
    }

private:
    // One synchronous call with a limit of 5 s. The client sets at to the place in the reply where
    // the results begin, and decoding starts there. False covers both a failed call and results
    // that do not decode. m_client is used unchecked, so connect() has to come first.
    template <typename A, typename R>
    bool call(uint32_t proc, const A &args, R &resp) {
        const uint32_t xid = m_client->nextXid();
        std::vector<uint8_t> reply;
        size_t at = 0;
        if (m_client->call(vxi11::callRecord(xid, vxi11::kCoreProgram, proc, args), xid, 4096,
                           deadlineIn(5000), reply, at) != VI_SUCCESS)
            return false;
        rpc::XdrReader r(reply.data() + at, reply.size() - at);
        return vxi11::decode(r, resp);
    }

    std::unique_ptr<rpc::Client> m_client;
    int32_t m_lid = 0;
};

}  // namespace

class TestVisaVxi11 : public QObject {
    Q_OBJECT

private:
    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    InstrumentServer m_server;
    ViSession m_rm = VI_NULL;
    uint16_t m_corePort = 0;

    // Fetches entry points that the tests call directly rather than through m_lib. RTLD_NOLOAD
    // gives a handle only when the runtime is already in the process, so m_lib.load() must have
    // run. The dlclose gives back just the reference taken here, so the pointer stays good while
    // m_lib keeps the runtime loaded. A null result is left for the caller to check.
    template <class F>
    F fn(const char *symbol) {
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        F f = h ? reinterpret_cast<F>(dlsym(h, symbol)) : nullptr;
        if (h)
            dlclose(h);
        return f;
    }
    // QVERIFY cannot be used in a function that returns a value, so an unexpected status is logged
    // and turned into VI_NULL, and the caller's own QVERIFY(vi) then fails the test. With an
    // expected error the return value carries nothing to use.
    ViSession open(const std::string &rsrc, ViStatus expected = VI_SUCCESS,
                   ViAccessMode mode = VI_NO_LOCK, ViUInt32 timeout = 0) {
        ViSession vi = VI_NULL;
        const ViStatus st = m_lib.viOpen(m_rm, rsrc.c_str(), mode, timeout, &vi);
        if (st != expected)
            qWarning("viOpen(%s) = 0x%08X", rsrc.c_str(), unsigned(st));
        // Each session starts with 2 s for its I/O. A test that needs another time-out sets it
        // after open(), since a value set here replaces the runtime's default.
        if (st >= VI_SUCCESS)
            m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return st == expected ? vi : VI_NULL;
    }
    ViStatus write(ViSession vi, const std::string &data, ViUInt32 *written = nullptr) {
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             written);
    }
    // The result is cut to the bytes really received and may hold zeros. got starts at 0, so a
    // read that delivers nothing gives an empty string; the status tells that apart from an empty
    // message.
    std::string read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        std::string buf(count, '\0');
        ViUInt32 got = 0;
        const ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.resize(got);
        return buf;
    }
    // status receives the result of the step that ended the query: the write's if it was not
    // exactly VI_SUCCESS, in which case no read is tried, otherwise the read's.
    std::string query(ViSession vi, const std::string &q, ViStatus *status = nullptr) {
        const ViStatus st = write(vi, q);
        if (st != VI_SUCCESS) {
            if (status)
                *status = st;
            return {};
        }
        return read(vi, 4096, status);
    }

private slots:
    // A skip or a failure here keeps QTest from running the test functions. The server has to be
    // up before its port can be asked for, and the runtime has to be loaded before a resource
    // manager can be opened.
    void initTestCase() {
        if (!portmapperAnswers())
            QSKIP("no portmapper runs (rpcbind): VXI-11 cannot be served here");
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        qputenv("PARLANTO_VISA_SIM", "");
        QVERIFY2(m_server.start(PARLANTO_INSTRUMENT_SERVER, kHost,
                                {PARLANTO_TEST_DATA "/vxi11.yaml"}, 4),
                 m_server.error().c_str());
        // The runtime finds this port through the portmapper; OtherClient is given it directly.
        m_corePort = m_server.port("vxi11");
        QVERIFY(m_corePort != 0);
        QVERIFY2(m_lib.load(), m_lib.lastError().c_str());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    // QTest calls this even when initTestCase skipped or failed, so m_rm may still be null. The
    // resource manager is closed first, while the server is still there to answer whatever the
    // close sends.
    void cleanupTestCase() {
        if (m_rm)
            m_lib.viClose(m_rm);
        QCOMPARE(m_server.stop(), 0);
    }

    // The names the server announces must equal the ones name() builds, index by index, because
    // the later tests open their instruments by the built names.
    void readyLines() {
        QCOMPARE(m_server.resource("vxi11", 0), name("inst0"));
        QCOMPARE(m_server.resource("vxi11", 1), name("inst1"));
        QCOMPARE(m_server.resource("vxi11", 2), name("gpib0,5"));
    }

    void names_data() {
        QTest::addColumn<std::string>("rsrc");
        QTest::addColumn<ViStatus>("status");
        QTest::newRow("no device name: inst0")
            << std::string("TCPIP::") + kHost + "::INSTR" << ViStatus(VI_SUCCESS);
        QTest::newRow("inst0") << name("inst0") << ViStatus(VI_SUCCESS);
        QTest::newRow("letter case")
            << std::string("tcpip0::") + kHost + "::INST0::instr" << ViStatus(VI_SUCCESS);
        QTest::newRow("gateway") << name("gpib0,5") << ViStatus(VI_SUCCESS);
        QTest::newRow("a device the server has not")
            << name("inst7") << ViStatus(VI_ERROR_RSRC_NFOUND);
        QTest::newRow("nothing on that address (refused)")
            << std::string("TCPIP0::127.0.0.254::inst0::INSTR") << ViStatus(VI_ERROR_RSRC_NFOUND);
    }
    void names() {
        QFETCH(std::string, rsrc);
        QFETCH(ViStatus, status);
        ViSession vi = open(rsrc, status);
        if (status != VI_SUCCESS)
            return;
        QVERIFY(vi != VI_NULL);
        // Starts as an error so that the check below passes only if the query really stored a
        // status.
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QCOMPARE(query(vi, "*IDN?\n", &st), std::string(kIdn));
        QCOMPARE(st, VI_SUCCESS);
        char text[256] = {};
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text), VI_SUCCESS);
        QCOMPARE(QByteArray(text), QByteArray("LAN instrument ") + kHost + " (VXI-11)");
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
        QCOMPARE(QByteArray(text), QByteArray(kHost));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // first and firstStatus describe the first read, rest and restStatus a second one on the same
    // session. An empty rest means that the first read took the whole reply; no second read is
    // made then and restStatus is not looked at.
    void readsEnd_data() {
        QTest::addColumn<std::string>("command");
        QTest::addColumn<bool>("termCharEn");
        QTest::addColumn<bool>("suppressEnd");
        QTest::addColumn<int>("count");
        QTest::addColumn<std::string>("first");
        QTest::addColumn<ViStatus>("firstStatus");
        QTest::addColumn<std::string>("rest");
        QTest::addColumn<ViStatus>("restStatus");
        // The length is given because a string built from the bare literal would stop at its first
        // zero byte. With the termination character on, the first read ends at the line feed at
        // index 3 and returns four bytes; the second returns the remaining three, the last of
        // which carries END.
        const std::string bin("\x00\xFF\x41\x0A\x42\x00\n", 7);
        QTest::newRow("whole reply, END")
            << std::string("*IDN?\n") << false << false << 4096 << std::string(kIdn)
            << ViStatus(VI_SUCCESS) << std::string() << ViStatus(VI_SUCCESS);
        // The reply has 42 bytes: the first read fills its count with "Ostvale In" and reports
        // VI_SUCCESS_MAX_CNT, and the second gets the other 32 bytes up to END.
        QTest::newRow("count first, then the rest with END")
            << std::string("*IDN?\n") << false << false << 10 << std::string(kIdn, 10)
            << ViStatus(VI_SUCCESS_MAX_CNT) << std::string(kIdn + 10) << ViStatus(VI_SUCCESS);
        // END says more than the termination character at the same byte.
        QTest::newRow("termination character inside a binary reply")
            << std::string("DATA:BIN?\n") << true << false << 4096 << bin.substr(0, 4)
            << ViStatus(VI_SUCCESS_TERM_CHAR) << bin.substr(4, 2) + "\n"
            << ViStatus(VI_SUCCESS);
        QTest::newRow("no termination character: zeros and line feeds pass")
            << std::string("DATA:BIN?\n") << false << false << 4096 << bin << ViStatus(VI_SUCCESS)
            << std::string() << ViStatus(VI_SUCCESS);
        // The second line ends with the termination character and END on the same byte, and END
        // decides the status: VI_SUCCESS, not VI_SUCCESS_TERM_CHAR.
        QTest::newRow("two lines, termination character")
            << std::string("LINES?\n") << true << false << 4096 << std::string("ONE\n")
            << ViStatus(VI_SUCCESS_TERM_CHAR) << std::string("TWO\n") << ViStatus(VI_SUCCESS);
        // With END suppressed the read does not stop at the end of the message, so the count has
        // to be exactly the 42 bytes of the reply (sizeof less the closing zero). A larger count
        // would go on waiting.
        QTest::newRow("END suppressed: the count ends it")
            << std::string("*IDN?\n") << false << true << int(sizeof kIdn - 1) << std::string(kIdn)
            << ViStatus(VI_SUCCESS_MAX_CNT) << std::string() << ViStatus(VI_SUCCESS);
    }
    void readsEnd() {
        QFETCH(std::string, command);
        QFETCH(bool, termCharEn);
        QFETCH(bool, suppressEnd);
        QFETCH(int, count);
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        // Both attributes are set before the command goes out and stay in force for the second
        // read as well.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, termCharEn);
        m_lib.viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, suppressEnd);
        QCOMPARE(write(vi, command), VI_SUCCESS);
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QTEST(read(vi, ViUInt32(count), &st), "first");
        QTEST(st, "firstStatus");
        QFETCH(std::string, rest);
        if (!rest.empty()) {
            QCOMPARE(read(vi, 4096, &st), rest);
            QTEST(st, "restStatus");
        }
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // A write over the link's maxRecvSize (1 MiB at our server) goes in
    // blocks with END only on the last: the device sees one message, so one
    // command error, not three.
    void longWriteIsOneMessage() {
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        // The time-out has to cover the whole transfer, not one block, so it is raised from the 2
        // s that open() sets.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20000);
        std::string big = "BOGUS ";
        // 6 + 2,621,440 + 1 bytes make 2,621,447, which goes out as two blocks of 1,048,576 and
        // one of 524,295.
        big.append(size_t(2.5 * (1 << 20)), 'x');
        big += "\n";
        ViUInt32 written = 0;
        QCOMPARE(write(vi, big, &written), VI_SUCCESS);
        QCOMPARE(size_t(written), big.size());
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QCOMPARE(read(vi, 4096, &st), std::string("ERROR\n"));
        QCOMPARE(st, VI_SUCCESS);
        // The first query takes the one queued error and the second finds the queue empty. Had a
        // block been taken for a message of its own, another error would follow here.
        QCOMPARE(query(vi, "SYST:ERR?\n", &st), std::string("-100,\"Command error\"\n"));
        QCOMPARE(query(vi, "SYST:ERR?\n", &st), std::string("+0,\"No error\"\n"));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // A block larger than one device_read answers: read on until END.
    void longReadUntilEnd() {
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20000);
        QCOMPARE(write(vi, "CURV?\n"), VI_SUCCESS);
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        // The room of 8 MiB is far more than the reply needs, so the count cannot be what ends the
        // read, and VI_SUCCESS shows that END did.
        const std::string block = read(vi, 8u << 20, &st);
        QCOMPARE(st, VI_SUCCESS);
        // "#71048576" + the data + the terminator: more than one device_read
        // (the server answers at most 1 MiB at a time).
        QCOMPARE(block.size(), size_t(9 + 1048576 + 1));
        QCOMPARE(block.substr(0, 9), std::string("#71048576"));
        // A fresh query shows that nothing of the block was left behind in the connection.
        QCOMPARE(query(vi, "*IDN?\n", &st), std::string(kIdn));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void operations4882() {
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        // Earlier tests use the same device, so its status is cleared first; otherwise the status
        // byte below need not be 0.
        QCOMPARE(write(vi, "*CLS\n"), VI_SUCCESS);
        ViUInt16 stb = 0xFFFF;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0));
        // A reply waiting: message available.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        // Device clear drops it: the read that follows finds nothing.
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        // The next read is expected to run out, so a short time-out keeps the test quick.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 100, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        // A bus trigger is the device's *TRG.
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(read(vi, 100, &st), std::string("TRIGGERED\n"));
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(m_lib.viGpibControlREN(vi, VI_GPIB_REN_ASSERT_ADDRESS), VI_SUCCESS);
        QCOMPARE(m_lib.viGpibControlREN(vi, VI_GPIB_REN_ADDRESS_GTL), VI_SUCCESS);
        // An error sets the event status bit.
        QCOMPARE(write(vi, "BOGUS\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // Only this bit is compared, because the waiting "ERROR" reply may set others. The test
        // sends no *ESE and so relies on the device reporting command errors in its summary bit
        // already.
        QCOMPARE(stb & 0x20, 0x20);
        // The error text has to be read before the next query, or it would be returned as the
        // answer to *ESR?. The 32 that follows is the command error bit of the event status
        // register, a different register from the status byte that happens to use the same bit
        // value.
        QCOMPARE(read(vi, 100, &st), std::string("ERROR\n"));
        QCOMPARE(query(vi, "*ESR?\n", &st), std::string("32\n"));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void serviceRequest() {
        auto enable = fn<decltype(&viEnableEvent)>("viEnableEvent");
        auto wait = fn<decltype(&viWaitOnEvent)>("viWaitOnEvent");
        QVERIFY(enable && wait);
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        QCOMPARE(write(vi, "*CLS\n"), VI_SUCCESS);
        QCOMPARE(enable(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        // Nothing asks for service yet.
        ViEventType type = 0;
        // A wait of 0 ms only looks into the queue, which shows that enabling the event does not
        // itself produce one.
        QCOMPARE(wait(vi, VI_EVENT_SERVICE_REQ, 0, &type, nullptr), VI_ERROR_TMO);
        // 32 lets the event summary bit request service, so the command error that follows raises
        // the request. The order matters: the event is enabled first, then the mask is set, then
        // the error is caused.
        QCOMPARE(write(vi, "*SRE 32\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "BOGUS\n"), VI_SUCCESS);
        QCOMPARE(wait(vi, VI_EVENT_SERVICE_REQ, 10000, &type, nullptr), VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // 0x60 is 0x40, the request for service, together with 0x20, the event summary that caused
        // it.
        QCOMPARE(stb & 0x60, 0x60);
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QCOMPARE(read(vi, 100, &st), std::string("ERROR\n"));
        QCOMPARE(query(vi, "*ESR?\n", &st), std::string("32\n"));
        // The mask belongs to the device and outlives this session, so it is put back for the
        // later tests that open inst0.
        QCOMPARE(write(vi, "*SRE 0\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // Locks are the device's: another client's lock refuses our I/O, and a
    // lock of ours refuses the other client's.
    void locksAcrossClients() {
        auto lock = fn<decltype(&viLock)>("viLock");
        auto unlock = fn<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        OtherClient other;
        QVERIFY(other.connect(m_corePort));
        QCOMPARE(other.lock(), int32_t(vxi11::NoError));

        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        // Plain I/O reports the foreign lock as VI_ERROR_RSRC_LOCKED. Waiting for the lock with
        // viLock ends in VI_ERROR_TMO instead, while viOpen with a lock reports
        // VI_ERROR_RSRC_LOCKED again after its 100 ms.
        QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
        QCOMPARE(lock(vi, VI_EXCLUSIVE_LOCK, 100, VI_NULL, VI_NULL), VI_ERROR_TMO);
        // Opening with a lock waits for it as long as the open time-out.
        ViSession locked = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, name("inst0").c_str(), VI_EXCLUSIVE_LOCK, 100, &locked),
                 VI_ERROR_RSRC_LOCKED);
        QCOMPARE(locked, ViSession(VI_NULL));
        QCOMPARE(other.unlock(), int32_t(vxi11::NoError));

        QCOMPARE(lock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
        QCOMPARE(other.write("*IDN?\n"), int32_t(vxi11::DeviceLocked));
        QCOMPARE(other.lock(), int32_t(vxi11::DeviceLocked));
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QCOMPARE(query(vi, "*IDN?\n", &st), std::string(kIdn));
        QCOMPARE(unlock(vi), VI_SUCCESS);
        // *RST asks for no reply, so these probes of the lock leave nothing in the device for the
        // next read to pick up.
        QCOMPARE(other.write("*RST\n"), int32_t(vxi11::NoError));

        // A lock taken with the open, and given back with the close.
        ViSession first = open(name("inst0"), VI_SUCCESS, VI_EXCLUSIVE_LOCK, 1000);
        QVERIFY(first);
        QCOMPARE(other.write("*RST\n"), int32_t(vxi11::DeviceLocked));
        QCOMPARE(m_lib.viClose(first), VI_SUCCESS);
        QCOMPARE(other.write("*RST\n"), int32_t(vxi11::NoError));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // A device_write that outlasts the time-out (the device answers 2 s
    // late): the call is given up, ended at the device through the abort
    // channel, and its late reply never passes for the next one's.
    void timeOutThenNextQueryWorks() {
        ViSession vi = open(name("inst1"));
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 50);
        ViStatus st = VI_SUCCESS;
        // Depending on where the 50 ms run out, the write or the read times out, and either is
        // accepted. Repeating it gives several late replies the chance to be mistaken for a later
        // one.
        for (int i = 0; i < 3; ++i) {
            const ViStatus w = write(vi, "*IDN?\n");
            if (w == VI_SUCCESS)
                read(vi, 4096, &st);
            QVERIFY(w == VI_ERROR_TMO || st == VI_ERROR_TMO);
        }
        // The device still answers 2 s late, so the query that has to succeed needs more time than
        // that. Its expected text differs from the *IDN? reply, so a stale answer would show.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
        QCOMPARE(query(vi, "MEAS:VOLT:DC?\n", &st), std::string("+1.234500E+00\n"));
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void readWithNothingToReadTimesOut() {
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 100, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        // The same empty read without any waiting must also end in a time-out. The setting stays
        // on for the write and the read that follow.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE);
        QCOMPARE(read(vi, 100, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        // With a reply waiting, an immediate read still gets it.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 4096, &st), std::string(kIdn));
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void blockedReadEnded_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("viTerminate") << false;
        QTest::newRow("viClose") << true;
    }
    void blockedReadEnded() {
        QFETCH(bool, close);
        auto terminate = fn<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        ViSession vi = open(name("inst0"));
        QVERIFY(vi);
        const ViStatus st = endBlockedRead(m_lib, vi, close, terminate);
        // Which status the blocked read ends with depends on how far the runtime had got when it
        // was ended, so three are accepted. The value is printed in hexadecimal on failure.
        QVERIFY2(st == VI_ERROR_ABORT || st == VI_ERROR_INV_OBJECT || st == VI_ERROR_CONN_LOST,
                 QByteArray::number(st, 16));
        // After viClose the session no longer exists. After viTerminate it must still work, which
        // the query below checks.
        if (close)
            return;
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        ViStatus q = VI_ERROR_SYSTEM_ERROR;
        QCOMPARE(query(vi, "*IDN?\n", &q), std::string(kIdn));
        QCOMPARE(q, VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // Many opens and closes: each link is destroyed, none is left behind.
    void manyOpensAndCloses() {
        for (int i = 0; i < 40; ++i) {
            ViSession vi = open(name("inst0"));
            QVERIFY(vi);
            QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        }
    }

    // A search expression that is one full name lists the instrument when
    // it answers.
    void typedAddressIsProbed() {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        QCOMPARE(m_lib.viFindRsrc(m_rm, name("inst0").c_str(), &list, &count, desc), VI_SUCCESS);
        QCOMPARE(count, ViUInt32(1));
        // A successful search hands out a find list that the caller must close. The second search
        // fails and leaves none to close.
        m_lib.viClose(list);
        QCOMPARE(m_lib.viFindRsrc(m_rm, name("inst9").c_str(), &list, &count, desc),
                 VI_ERROR_RSRC_NFOUND);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVisaVxi11)
#include "tst_visa_vxi11.moc"
