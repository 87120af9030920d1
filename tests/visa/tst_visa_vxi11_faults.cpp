// VXI-11 instruments that misbehave, played by a stand-in instrument in this
// test (registered with the machine's portmapper as a VXI-11 server on a
// loopback address of the test's own): what the runtime sends (blocks,
// END, io_timeout, lock_timeout, the device name), replies that never come
// or come split at every byte, empty, too long or as garbage, an instrument
// without an interrupt channel, a slow link at an open time-out of 0, a
// refused connection, and destroy_link on every close.
#include <dlfcn.h>
#include <rpc/pmap_clnt.h>

#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VisaLibrary.h"
#include "blocked_read.h"
#include "net.h"
#include "rpc.h"
#include "vxi11.h"

using namespace pvisa::lan;
using parlanto::VisaLibrary;

Q_DECLARE_METATYPE(ViStatus)

namespace {

const char kHost[] = "127.0.0.33";
const std::string kName = std::string("TCPIP0::") + kHost + "::inst0::INSTR";

// What the stand-in does with a device_read.
enum class ReadMode {
    // Answers with what the last complete message produced, at most requestSize bytes at a time.
    Normal,
    Hang,        // no answer until device_abort; then the late answer
    Garbage,     // a record that is no RPC reply
    ByteByByte,  // every byte in a fragment of its own
    Empty,       // no data, END
    TooMuch,     // more data than asked for
};

struct Call {
    uint32_t proc = 0;
    int32_t flags = 0;
    uint32_t size = 0;  // device_write's data, device_read's requestSize
    uint32_t ioTimeout = 0;
    uint32_t lockTimeout = 0;
    std::string device;
};

// Two listeners, one for the core and one for the abort channel, each with an accepting thread,
// and a further thread for each connection. Requests are recorded before they are answered, so
// when a runtime call has returned, the requests it got answers to are already in calls().
class StandIn {
public:
    ~StandIn() { stop(); }

    // Both channels listen on ports the system picks, and the core port is then registered.
    // pmap_set refuses a program and version that are already mapped, so an old entry is removed
    // first. A mapping holds no address, so this replaces any other VXI-11 registration on the
    // machine, and two such servers cannot be registered at the same time.
    bool start() {
        std::string error;
        if (!m_core.listen(kHost, 0, error) || !m_abort.listen(kHost, 0, error)) {
            qWarning("stand-in: %s", error.c_str());
            return false;
        }
        pmap_unset(vxi11::kCoreProgram, vxi11::kVersion);
        if (!pmap_set(vxi11::kCoreProgram, vxi11::kVersion, IPPROTO_TCP, m_core.port()))
            return false;
        m_threads.emplace_back([this] { acceptLoop(m_core, false); });
        m_threads.emplace_back([this] { acceptLoop(m_abort, true); });
        return true;
    }
    // Points the portmapper at a port where nothing listens.
    bool registerDeadPort() {
        // Listening for a moment yields a port that was free, and closing it again makes
        // connections to it refused. The real core listener keeps running but can no longer be
        // found through the portmapper.
        Listener l;
        std::string error;
        if (!l.listen(kHost, 0, error))
            return false;
        const uint16_t port = l.port();
        l.stop();
        pmap_unset(vxi11::kCoreProgram, vxi11::kVersion);
        return pmap_set(vxi11::kCoreProgram, vxi11::kVersion, IPPROTO_TCP, port);
    }
    // Stopping the listeners ends the accept loops, shutting down the connections wakes threads
    // that wait for data, and m_stopping releases a hanging read. The joins come after the mutex
    // is released, because the connection threads need it to take themselves off the list. A
    // second call finds no threads left to join.
    void stop() {
        pmap_unset(vxi11::kCoreProgram, vxi11::kVersion);
        m_core.stop();
        m_abort.stop();
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Set under the mutex that the hanging read waits with, so the change cannot slip in
            // between its check and its wait.
            m_stopping = true;
            for (Connection *c : m_conns)
                c->shutdown();
        }
        m_changed.notify_all();
        for (auto &t : m_threads)
            t.join();
        m_threads.clear();
    }

