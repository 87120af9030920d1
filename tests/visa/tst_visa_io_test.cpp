// The IO test instrument of visa/examples (the one PyVISA's own suite talks
// to), simulated by the runtime and reached as clients reach it: through
// the dlopen binding, events and asynchronous transfers included.
#include <dlfcn.h>

#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VisaLibrary.h"

using parlanto::VisaLibrary;

namespace {

// Both names are written in the full form the runtime gives back, board number and inst0 included,
// because attributeClauses compares search results with them as text.
const char *kInstr = "TCPIP0::127.0.0.1::inst0::INSTR";
const char *kSocket = "TCPIP0::127.0.0.1::5025::SOCKET";

// What a service-request handler saw, waited for without a time limit of
// our own (the test's ends a hang).
struct Requests {
    // Guards the fields below: the handler writes them on the runtime's thread while the test
    // waits on its own. The test reads session and thread after wait() has returned.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    ViSession session = VI_NULL;
    std::thread::id thread;
    // The count is tested under the mutex before sleeping and after each wake-up. With count
    // already 1, wait(1) returns at once, so a request that came early is not missed.
    void wait(int n) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return count >= n; });
    }
};

// The user pointer is the Requests object passed to viInstallHandler, so that object must outlive
// the installed handler. Returning VI_SUCCESS lets further handlers of the session run too.
ViStatus onRequest(ViSession vi, ViEventType type, ViEvent, ViAddr user) {
    auto *r = static_cast<Requests *>(user);
    std::lock_guard<std::mutex> guard(r->mutex);
    if (type == VI_EVENT_SERVICE_REQ)
        ++r->count;
    r->session = vi;
    r->thread = std::this_thread::get_id();
    // Notified with the mutex still held, so the waiter goes on only after session and thread have
    // been written and the guard is released.
    r->changed.notify_all();
    return VI_SUCCESS;
}

}  // namespace

class TestVisaIoTest : public QObject {
    Q_OBJECT

    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    ViSession m_rm = VI_NULL;