    // Settings, changed between the test's steps.
    std::atomic<uint32_t> maxRecvSize{1024};
    // These settings are atomic because the connection threads read them while the test changes
    // them. The delay, maxRecvSize and interrupts take effect during viOpen, so a test sets them
    // before it opens.
    std::atomic<int> createLinkDelayMs{0};
    std::atomic<bool> interrupts{true};
    std::atomic<ReadMode> readMode{ReadMode::Normal};

    // Returns a copy taken under the lock, so a test can go through it while requests are still
    // arriving.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls;
    }
    // Also resets the abort count, so what a test counts afterwards starts from this point.
    void forget() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.clear();
        m_aborts = 0;
    }
    int aborts() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_aborts;
    }
    // Counts since the last forget(), or since the start if there was none. calls() takes the
    // lock, so this must not be called with m_mutex held.
    int count(uint32_t proc) {
        int n = 0;
        for (const Call &c : calls())
            n += c.proc == proc;
        return n;
    }

private:
    void acceptLoop(Listener &l, bool abortChannel) {
        std::unique_ptr<Connection> conn;
        std::vector<std::thread> serving;
        while (l.accept(conn)) {
            // From here the connection belongs to its serving thread. m_conns only borrows the
            // pointer so that stop() can shut the connection down.
            Connection *c = conn.release();
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_conns.push_back(c);
            }
            serving.emplace_back([this, c, abortChannel] {
                serve(*c, abortChannel);
                // Removal and delete happen under one lock, so stop() never meets a pointer in the
                // list whose connection is already gone.
                std::lock_guard<std::mutex> g(m_mutex);
                m_conns.erase(std::find(m_conns.begin(), m_conns.end(), c));
                delete c;
            });
        }
        // Reached once accept() fails, which stop() brings about. Only after these joins does the
        // accept thread itself end.
        for (auto &t : serving)
            t.join();
    }

    // Reads whatever TCP delivers and lets the assembler find the records in it: one chunk may
    // hold several records or part of one, and an unfinished record is kept for the next chunk.
    // Returning ends the connection, which happens on a receive error, an oversized record or a
    // failed answer.
    void serve(Connection &conn, bool abortChannel) {
        rpc::RecordAssembler records(1 << 20);
        std::vector<uint8_t> in(65536);
        while (true) {
            size_t got = 0;
            // There is no time limit here; the wait ends when the client closes or when stop()
            // shuts the connection down.
            if (conn.recvSome(in.data(), in.size(), Deadline::max(), got) != VI_SUCCESS)
                return;
            size_t pos = 0;
            while (pos < got) {
                size_t used = 0;
                const auto res = records.feed(in.data() + pos, got - pos, used);
                pos += used;
                if (res == rpc::RecordAssembler::Result::TooLarge)
                    return;
                if (res == rpc::RecordAssembler::Result::Record &&
                    !handle(conn, records.record(), abortChannel))
                    return;
            }
        }
    }

    // Builds a complete record: the place for the mark first, then the header of an accepted reply
    // with the caller's xid, then the result. The mark is filled in last, when the length is
    // known.
    template <typename T>
    static std::vector<uint8_t> reply(uint32_t xid, const T &result) {
        std::vector<uint8_t> out;
        const size_t mark = rpc::beginRecord(out);
        rpc::XdrWriter w(out);
        rpc::encodeAcceptedReply(w, xid, rpc::AcceptStat::Success);
        vxi11::encode(w, result);
        rpc::sealRecord(out, mark);
        return out;
    }
    static bool send(Connection &conn, const std::vector<uint8_t> &out) {
        return conn.sendAll(out.data(), out.size(), deadlineIn(5000)) == VI_SUCCESS;
    }
    void note(const Call &c) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.push_back(c);
    }

    // Answers one request. False means that the answer could not be sent and the connection should
    // end. A record that does not decode as a call is passed over without an answer.
    bool handle(Connection &conn, const std::vector<uint8_t> &rec, bool abortChannel) {
        rpc::XdrReader r(rec.data(), rec.size());
        rpc::CallHeader call;
        if (!rpc::decodeCall(r, call))
            return true;
        const uint32_t xid = call.xid;
        // Whatever arrives on the abort channel counts as an abort and goes into m_aborts, not
        // into m_calls. The count is raised before the answer is sent, so a client that has its
        // answer can rely on it being visible.
        if (abortChannel) {
            vxi11::LinkId lid;
            vxi11::decode(r, lid);
            {
                std::lock_guard<std::mutex> g(m_mutex);
                ++m_aborts;
            }
            m_changed.notify_all();
            return send(conn, reply(xid, vxi11::DeviceError{}));
        }
        switch (call.procedure) {
            case vxi11::CreateLink: {
                vxi11::CreateLinkParms p;
                vxi11::decode(r, p);
                Call c;
                c.proc = call.procedure;
                c.device = p.device;
                c.lockTimeout = p.lockTimeout;
                c.flags = p.lockDevice;
                note(c);
                if (createLinkDelayMs > 0)  // a slow instrument, not a synchronisation
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(createLinkDelayMs.load()));
                // Each link gets the same id, and later requests are not checked against it.
                // maxRecvSize is told to the client only here, so a new value reaches only links
                // made after the change.
                return send(conn, reply(xid, vxi11::CreateLinkResp{0, 7, m_abort.port(),
                                                                   maxRecvSize.load()}));
            }
            case vxi11::DeviceWrite: {
                vxi11::WriteParms p;
                vxi11::decode(r, p);
                note({call.procedure, p.flags, p.data.size, p.ioTimeout, p.lockTimeout, {}});
                // Blocks are collected until one carries END, and only then is the message acted
                // on. "MEAS?\n" leaves the answer "ECHO MEAS?\n", which replaces an earlier answer
                // that was not read.
                m_message.append(reinterpret_cast<const char *>(p.data.data), p.data.size);
                if (p.flags & vxi11::kFlagEnd) {
                    m_answer = m_message == "*IDN?\n" ? "STAND-IN\n" : "ECHO " + m_message;
                    m_message.clear();
                }
                return send(conn, reply(xid, vxi11::WriteResp{0, p.data.size}));
            }
            case vxi11::DeviceRead: {
                vxi11::ReadParms p;
                vxi11::decode(r, p);
                note({call.procedure, p.flags, p.requestSize, p.ioTimeout, p.lockTimeout, {}});
                return read(conn, xid, p);
            }
            case vxi11::DeviceLock: {
                vxi11::LockParms p;
                vxi11::decode(r, p);
                // A lock is granted every time; the flags and the time-out are only recorded for
                // the tests to look at.
                note({call.procedure, p.flags, 0, 0, p.lockTimeout, {}});
                return send(conn, reply(xid, vxi11::DeviceError{}));
            }
            case vxi11::CreateIntrChan:
                note({call.procedure, 0, 0, 0, 0, {}});
                // The reply is a valid RPC answer saying that the procedure does not exist, so the
                // connection stays usable.
                if (!interrupts) {
                    std::vector<uint8_t> out;
                    const size_t mark = rpc::beginRecord(out);
                    rpc::XdrWriter w(out);
                    rpc::encodeAcceptedReply(w, xid, rpc::AcceptStat::ProcUnavail);
                    rpc::sealRecord(out, mark);
                    return send(conn, out);
                }
                return send(conn, reply(xid, vxi11::DeviceError{}));
            default:
                note({call.procedure, 0, 0, 0, 0, {}});
                // The status byte is fixed, so a test can recognise it. Other procedures, such as
                // destroy_link and device_enable_srq, are recorded and answered with success.
                if (call.procedure == vxi11::DeviceReadStb)
                    return send(conn, reply(xid, vxi11::ReadStbResp{0, 0x10}));
                return send(conn, reply(xid, vxi11::DeviceError{}));
        }
    }

    bool read(Connection &conn, uint32_t xid, const vxi11::ReadParms &p) {
        // The stored answer is taken out whatever the mode, so after a faulty read nothing of it
        // is left to show up in the next one.
        std::string data = m_answer;
        m_answer.clear();
        const auto answer = [&](uint32_t id, const std::string &bytes) {
            return reply(id, vxi11::ReadResp{0,
                                             vxi11::kReasonEnd,
                                             {reinterpret_cast<const uint8_t *>(bytes.data()),
                                              uint32_t(bytes.size())}});
        };
        switch (readMode.load()) {
            case ReadMode::Normal:
                break;
            case ReadMode::Hang: {
                // The answer comes only after the client gave up and aborted.
                std::unique_lock<std::mutex> g(m_mutex);
                // Checks the count, not a new event, so an abort that came before the wait also
                // releases it. The count is not reset here: a second hanging read in the same test
                // would need forget() first.
                m_changed.wait(g, [&] { return m_aborts > 0 || m_stopping; });
                g.unlock();
                // Hang lasts for one read only. The late answer carries the old xid and goes out
                // on the core connection ahead of the reply to the next request, so the client has
                // to recognise and skip it.
                readMode = ReadMode::Normal;
                return send(conn, answer(xid, "STALE\n"));
            }
            case ReadMode::Garbage: {
                // The record mark is valid: last fragment, 8 bytes, the length of the text after
                // it. The client therefore gets a complete record and has to reject its content.
                const std::vector<uint8_t> junk = {0x80, 0,   0,   8,   'G', 'A',
                                                   'R',  'B', 'A', 'G', 'E', '!'};
                return send(conn, junk);
            }
            case ReadMode::ByteByByte: {
                const std::vector<uint8_t> whole = answer(xid, data);
                // Drop the mark; each payload byte goes as a fragment of its own.
                for (size_t i = 4; i < whole.size(); ++i) {
                    // appendRecord puts a 4-byte mark before the single payload byte, so each byte
                    // travels as five. The top bit of the mark means "last fragment"; it is
                    // cleared on each piece but the final one, which completes the record.
                    std::vector<uint8_t> piece;
                    rpc::appendRecord(piece, &whole[i], 1);
                    if (i + 1 < whole.size())
                        piece[0] &= 0x7F;  // not the last fragment
                    if (!send(conn, piece))
                        return false;
                }
                return true;
            }
            case ReadMode::Empty:
                return send(conn, answer(xid, ""));
            case ReadMode::TooMuch:
                // For a request of 64 bytes, 74 arrive in an otherwise correct reply with END.
                return send(conn, answer(xid, std::string(p.requestSize + 10, 'x')));
        }
        if (data.size() > p.requestSize) {
            m_answer = data.substr(p.requestSize);
            data.resize(p.requestSize);
            return send(conn,
                        reply(xid, vxi11::ReadResp{0,
                                                   vxi11::kReasonRequestCount,
                                                   {reinterpret_cast<const uint8_t *>(data.data()),
                                                    uint32_t(data.size())}}));
        }
        return send(conn, answer(xid, data));
    }

    Listener m_core;
    Listener m_abort;
    std::vector<std::thread> m_threads;
    // Guards m_conns, m_calls, m_aborts and m_stopping. It does not cover m_message and m_answer,
    // which belong to the thread serving the core connection.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Connection *> m_conns;
    std::vector<Call> m_calls;
    int m_aborts = 0;
    bool m_stopping = false;
    std::string m_message;  // one client at a time
    // What the next device_read returns; empty until a message has ended with END.
    std::string m_answer;
};