    template <class F>
    F extra(const char *name) {
        // RTLD_NOLOAD gives a handle only when the runtime is already in the process, so
        // m_lib.load() must have succeeded first. A missing library and a missing symbol both come
        // back as null, which the tests check before calling.
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    }
    // Returns VI_NULL when viOpen does not succeed, and the tests stop on that with QVERIFY. An
    // opened session gets a 2000 ms time-out and a device clear before the test uses it.
    ViSession open(const char *name) {
        ViSession vi = VI_NULL;
        if (m_lib.viOpen(m_rm, name, VI_NO_LOCK, 0, &vi) != VI_SUCCESS)
            return VI_NULL;
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        m_lib.viClear(vi);
        return vi;
    }
    // One viWrite, with END or without.
    ViStatus write(ViSession vi, const std::string &data, bool end = true) {
        // Set on each call because the attribute stays with the session. After pieces sent without
        // END, the next plain write, such as SEND, goes out with END again.
        m_lib.viSetAttribute(vi, VI_ATTR_SEND_END_EN, end ? VI_TRUE : VI_FALSE);
        ViUInt32 n = 0;
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             &n);
    }
    std::string read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        std::string buf(count, '\0');
        ViUInt32 got = 0;
        const ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        // Cut to the bytes that arrived, whatever the status, so a time-out with nothing received
        // compares equal to an empty string.
        buf.resize(got);
        return buf;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_lib.load());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() { m_lib.viClose(m_rm); }

    void identifies() {
        ViSession vi = open(kInstr);
        QVERIFY(vi);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QVERIFY(QByteArray::fromStdString(read(vi, 256)).startsWith("Ostvale,IO test instrument"));
        m_lib.viClose(vi);
    }

    // RECEIVE keeps the next message as it came, up to its line feed outside
    // an IEEE 488.2 block, in one write or several, END or not; SEND gives
    // it back byte for byte, nothing added.
    void keptMessagesComeBackAsTheyCame_data() {
        QTest::addColumn<std::vector<std::string>>("writes");  // after RECEIVE
        QTest::addColumn<bool>("end");                         // END on each of them
        QTest::addColumn<std::string>("reply");
        using W = std::vector<std::string>;
        // The header "#212" reads as: two length digits follow, and they say 12 data bytes. The
        // third data byte is a line feed. The explicit length 12 keeps the zero bytes, at which a
        // plain C string would stop.
        const std::string block =
            std::string("#212") + std::string("\x01\x00\n\x00\r\x00\x00\xff\x04\x00\x05\x00", 12);
        QTest::newRow("a line") << W{"test\n"} << true << std::string("test\n");
        QTest::newRow("carriage return inside")
            << W{"te\rst\r\n"} << true << std::string("te\rst\r\n");
        QTest::newRow("END does not end it")
            << W{"test\r\r", "\n"} << true << std::string("test\r\r\n");
        QTest::newRow("in pieces without END")
            << W{"1;2", ";3", "\n"} << false << std::string("1;2;3\n");
        QTest::newRow("a block with a line feed inside") << W{block + "\n"} << true << block + "\n";
        // The cut at 6 falls after the header and two data bytes, so the second write begins with
        // the line feed that is data. Ending the message there would lose the remaining nine data
        // bytes.
        QTest::newRow("a block cut between writes")
            << W{block.substr(0, 6), block.substr(6) + "\n"} << true << block + "\n";
        // One length digit, 0, makes an empty block. The three bytes after it are therefore
        // ordinary text, and the next line feed ends the message.
        QTest::newRow("a zero-length block") << W{std::string("#10\x01\x00\r", 6) + "\n"} << true
                                             << std::string("#10\x01\x00\r\n", 7);
        // No digit follows the '#', so no byte count applies and the first line feed ends the
        // message, zero byte and all.
        QTest::newRow("HP header, no block")
            << W{std::string("#A\x0c\x00", 4) + "x\n"} << true << std::string("#A\x0c\x00x\n", 6);
        // The first line feed completes the kept message "test\r\n"; the second one stands alone
        // and must neither be added to it nor replace it.
        QTest::newRow("a line and more: the rest is a message of its own")
            << W{"test\r\n\n"} << true << std::string("test\r\n");
    }
    void keptMessagesComeBackAsTheyCame() {
        QFETCH(std::vector<std::string>, writes);
        QFETCH(bool, end);
        ViSession vi = open(kInstr);
        QVERIFY(vi);
        QCOMPARE(write(vi, "RECEIVE\n"), VI_SUCCESS);
        for (const std::string &w : writes)
            QCOMPARE(write(vi, w, end), VI_SUCCESS);
        // Taken as a command only if the kept message is complete. Were the instrument still
        // collecting, SEND would become part of the data and the read below would time out.
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        // Starts as an error, so the success compared below must have come from viRead. That
        // success means END, since 4096 bytes are far more than any reply here.
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QTEST(read(vi, 4096, &st), "reply");
        QCOMPARE(st, VI_SUCCESS);
        m_lib.viClose(vi);
    }

    // A read ends at the termination character; at END when both come at
    // the same byte (END says more).
    void endBeforeTheTerminationCharacter() {
        ViSession vi = open(kInstr);
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR, '\r');
        QCOMPARE(write(vi, "RECEIVE\n"), VI_SUCCESS);
        // With '\r' as the termination character the seven bytes come back in three reads: "te\r",
        // "st\r", and then "\n", which ends by END alone.
        QCOMPARE(write(vi, "te\rst\r\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 100, &st), std::string("te\r"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        QCOMPARE(read(vi, 100, &st), std::string("st\r"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        QCOMPARE(read(vi, 100, &st), std::string("\n"));
        QCOMPARE(st, VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR, '\n');
        // No new RECEIVE is needed: the kept message outlives being sent. Now the termination
        // character is the last byte, where END comes too, and the status is plain VI_SUCCESS.
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 100, &st), std::string("te\rst\r\n"));
        QCOMPARE(st, VI_SUCCESS);
        m_lib.viClose(vi);
    }

    // A new message drops a reply nobody read, as a 488.2 device does;
    // flushing VI_READ_BUF keeps it (our read buffer is always empty).
    void unreadRepliesAndFlushes() {
        ViSession vi = open(kInstr);
        QVERIFY(vi);
        QCOMPARE(write(vi, "RECEIVE\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "old\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        // Leaves "ld\n" unread. The next write drops it, otherwise the identification would be
        // read with those bytes in front.
        QCOMPARE(read(vi, 1), std::string("o"));
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QVERIFY(QByteArray::fromStdString(read(vi, 256)).startsWith("Ostvale"));
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viFlush(vi, VI_READ_BUF), VI_SUCCESS);
        QCOMPARE(read(vi, 256), std::string("old\n"));
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        // Unlike the VI_READ_BUF flush above, this one discards the waiting reply, so the read
        // after it finds nothing.
        QCOMPARE(m_lib.viFlush(vi, VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
        // One millisecond is enough, as the read is meant to run into its time-out.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viClose(vi);
    }

    // SENDSLOWSRQ answers at once and requests service afterwards: the
    // request reaches a queue and a handler (on the runtime's thread), and
    // the status byte shows it (RQS) until a serial poll.
    void slowServiceRequests() {
        auto enable = extra<decltype(&viEnableEvent)>("viEnableEvent");
        auto disable = extra<decltype(&viDisableEvent)>("viDisableEvent");
        auto wait = extra<decltype(&viWaitOnEvent)>("viWaitOnEvent");
        auto install = extra<decltype(&viInstallHandler)>("viInstallHandler");
        auto uninstall = extra<decltype(&viUninstallHandler)>("viUninstallHandler");
        QVERIFY(enable && disable && wait && install && uninstall);
        // Two sessions on one instrument, so that the same request is taken from the queue by one
        // and by a handler on the other.
        ViSession vi = open(kInstr), other = open(kInstr);
        QVERIFY(vi && other);
        QCOMPARE(enable(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        Requests requests;
        // The handler goes in before VI_HNDLR is enabled, since VISA refuses to enable that
        // mechanism on a session with no handler installed.
        QCOMPARE(install(other, VI_EVENT_SERVICE_REQ, onRequest, &requests), VI_SUCCESS);
        QCOMPARE(enable(other, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
        QCOMPARE(write(vi, "RCVSLOWSRQ\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "1\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "SENDSLOWSRQ\n"), VI_SUCCESS);
        ViEventType type = 0;
        ViEvent context = VI_NULL;
        QCOMPARE(wait(vi, VI_EVENT_SERVICE_REQ, VI_TMO_INFINITE, &type, &context), VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        // The event context handed out by viWaitOnEvent belongs to the caller and has to be closed
        // like a session.
        QCOMPARE(m_lib.viClose(context), VI_SUCCESS);
        requests.wait(1);  // every session of the device hears it
        QCOMPARE(requests.session, other);
        QVERIFY(requests.thread != std::this_thread::get_id());
        QCOMPARE(read(vi, 16), std::string("1\n"));
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // 0x40 is bit 6, the request for service. The first poll reports and clears it, so the
        // second poll below sees 0.
        QCOMPARE(stb & 0x40, 0x40);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb & 0x40, 0);
        // Disabled and uninstalled before requests goes out of scope, because the runtime holds
        // its address until then.
        disable(other, VI_EVENT_SERVICE_REQ, VI_ALL_MECH);
        QCOMPARE(uninstall(other, VI_EVENT_SERVICE_REQ, onRequest, &requests), VI_SUCCESS);
        m_lib.viClose(other);
        m_lib.viClose(vi);
    }

    // An asynchronous read of the kept message, reported by its event.
    void asynchronousRead() {
        auto enable = extra<decltype(&viEnableEvent)>("viEnableEvent");
        auto wait = extra<decltype(&viWaitOnEvent)>("viWaitOnEvent");
        auto readAsync = extra<decltype(&viReadAsync)>("viReadAsync");
        QVERIFY(enable && wait && readAsync);
        ViSession vi = open(kInstr);
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        QCOMPARE(write(vi, "RECEIVE\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "test\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "SEND\n"), VI_SUCCESS);
        // Enabled before the read starts, so a transfer that completes at once still leaves its
        // event in the queue.
        QCOMPARE(enable(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
        // Must stay in place until the completion event, as the runtime fills it in the
        // background. Ten bytes for a five-byte message keep the count from ending the read.
        char buf[10] = {};
        ViJobId job = VI_NULL;
        QCOMPARE(readAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
        ViEvent context = VI_NULL;
        QCOMPARE(wait(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, nullptr, &context), VI_SUCCESS);
        ViStatus status = -1;
        // VI_ATTR_RET_COUNT_64 writes eight bytes, so the variable has to be of the 64-bit type.
        ViUInt64 count = 0;
        ViJobId id = 0;
        char name[256] = {};
        QCOMPARE(m_lib.viGetAttribute(context, VI_ATTR_STATUS, &status), VI_SUCCESS);
        QCOMPARE(m_lib.viGetAttribute(context, VI_ATTR_RET_COUNT_64, &count), VI_SUCCESS);
        QCOMPARE(m_lib.viGetAttribute(context, VI_ATTR_JOB_ID, &id), VI_SUCCESS);
        QCOMPARE(m_lib.viGetAttribute(context, VI_ATTR_OPER_NAME, name), VI_SUCCESS);
        QCOMPARE(status, VI_SUCCESS);  // END, though the termination character came too
        QCOMPARE(count, ViUInt64(5));
        QCOMPARE(id, job);
        QCOMPARE(QByteArray(name), QByteArray("viReadAsync"));
        QCOMPARE(QByteArray(buf, 5), QByteArray("test\n"));
        m_lib.viClose(context);
        m_lib.viClose(vi);
    }

    // As a LAN link: no time-out shorter than 1 ms.
    void shortestTimeout() {
        for (const char *name : {kInstr, kSocket}) {
            ViSession vi = open(name);
            QVERIFY(vi);
            // VI_TMO_IMMEDIATE is 0. The call succeeds and the value is raised, so reading the
            // attribute back gives 1.
            QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
            ViUInt32 tmo = 0;
            QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
            QCOMPARE(tmo, 1u);
            m_lib.viClose(vi);
        }
    }

    // Attribute clauses through the runtime, each resource opened to see.
    void attributeClauses_data() {
        QTest::addColumn<QByteArray>("expr");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("both") << QByteArray("?*{VI_ATTR_TERMCHAR == 10}")
                              << QStringList{kInstr, kSocket};
        QTest::newRow("the socket")
            << QByteArray("?*{VI_ATTR_TCPIP_PORT == 5025}") << QStringList{kSocket};
        // Reads do not end at the termination character unless a client asks for it, so a freshly
        // opened INSTR session fails this clause.
        QTest::newRow("none") << QByteArray("?*::INSTR{VI_ATTR_TERMCHAR_EN == 1}") << QStringList{};
    }
    void attributeClauses() {
        QFETCH(QByteArray, expr);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        // The first match is written to name by this call. The loop stores it and then fetches the
        // next one, so with two matches the last viFindNext has nothing left to give and its
        // result is not needed.
        const ViStatus st = m_lib.viFindRsrc(m_rm, expr.constData(), &list, &count, name);
        QStringList names;
        for (ViUInt32 i = 0; i < count; ++i) {
            names << QString::fromLatin1(name);
            m_lib.viFindNext(list, name);
        }
        if (list)
            m_lib.viClose(list);
        QFETCH(QStringList, found);
        QCOMPARE(st, found.isEmpty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS);
        // Both lists are sorted because the order of the matches is not part of what is tested.
        names.sort();
        found.sort();
        QCOMPARE(names, found);
    }
};

QTEST_GUILESS_MAIN(TestVisaIoTest)
#include "tst_visa_io_test.moc"