bool portmapperAnswers() {
    std::unique_ptr<Connection> conn;
    return Connection::open("127.0.0.1", rpc::pmap::kPort, deadlineIn(2000), nullptr, conn) ==
           VI_SUCCESS;
}

}  // namespace

class TestVisaVxi11Faults : public QObject {
    Q_OBJECT

private:
    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    ViSession m_rm = VI_NULL;
    // Made anew for each test function and each data row, so settings, recorded calls and abort
    // counts do not carry over. The runtime and its resource manager are shared by all of them.
    std::unique_ptr<StandIn> m_standIn;

    template <class F>
    F fn(const char *symbol) {
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        F f = h ? reinterpret_cast<F>(dlsym(h, symbol)) : nullptr;
        if (h)
            dlclose(h);
        return f;
    }
    // An unexpected status is logged and gives VI_NULL, which the caller's QVERIFY(vi) catches.
    // The time-out here is that of the open; the session's I/O time-out is left alone, so tests
    // that depend on one set it themselves.
    ViSession open(ViStatus expected = VI_SUCCESS, ViUInt32 timeout = 2000) {
        ViSession vi = VI_NULL;
        const ViStatus st = m_lib.viOpen(m_rm, kName.c_str(), VI_NO_LOCK, timeout, &vi);
        if (st != expected)
            qWarning("viOpen = 0x%08X", unsigned(st));
        return st == expected ? vi : VI_NULL;
    }
    ViStatus write(ViSession vi, const std::string &data, ViUInt32 *written = nullptr) {
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             written);
    }
    QByteArray read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        QByteArray buf(int(count), '\0');
        ViUInt32 got = 0;
        const ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.resize(int(got));
        return buf;
    }

private slots:
    void initTestCase() {
        if (!portmapperAnswers())
            QSKIP("no portmapper runs (rpcbind): VXI-11 cannot be played here");
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        qputenv("PARLANTO_VISA_SIM", "");
        QVERIFY2(m_lib.load(), m_lib.lastError().c_str());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void init() {
        m_standIn = std::make_unique<StandIn>();
        QVERIFY(m_standIn->start());
    }
    void cleanup() { m_standIn.reset(); }
    void cleanupTestCase() {
        if (m_rm)
            m_lib.viClose(m_rm);
    }

    // Blocks of maxRecvSize, END only with the last; an empty write is one
    // call with END; io_timeout is the time left and never 0.
    void writesInBlocks() {
        // Has to come before open(), since the runtime learns the block size from the create_link
        // reply.
        m_standIn->maxRecvSize = 16;
        ViSession vi = open();
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 3000);
        // Drops the requests made while opening, so the list below begins with the first
        // device_write.
        m_standIn->forget();
        ViUInt32 written = 0;
        QCOMPARE(write(vi, std::string(40, 'a'), &written), VI_SUCCESS);
        QCOMPARE(written, ViUInt32(40));
        QCOMPARE(write(vi, ""), VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE);
        QCOMPARE(write(vi, std::string(5, 'b')), VI_SUCCESS);
        std::vector<Call> calls = m_standIn->calls();
        QCOMPARE(calls.size(), size_t(5));
        // The 40 bytes go out as 16, 16 and 8, the empty write as one call of 0 bytes, and the
        // last one as 5 bytes without END because VI_ATTR_SEND_END_EN is off by then.
        const uint32_t sizes[] = {16, 16, 8, 0, 5};
        const int32_t ends[] = {0, 0, vxi11::kFlagEnd, vxi11::kFlagEnd, 0};
        for (size_t i = 0; i < calls.size(); ++i) {
            QCOMPARE(calls[i].proc, uint32_t(vxi11::DeviceWrite));
            QCOMPARE(calls[i].size, sizes[i]);
            QCOMPARE(calls[i].flags & vxi11::kFlagEnd, ends[i]);
            QVERIFY(calls[i].ioTimeout > 0 && calls[i].ioTimeout <= 3000);
        }
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE);
        m_standIn->forget();
        QCOMPARE(write(vi, "x"), VI_SUCCESS);
        // An immediate time-out still goes out as 1 ms.
        QCOMPARE(m_standIn->calls().at(0).ioTimeout, 1u);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void readsAndTheirFlags() {
        ViSession vi = open();
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        // The carriage return does not occur in the answer, so it cannot end a read. The test only
        // looks at whether the flag is passed on to the instrument.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR, '\r');
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        m_standIn->forget();
        ViStatus st = VI_SUCCESS;
        // Asked in pieces: each device_read asks for what is left.
        QCOMPARE(read(vi, 4, &st), QByteArray("STAN"));
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        QCOMPARE(read(vi, 100, &st), QByteArray("D-IN\n"));
        QCOMPARE(st, VI_SUCCESS);
        const std::vector<Call> calls = m_standIn->calls();
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0].size, 4u);
        QCOMPARE(calls[1].size, 100u);
        QCOMPARE(calls[0].flags & vxi11::kFlagTermCharSet, vxi11::kFlagTermCharSet);
        QVERIFY(calls[0].ioTimeout > 0 && calls[0].ioTimeout <= 2000);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void repliesOfEveryShape_data() {
        // The mode is carried as an int, so ReadMode needs no meta-type declaration.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<bool>("usableAfter");
        QTest::newRow("split at every byte")
            << int(ReadMode::ByteByByte) << QByteArray("STAND-IN\n") << ViStatus(VI_SUCCESS)
            << true;
        QTest::newRow("empty, with END")
            << int(ReadMode::Empty) << QByteArray() << ViStatus(VI_SUCCESS) << true;
        // The oversized reply is still a proper RPC record, so the connection stays in step and
        // the next query works. Garbage is different: it ends the use of the connection.
        QTest::newRow("more than asked for")
            << int(ReadMode::TooMuch) << QByteArray() << ViStatus(VI_ERROR_IO) << true;
        QTest::newRow("garbage") << int(ReadMode::Garbage) << QByteArray() << ViStatus(VI_ERROR_IO)
                                 << false;
    }
    void repliesOfEveryShape() {
        QFETCH(int, mode);
        QFETCH(bool, usableAfter);
        ViSession vi = open();
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        m_standIn->readMode = ReadMode(mode);
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        QTEST(read(vi, 64, &st), "data");
        QTEST(st, "status");
        // These modes, unlike Hang, stay set until they are changed, so the follow-up query needs
        // Normal again.
        m_standIn->readMode = ReadMode::Normal;
        if (usableAfter) {
            QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
            QCOMPARE(read(vi, 64, &st), QByteArray("STAND-IN\n"));
        } else {
            // A peer that speaks no RPC is left: later calls fail at once.
            QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_CONN_LOST);
        }
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // The instrument never answers a read: time-out, device_abort on the
    // abort channel, the late answer skipped, the next query answered.
    void neverAnswersThenNextQueryWorks() {
        ViSession vi = open();
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        m_standIn->readMode = ReadMode::Hang;
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 64, &st), QByteArray());
        QCOMPARE(st, VI_ERROR_TMO);
        QCOMPARE(m_standIn->aborts(), 1);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        // A different message makes the answers distinguishable: "STALE\n" would mean that the
        // late reply was taken for this one.
        QCOMPARE(write(vi, "MEAS?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 64, &st), QByteArray("ECHO MEAS?\n"));
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        QCOMPARE(m_standIn->count(vxi11::DestroyLink), 1);
    }

    void terminatedReadAbortsAtTheInstrument() {
        auto terminate = fn<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        ViSession vi = open();
        QVERIFY(vi);
        m_standIn->readMode = ReadMode::Hang;
        QCOMPARE(endBlockedRead(m_lib, vi, false, terminate), VI_ERROR_ABORT);
        QVERIFY(m_standIn->aborts() >= 1);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 64, &st), QByteArray("STAND-IN\n"));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        QCOMPARE(m_standIn->count(vxi11::DestroyLink), 1);
    }

    void closedDuringARead() {
        ViSession vi = open();
        QVERIFY(vi);
        m_standIn->readMode = ReadMode::Hang;
        // The status of the ended read is not checked here; what counts is that closing in the
        // middle of a read still sends one destroy_link.
        endBlockedRead(m_lib, vi, true, nullptr);
        QCOMPARE(m_standIn->count(vxi11::DestroyLink), 1);
    }

    void withoutInterruptChannel() {
        auto enable = fn<decltype(&viEnableEvent)>("viEnableEvent");
        QVERIFY(enable);
        // Set before open() because the runtime asks for the interrupt channel while opening. The
        // refusal must not fail the open; it shows only when service requests are enabled.
        m_standIn->interrupts = false;
        ViSession vi = open();
        QVERIFY(vi);
        QCOMPARE(m_standIn->count(vxi11::CreateIntrChan), 1);
        QVERIFY(enable(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL) < VI_SUCCESS);
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0x10));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        QCOMPARE(m_standIn->count(vxi11::DestroyLink), 1);
        // No channel was created, so the close must not try to destroy one.
        QCOMPARE(m_standIn->count(vxi11::DestroyIntrChan), 0);
    }

    void interruptChannelGoesWithTheClose() {
        ViSession vi = open();
        QVERIFY(vi);
        // Both requests go out during the open, before any event is enabled on the session.
        QCOMPARE(m_standIn->count(vxi11::CreateIntrChan), 1);
        QCOMPARE(m_standIn->count(vxi11::DeviceEnableSrq), 1);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        QCOMPARE(m_standIn->count(vxi11::DestroyIntrChan), 1);
        QCOMPARE(m_standIn->count(vxi11::DestroyLink), 1);
    }

    // An open time-out of 0 still gives the instrument 2,000 ms.
    void openTimeOutZero() {
        // 300 ms is more than an open time-out of 0 would allow if taken literally, yet well
        // inside the 2,000 ms.
        m_standIn->createLinkDelayMs = 300;
        ViSession vi = open(VI_SUCCESS, 0);
        QVERIFY(vi);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void gatewayNameGoesAsIs() {
        ViSession vi = VI_NULL;
        const std::string gateway = std::string("TCPIP0::") + kHost + "::gpib0,5::INSTR";
        QCOMPARE(m_lib.viOpen(m_rm, gateway.c_str(), VI_NO_LOCK, 2000, &vi), VI_SUCCESS);
        QCOMPARE(m_standIn->calls().at(0).device, std::string("gpib0,5"));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        const std::string bare = std::string("TCPIP::") + kHost + "::INSTR";
        // Clears the first session's requests, its closing ones included, so that entry 0 is the
        // create_link of the second open.
        m_standIn->forget();
        QCOMPARE(m_lib.viOpen(m_rm, bare.c_str(), VI_NO_LOCK, 2000, &vi), VI_SUCCESS);
        QCOMPARE(m_standIn->calls().at(0).device, std::string("inst0"));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void lockTimeoutFromViLock() {
        auto lock = fn<decltype(&viLock)>("viLock");
        auto unlock = fn<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        ViSession vi = open();
        QVERIFY(vi);
        m_standIn->forget();
        QCOMPARE(lock(vi, VI_EXCLUSIVE_LOCK, 1500, VI_NULL, VI_NULL), VI_SUCCESS);
        const Call c = m_standIn->calls().at(0);
        QCOMPARE(c.proc, uint32_t(vxi11::DeviceLock));
        QCOMPARE(c.flags & vxi11::kFlagWaitLock, vxi11::kFlagWaitLock);
        // The time left when it went out, so within a few ms of 1500.
        QVERIFY2(c.lockTimeout <= 1500 && c.lockTimeout >= 1400, QByteArray::number(c.lockTimeout));
        // A nested lock is the same lock; the last unlock gives it back.
        QCOMPARE(lock(vi, VI_EXCLUSIVE_LOCK, 1500, VI_NULL, VI_NULL), VI_SUCCESS_NESTED_EXCLUSIVE);
        // The nested lock is counted in the runtime, so the instrument still sees one device_lock.
        // The first unlock undoes the nesting without a call, and only the second sends
        // device_unlock.
        QCOMPARE(m_standIn->count(vxi11::DeviceLock), 1);
        QCOMPARE(unlock(vi), VI_SUCCESS_NESTED_EXCLUSIVE);
        QCOMPARE(m_standIn->count(vxi11::DeviceUnlock), 0);
        QCOMPARE(unlock(vi), VI_SUCCESS);
        QCOMPARE(m_standIn->count(vxi11::DeviceUnlock), 1);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // viOpen's exclusive lock is taken with the link, not by a call of its own.
    void lockWithTheOpen() {
        auto unlock = fn<decltype(&viUnlock)>("viUnlock");
        QVERIFY(unlock);
        ViSession vi = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, kName.c_str(), VI_EXCLUSIVE_LOCK, 1500, &vi), VI_SUCCESS);
        const Call link = m_standIn->calls().at(0);
        QCOMPARE(link.proc, uint32_t(vxi11::CreateLink));
        QCOMPARE(link.flags, 1);  // lockDevice
        QVERIFY2(link.lockTimeout <= 1500 && link.lockTimeout >= 1400,
                 QByteArray::number(link.lockTimeout));
        QCOMPARE(m_standIn->count(vxi11::DeviceLock), 0);
        // The lock that came with the link is released like one from viLock, with a device_unlock
        // of its own.
        QCOMPARE(unlock(vi), VI_SUCCESS);
        QCOMPARE(m_standIn->count(vxi11::DeviceUnlock), 1);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);

        // Without a lock asked for, none is taken.
        m_standIn->forget();
        QCOMPARE(m_lib.viOpen(m_rm, kName.c_str(), VI_NO_LOCK, 1500, &vi), VI_SUCCESS);
        QCOMPARE(m_standIn->calls().at(0).flags, 0);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void refusedConnection() {
        // The portmapper still gives a port for the program, and it is the connection to that port
        // which is refused.
        QVERIFY(m_standIn->registerDeadPort());
        open(VI_ERROR_RSRC_NFOUND);
    }

    void noVxi11ServerRegistered() {
        pmap_unset(vxi11::kCoreProgram, vxi11::kVersion);
        open(VI_ERROR_RSRC_NFOUND);
    }
};

QTEST_GUILESS_MAIN(TestVisaVxi11Faults)
#include "tst_visa_vxi11_faults.moc"
