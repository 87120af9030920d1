// The GPIB backend of libparlanto-visa, driven through the program's dlopen
// binding: instruments behind a "++" controller stand-in on a pseudo-terminal
// and on TCP (127.0.0.1), and behind a stand-in of the Linux GPIB library.
#include <dlfcn.h>
#include <sys/file.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "PlusPlusStandIn.h"
#include "VisaLibrary.h"
#include "blocked_read.h"
#include "thread_state.h"

using parlanto::VisaLibrary;
using Hostile = PlusPlusStandIn::Hostile;

// Runs a VISA runtime against simulated GPIB buses and checks both the statuses and data it
// returns and the traffic the simulators recorded. startAdapter starts a "++" controller, writes a
// configuration naming it and opens a resource manager; useLinuxGpib writes an empty
// configuration, so that board 0 falls to the library. Tests then open sessions through the small
// helpers, transfer data and compare. Tests of ended waits put the blocking calls on threads of
// their own and end them only once those threads sleep. After each test, cleanup closes the
// resource manager and puts the adapter aside.
Q_DECLARE_METATYPE(ViStatus)
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(PlusPlusStandIn::Options)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

const std::string kMeter = "GPIB0::5::INSTR";
const std::string kSupply = "GPIB0::22::INSTR";
// The line feed is part of the reply, so tests can compare a whole read with these strings.
const std::string kMeterIdn = "Ostvale Instruments,GPIB-DMM,5,1.0\n";
const std::string kSupplyIdn = "Ostvale Instruments,GPIB-PSU,22,2.1\n";

// Counts up and wraps at 256. From 256 bytes on it holds each byte value, line ends and NUL
// included, and a lost or swapped byte shows in the comparison.
std::string ramp(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i & 0xFF);
    return s;
}

// rfind from position 0 can match only at the start, which makes this a test for the prefix:
// "++addr" counts the command with whatever address follows.
size_t countOf(const std::vector<std::string> &lines, const std::string &prefix) {
    size_t n = 0;
    for (const std::string &l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

// Qt Test runs the private slots as tests in the order they are declared, except initTestCase,
// which runs once at the start, cleanup, which runs after each test, and the _data functions.
class TestVisaGpib : public QObject {
    Q_OBJECT

    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    // Holds the configuration file; the directory is removed together with this object.
    QTemporaryDir m_dir;
    ViSession m_rm = VI_NULL;
    // Null while a test uses the Linux GPIB library.
    std::unique_ptr<PlusPlusStandIn> m_standIn;
    // Earlier stand-ins stay until the end: a new one never gets the
    // pseudo-terminal of an earlier one, whose scan the runtime still keeps.
    std::vector<std::unique_ptr<PlusPlusStandIn>> m_retired;

    // A stand-in adapter configured as GPIB0, reached over a pseudo-terminal
    // or TCP, and a resource manager that has scanned its bus.
    void startAdapter(bool tcp, PlusPlusStandIn::Options options = {}) {
        // Serving has to start before the configuration is written, because the port or the path
        // of the pseudo-terminal is known only once it serves.
        m_standIn = std::make_unique<PlusPlusStandIn>(options);
        const std::string link =
            tcp ? "TCPIP::127.0.0.1::" + std::to_string(m_standIn->serveTcp()) + "::SOCKET"
                : "ASRL" + m_standIn->servePty() + "::INSTR";
        configure("GPIB0 = " + link + "\n");
        openRm();
    }
    // Replaces the whole configuration; an empty text leaves no controller configured. The
    // variable is set on each call because cleanup points it elsewhere. A failing QVERIFY returns
    // from this helper only, and the test that called it goes on.
    void configure(const std::string &text) {
        QFile conf(m_dir.filePath("visa-gpib.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(text.data(), qint64(text.size()));
        conf.close();
        qputenv("PARLANTO_VISA_GPIB", conf.fileName().toUtf8());
    }
    // Call it after configure, so that the new manager finds the adapter the test has set up.
    void openRm() {
        if (m_rm != VI_NULL)
            m_lib.viClose(m_rm);
        // Reset before the open: if that fails, cleanup must not close the old handle a second
        // time.
        m_rm = VI_NULL;
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    // Gives an empty list for any status but VI_SUCCESS, so a failed search and one without a
    // match look the same to the caller.
    std::vector<std::string> find(const char *expr) {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        std::vector<std::string> names;
        if (m_lib.viFindRsrc(m_rm, expr, &list, &count, name) != VI_SUCCESS)
            return names;
        names.push_back(name);
        // viFindRsrc has delivered the first name already, so viFindNext is called count - 1
        // times.
        for (ViUInt32 i = 1; i < count; ++i) {
            m_lib.viFindNext(list, name);
            names.push_back(name);
        }
        m_lib.viClose(list);
        // The order is that of text, not of addresses: "GPIB0::22" comes before "GPIB0::5", and
        // "GPIB0::INTFC" after both.
        std::sort(names.begin(), names.end());
        return names;
    }
    // An unexpected status only prints a warning; the caller gets VI_NULL if no session came
    // about. With openTimeout 0 the open does not wait for the adapter.
    ViSession open(const std::string &name, ViUInt32 openTimeout = 0,
                   ViStatus expected = VI_SUCCESS) {
        ViSession vi = VI_NULL;
        const ViStatus st = m_lib.viOpen(m_rm, name.c_str(), VI_NO_LOCK, openTimeout, &vi);
        if (st != expected)
            qWarning("viOpen(%s) = 0x%08X", name.c_str(), unsigned(st));
        // Sets a common I/O time-out of 2 s, which tests that need longer or shorter waits
        // override afterwards.
        if (vi != VI_NULL)
            m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
    ViStatus write(ViSession vi, const std::string &data) {
        ViUInt32 written = 0;
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             &written);
    }
    // The buffer is made as large as the request and then cut to what arrived, so a time-out
    // returns just the bytes received before it, possibly none.
    std::string read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        std::string buf(count, '\0');
        ViUInt32 got = 0;
        const ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.resize(got);
        return buf;
    }
    // If the write fails, no read is tried and status carries the write's result; otherwise it
    // carries the read's.
    std::string query(ViSession vi, const std::string &q, ViStatus *status = nullptr) {
        const ViStatus st = write(vi, q);
        if (st != VI_SUCCESS) {
            if (status)
                *status = st;
            return {};
        }
        // Room enough for the longest reply queried here, 20000 bytes, so the count does not end
        // the read.
        return read(vi, 65536, status);
    }
    std::string interfaceName(ViSession vi) {
        char text[256] = {};
        m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text);
        return text;
    }
    // The Linux GPIB library's stand-in, as the runtime loaded it.
    template <class F>
    F fake(const char *name) {
        // RTLD_NOLOAD gives a handle only if the library is in the process already. The test thus
        // sees the very copy, log and instruments included, that the runtime calls, and a null
        // result means the runtime has not loaded it.
        void *h = dlopen(FAKE_LIBGPIB, RTLD_NOW | RTLD_NOLOAD);
        return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    }
    std::vector<std::string> gpibLog() {
        auto log = fake<const char *(*)()>("fake_gpib_log");
        std::vector<std::string> lines;
        if (!log)
            return lines;
        // The stream takes its own copy of the text at once, because the next fake_gpib_log call
        // reuses the buffer.
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void clearGpibLog() {
        if (auto clear = fake<void (*)()>("fake_gpib_clear_log"))
            clear();
    }
    // Compares whole lines: "ibwrt 5 *ID" is not satisfied by a logged "ibwrt 5 *IDN?\n<EOI>".
    // Lines from before the last clearGpibLog are gone.
    bool logged(const std::string &line) {
        const std::vector<std::string> lines = gpibLog();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // No "++" controller: board 0 is the library's.
    void useLinuxGpib() {
        configure("");
        openRm();
        QVERIFY(fake<void *>("fake_gpib_log"));
        // Drops what opening the resource manager logged, so the log begins with the test's own
        // calls.
        clearGpibLog();
    }
    template <class F>
    F extra(const char *name) {
        // Reaches functions such as viTerminate by name in the runtime that is already loaded, so
        // they act on the same sessions as m_lib.
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // A failure here ends the run: no other test is started.
        QVERIFY(m_lib.load());
    }
    void cleanup() {
        if (m_rm != VI_NULL)
            m_lib.viClose(m_rm);
        m_rm = VI_NULL;
        // Moved away rather than destroyed, which also leaves m_standIn null for tests that need
        // no adapter.
        if (m_standIn)
            m_retired.push_back(std::move(m_standIn));
        // Reads as an empty file, so no adapter of this test is configured when the next one
        // begins.
        qputenv("PARLANTO_VISA_GPIB", "/dev/null");
    }

    void listsAndQueriesBothInstruments_data() {
        QTest::addColumn<bool>("tcp");
        QTest::newRow("pseudo-terminal") << false;
        QTest::newRow("TCP") << true;
    }
    void listsAndQueriesBothInstruments() {
        QFETCH(bool, tcp);
        startAdapter(tcp);
        QCOMPARE(find("GPIB?*"),
                 (std::vector<std::string>{"GPIB0::22::INSTR", "GPIB0::5::INSTR", "GPIB0::INTFC"}));
        // With a time-out the open itself contacts the adapter, which makes its version text
        // available for the interface name below.
        ViSession meter = open(kMeter, 4000);
        ViSession supply = open(kSupply, 4000);
        QCOMPARE(query(meter, "*IDN?\n"), kMeterIdn);
        QCOMPARE(query(supply, "*IDN?\n"), kSupplyIdn);
        // Each message arrives whole, EOI on its last byte and nothing
        // appended: read-after-write (on in the stand-in) was turned off.
        QCOMPARE(m_standIn->messages(5), std::vector<std::string>{"*IDN?\n<EOI>"});
        QCOMPARE(m_standIn->messages(22), std::vector<std::string>{"*IDN?\n<EOI>"});
        const std::vector<std::string> commands = m_standIn->commands();
        QVERIFY(std::find(commands.begin(), commands.end(), "++auto 0") != commands.end());
        // Mode 3 tells the controller to append neither CR nor LF to the data, so what the
        // instrument gets is just what was written.
        QVERIFY(std::find(commands.begin(), commands.end(), "++eos 3") != commands.end());
        QVERIFY(QString::fromStdString(interfaceName(meter))
                    .startsWith("GPIB0: Parlanto stand-in GPIB-USB controller version 6.107 on "));
        m_lib.viClose(meter);
        m_lib.viClose(supply);
    }

    // The scan is kept for a while: a second resource manager does not poll
    // the bus again.
    void scanKeptBriefly() {
        startAdapter(false);
        const size_t polls = countOf(m_standIn->commands(), "++spoll");
        // A bus has 31 primary addresses, 0 to 30. One belongs to the controller, which leaves 30
        // to poll.
        QVERIFY(polls >= 30);
        openRm();
        // The pattern asks for INSTR resources only, so GPIB0::INTFC is not counted.
        QCOMPARE(find("GPIB0::?*INSTR").size(), size_t(2));
        QCOMPARE(countOf(m_standIn->commands(), "++spoll"), polls);
    }

    void addressChangedOnlyWhenNeeded() {
        startAdapter(false);
        ViSession meter = open(kMeter);
        ViSession supply = open(kSupply);
        // Counted after both opens, so address changes made while opening stay out of the
        // difference.
        const size_t before = countOf(m_standIn->commands(), "++addr");
        // Six queries in three runs: meter twice, supply three times, meter once. Only the first
        // query of a run may send "++addr", which gives 3.
        for (ViSession vi : {meter, meter, supply, supply, supply, meter})
            QCOMPARE(query(vi, "*IDN?\n").substr(0, 7), std::string("Ostvale"));
        QCOMPARE(countOf(m_standIn->commands(), "++addr") - before, size_t(3));
        m_lib.viClose(meter);
        m_lib.viClose(supply);
    }

    // CR, LF, ESC and '+' in the data are escaped: the instrument gets every
    // byte, and a message that starts with "++" is not taken for a command.
    void dataBytesEscaped() {
        startAdapter(false);
        ViSession vi = open(kMeter);
        // Length 12 takes the literal's 11 characters and its closing NUL; ramp(256) then adds
        // each byte value once.
        const std::string data = std::string("++ver\r\n\x1B+x\n", 12) + ramp(256);
        QCOMPARE(write(vi, data), VI_SUCCESS);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256), kMeterIdn);
        // front() is the long message, not the query after it. It must have arrived in one piece,
        // with EOI on the last byte only.
        QCOMPARE(m_standIn->messages(5).front(), data + "<EOI>");
        // Without END the last byte carries no EOI: the message goes on.
        m_lib.viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE);
        // The instrument joins "*ID" and "N?\n" to one query, because no EOI ended the first part;
        // the reply read below shows it.
        QCOMPARE(write(vi, "*ID"), VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE);
        QCOMPARE(write(vi, "N?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256), kMeterIdn);
        const std::vector<std::string> messages = m_standIn->messages(5);
        QCOMPARE(messages[messages.size() - 2], std::string("*ID"));
        QCOMPARE(messages.back(), std::string("N?\n<EOI>"));
        m_lib.viClose(vi);
    }

    void readEndConditions() {
        startAdapter(false);
        ViSession vi = open(kMeter);
        ViStatus st = VI_SUCCESS;
        // At the termination character; the rest is the next read's.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        // The termination character itself is left at its default, the line feed.
        QCOMPARE(query(vi, "LINES?\n", &st), std::string("first\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        QCOMPARE(read(vi, 256, &st), std::string("second\n"));
        // This line feed is also the last byte of the reply; the status expected is still that of
        // the termination character.
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        // At the count, the rest left for the next read.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        // Eight bytes of a longer reply: the count ends the read, and the remainder must neither
        // be lost nor repeated.
        QCOMPARE(read(vi, 8, &st), kMeterIdn.substr(0, 8));
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        QCOMPARE(read(vi, 256, &st), kMeterIdn.substr(8));
        QCOMPARE(st, VI_SUCCESS);
        // Binary data, line feeds inside, read to its end.
        QCOMPARE(query(vi, "DATA? 20000\n", &st), ramp(20000));
        QCOMPARE(st, VI_SUCCESS);
        // A reply nobody asked for times out, after the adapter gave up too.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300);
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        // The read that timed out must leave nothing behind on the link that would mix with this
        // reply.
        QCOMPARE(query(vi, "*IDN?\n"), kMeterIdn);
        m_lib.viClose(vi);
    }

    // An instrument slower than the adapter's own read time-out (at most 3 s):
    // the read asks again, within the session's time-out.
    void replyLaterThanTheAdapterWaits() {
        startAdapter(false);
        ViSession vi = open(kMeter);
        // The instrument answers after 3300 ms: later than the adapter's limit of 3000 ms, but
        // well within these 8000 ms.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 8000);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(query(vi, "SLOW? 3300\n", &st), std::string("SLOW\n"));
        QCOMPARE(st, VI_SUCCESS);
        // The adapter's time-out is sent once, although the read command is repeated.
        QVERIFY(countOf(m_standIn->commands(), "++read_tmo_ms 3000") == 1);
        // The first read command runs out before the instrument answers, so it takes at least a
        // second one to fetch the reply.
        QVERIFY(countOf(m_standIn->commands(), "++read eoi") >= 2);
        m_lib.viClose(vi);
    }

    void statusByteTriggerClear() {
        startAdapter(false);
        ViSession vi = open(kSupply);
        // 0x41 is the request for service, 0x40, plus bit 0, which a poll leaves alone.
        m_standIn->setStatusByte(22, 0x41);
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0x41));
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0x01));  // the poll cleared RQS
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(query(vi, "TRG:COUN?\n"), std::string("2\n"));
        // A clear drops the reply the instrument had ready.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // Bit 0x10 says that a reply is waiting. It has to be gone after the clear, although *IDN?
        // was never read.
        QCOMPARE(stb & 0x10, 0);
        QCOMPARE(m_standIn->clears(22), 1);
        QCOMPARE(query(vi, "CLR:COUN?\n"), std::string("1\n"));
        // The triggers were meant for address 22, so the other instrument must have seen none.
        QCOMPARE(m_standIn->triggers(5), 0);
        m_lib.viClose(vi);
    }

    void remoteEnableModes_data() {
        QTest::addColumn<ViUInt16>("mode");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<std::string>("state");
        // A refused mode must change nothing: the instrument stays in remote, where the query
        // before it put it.
        QTest::newRow("deassert") << ViUInt16(VI_GPIB_REN_DEASSERT) << ViStatus(VI_ERROR_NSUP_OPER)
                                  << std::string("REMOTE");
        QTest::newRow("assert") << ViUInt16(VI_GPIB_REN_ASSERT) << ViStatus(VI_SUCCESS)
                                << std::string("REMOTE");
        QTest::newRow("deassert, go to local")
            << ViUInt16(VI_GPIB_REN_DEASSERT_GTL) << ViStatus(VI_SUCCESS) << std::string("LOCAL");
        QTest::newRow("assert, address") << ViUInt16(VI_GPIB_REN_ASSERT_ADDRESS)
                                         << ViStatus(VI_ERROR_NSUP_OPER) << std::string("REMOTE");
        QTest::newRow("local lockout")
            << ViUInt16(VI_GPIB_REN_ASSERT_LLO) << ViStatus(VI_SUCCESS) << std::string("LOCKOUT");
        QTest::newRow("address, local lockout") << ViUInt16(VI_GPIB_REN_ASSERT_ADDRESS_LLO)
                                                << ViStatus(VI_SUCCESS) << std::string("LOCKOUT");
        QTest::newRow("address, go to local")
            << ViUInt16(VI_GPIB_REN_ADDRESS_GTL) << ViStatus(VI_SUCCESS) << std::string("LOCAL");
    }
    void remoteEnableModes() {
        QFETCH(ViUInt16, mode);
        QFETCH(ViStatus, status);
        QFETCH(std::string, state);
        startAdapter(false);
        ViSession vi = open(kMeter);
        QCOMPARE(query(vi, "*IDN?\n"), kMeterIdn);  // remote now
        // Each mode starts from remote, so a result of "LOCAL" or "LOCKOUT" is the work of this
        // call.
        QCOMPARE(m_lib.viGpibControlREN(vi, mode), status);
        QCOMPARE(query(vi, "REN?\n"), state + "\n");
        m_lib.viClose(vi);
    }

    // What adapters in the field do, each handled.
    void fieldPitfalls_data() {
        QTest::addColumn<PlusPlusStandIn::Options>("options");
        PlusPlusStandIn::Options o;
        QTest::newRow("read-after-write on") << o;
        // Back to the defaults, so that each row turns on a single fault. Read-after-write is on
        // by default and thus present in all rows.
        o = {};
        o.bootBanner = true;
        QTest::newRow("reset and banner when opened") << o;
        o = {};
        o.spollAddressUnanswered = true;
        QTest::newRow("no reply to ++spoll <addr>") << o;
        o = {};
        o.strayNul = true;
        QTest::newRow("stray NUL before replies") << o;
    }
    void fieldPitfalls() {
        QFETCH(PlusPlusStandIn::Options, options);
        startAdapter(false, options);
        QCOMPARE(find("GPIB0::?*INSTR"),
                 (std::vector<std::string>{"GPIB0::22::INSTR", "GPIB0::5::INSTR"}));
        // The time-out leaves room for an adapter that resets and stays deaf for a while when its
        // port is opened.
        ViSession vi = open(kSupply, 4000);
        QCOMPARE(query(vi, "*IDN?\n"), kSupplyIdn);
        m_standIn->setStatusByte(22, 0x51);
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // The whole byte has to come back, also where the adapter does not answer the poll form
        // that names an address.
        QCOMPARE(stb, ViUInt16(0x51));
        // Shows that neither a banner nor a stray NUL was taken for the version reply.
        QVERIFY(QString::fromStdString(interfaceName(vi)).contains("version 6.107 on /dev/pts/"));
        m_lib.viClose(vi);
    }

    // An instrument that does not answer a serial poll (older than IEEE
    // 488.2) is not listed but opens by its address.
    void unlistedAddressOpens() {
        startAdapter(false);
        ViSession vi = open("GPIB0::9::INSTR");
        QVERIFY(vi != VI_NULL);
        // No instrument sits at address 9, yet the write succeeds. The library backend does
        // notice, as linuxGpibListsAndQueries shows with VI_ERROR_NLISTENERS.
        QCOMPARE(write(vi, "X"), VI_SUCCESS);
        m_lib.viClose(vi);
        ViSession none = VI_NULL;
        // An unlisted address opens only on a board that is configured, and GPIB3 is not.
        QCOMPARE(m_lib.viOpen(m_rm, "GPIB3::9::INSTR", VI_NO_LOCK, 0, &none), VI_ERROR_RSRC_NFOUND);
    }

    // Hostile adapter output ends in a clear status within the time-out.
    void hostileAdapter_data() {
        QTest::addColumn<Hostile>("hostile");
        QTest::addColumn<ViStatus>("openStatus");
        // Silence can only run into the time-out, while garbage is an answer that makes no sense,
        // hence an I/O error.
        QTest::newRow("silence") << Hostile::Silent << ViStatus(VI_ERROR_TMO);
        QTest::newRow("garbage") << Hostile::Garbage << ViStatus(VI_ERROR_IO);
    }
    void hostileAdapter() {
        QFETCH(Hostile, hostile);
        QFETCH(ViStatus, openStatus);
        PlusPlusStandIn::Options o;
        o.hostile = hostile;
        startAdapter(false, o);
        // Not even GPIB0::INTFC is listed when the adapter does not identify itself.
        QCOMPARE(find("GPIB?*"), std::vector<std::string>{});
        // The open greets the adapter within its time-out; without one the
        // first transfer does.
        ViSession vi = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, kMeter.c_str(), VI_NO_LOCK, 1000, &vi), openStatus);
        vi = open(kMeter);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000);
        // This session was opened without a time-out, so the write is the first to meet the
        // adapter and reports the same status as the timed open.
        QCOMPARE(write(vi, "*IDN?\n"), openStatus);
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), openStatus);
        m_lib.viClose(vi);
    }

    // Data that never ends: reads end at their count or time-out, and the
    // next write, which cannot drain it, fails instead of hanging.
    void endlessData() {
        PlusPlusStandIn::Options o;
        o.hostile = Hostile::Endless;
        startAdapter(false, o);
        ViSession vi = open(kMeter);
        // Keeps the test short: the large read below may last until this runs out.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 500);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 100, &st).size(), size_t(100));
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        // Asks for 16 MiB. Whether the count or the 500 ms come first depends on the speed of the
        // machine, so both endings are accepted.
        QVERIFY(!read(vi, 1u << 24, &st).empty());
        QVERIFY(st == VI_ERROR_TMO || st == VI_SUCCESS_MAX_CNT);
        QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_IO);
        // A session whose link can no longer be used must still close normally.
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    // The adapter's port is locked: another program that holds it keeps us
    // out, and we keep it out while a session is open.
    void adapterLockedExclusively() {
        startAdapter(false);
        ViSession vi = open(kMeter);
        QCOMPARE(query(vi, "*IDN?\n"), kMeterIdn);
        char where[256] = {};
        m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, where);
        // The interface name ends in " on " and the device path; section() keeps what follows the
        // first " on ".
        const QString tty = QString(where).section(" on ", 1);
        QProcess other;
        // With -n, flock does not wait for a lock held elsewhere but exits with status 1, the
        // value checked below.
        other.start("flock", {"-n", tty, "true"});
        QVERIFY(other.waitForFinished(-1));
        QCOMPARE(other.exitCode(), 1);  // busy
        m_lib.viClose(vi);

        QProcess holder;
        // The shell starts only once flock has the lock, so its output tells that the port is
        // taken. cat then keeps the lock until its input is closed.
        holder.start("flock", {tty, "-c", "echo held; exec cat"});
        QVERIFY(holder.waitForReadyRead(-1));
        openRm();  // the scan cannot reach the bus: nothing listed
        ViSession busy = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, kMeter.c_str(), VI_NO_LOCK, 0, &busy), VI_ERROR_RSRC_BUSY);
        // Ends cat and with it flock, which releases the lock before the next open.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(-1));
        // Opens by address, although the scan made under the lock could list nothing.
        vi = open(kMeter);
        QCOMPARE(query(vi, "*IDN?\n"), kMeterIdn);
        m_lib.viClose(vi);
    }

    // Sessions to both instruments query from their own threads at once.
    void sessionsShareTheLinkAcrossThreads() {
        startAdapter(false);
        ViSession meter = open(kMeter);
        ViSession supply = open(kSupply);
        // Errors are counted and compared after the joins: a QCOMPARE that fails inside the lambda
        // would return from the lambda only.
        std::atomic<int> wrong{0};
        // Each thread knows its own instrument's identity, so a reply that reaches the wrong
        // session counts as wrong, just like a lost one.
        auto run = [&](ViSession vi, const std::string &idn) {
            for (int i = 0; i < 100; ++i) {
                if (query(vi, "*IDN?\n") != idn)
                    ++wrong;
            }
        };
        std::thread a(run, meter, kMeterIdn);
        std::thread b(run, supply, kSupplyIdn);
        a.join();
        b.join();
        QCOMPARE(wrong.load(), 0);
        m_lib.viClose(meter);
        m_lib.viClose(supply);
    }

    // viClose and viTerminate end a read that waits for the instrument, and a
    // session that waits for the link behind it; the others go on.
    void waitsEndedByCloseOrTerminate_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("viClose") << true;
        QTest::newRow("viTerminate") << false;
    }
    void waitsEndedByCloseOrTerminate() {
        QFETCH(bool, close);
        auto terminate = extra<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        startAdapter(false);
        ViSession meter = open(kMeter);
        ViSession supply = open(kSupply);
        // With infinite time-outs nothing but viClose or viTerminate can end the two waits.
        m_lib.viSetAttribute(meter, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
        m_lib.viSetAttribute(supply, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
        // The meter waits for a reply that never comes, holding the link.
        std::atomic<ViStatus> meterStatus{VI_SUCCESS};
        std::atomic<pid_t> meterTid{0};
        // Taken before the thread starts, so that the wait below finds this read's command and not
        // one sent earlier.
        const size_t before = m_standIn->commands().size();
        std::thread meterReader([&] {
            meterTid = currentThreadId();
            char buf[64];
            ViUInt32 got = 0;
            meterStatus = m_lib.viRead(meter, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got);
        });
        // From here on the adapter is busy with the meter's read, which is what the supply has to
        // queue behind.
        m_standIn->waitForCommand("++read eoi", before);
        // The supply's query waits behind it for the link.
        std::atomic<ViStatus> supplyStatus{VI_SUCCESS};
        std::atomic<pid_t> supplyTid{0};
        waitUntilSleeping(meterTid, [] { return true; });
        std::thread supplyWriter([&] {
            supplyTid = currentThreadId();
            supplyStatus = write(supply, "*IDN?\n");
        });
        // Ending the session before its thread sleeps could come before the write began to wait,
        // and the case meant here would not be reached.
        waitUntilSleeping(supplyTid, [] { return true; });
        if (close)
            m_lib.viClose(supply);
        else
            terminate(supply, VI_NULL, VI_NULL);
        // Returns although the meter still holds the link: the waiting writer must be released
        // without getting its turn.
        supplyWriter.join();
        QCOMPARE(supplyStatus.load(), VI_ERROR_ABORT);
        // The meter still waits; now it is ended too.
        QVERIFY(meterReader.joinable());
        if (close)
            m_lib.viClose(meter);
        else
            terminate(meter, VI_NULL, VI_NULL);
        meterReader.join();
        QCOMPARE(meterStatus.load(), VI_ERROR_ABORT);
        // The adapter serves again at once.
        ViSession again = close ? open(kSupply) : supply;
        // The adapter takes nothing new until its own read gives up (3 s).
        m_lib.viSetAttribute(again, VI_ATTR_TMO_VALUE, 6000);
        // After viTerminate this is the same session that was aborted, so it has to remain usable.
        QCOMPARE(query(again, "*IDN?\n"), kSupplyIdn);
        m_lib.viClose(again);
        // viClose has closed the meter already; after viTerminate it is still open.
        if (!close)
            m_lib.viClose(meter);
    }
    // The Linux GPIB library (its stand-in here): listeners listed,
    // instruments reached through device descriptors.
    void linuxGpibListsAndQueries() {
        useLinuxGpib();
        // The library lists by listener and not by serial poll, so address 9, which never talks,
        // appears as well.
        QCOMPARE(find("GPIB?*"), (std::vector<std::string>{"GPIB0::22::INSTR", "GPIB0::5::INSTR",
                                                           "GPIB0::9::INSTR"}));
        ViSession vi = open(kMeter);
        // The numbers are board, primary address, secondary address, time-out code, EOI on the
        // last byte and end-of-string setting.
        QVERIFY(logged("ibdev 0 5 0 12 1 0"));  // T3s: the nearest not below 2000 ms
        QCOMPARE(query(vi, "*IDN?\n"), kMeterIdn);
        QVERIFY(logged("ibwrt 5 *IDN?\\n<EOI>"));
        // The termination character becomes the driver's end-of-string byte.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(query(vi, "LINES?\n", &st), std::string("first\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        // 0x400 | '\n' is 1034: stop reading at the character in the low byte, 10.
        QVERIFY(logged("ibeos " + std::to_string(0x400 | '\n')));
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
        QCOMPARE(read(vi, 256, &st), std::string("second\n"));
        // The line feed no longer ends the read, so the same kind of line now ends by END and
        // gives VI_SUCCESS.
        QCOMPARE(st, VI_SUCCESS);
        QVERIFY(logged("ibeos 0"));
        // Without END the driver is told not to assert EOI.
        m_lib.viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE);
        QCOMPARE(write(vi, "*ID"), VI_SUCCESS);
        QVERIFY(logged("ibeot 0"));
        // The missing "<EOI>" at the end of the line shows that the setting was in force for this
        // write.
        QVERIFY(logged("ibwrt 5 *ID"));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        QVERIFY(logged("ibonl 0"));
        // An address without a listener.
        vi = open("GPIB0::17::INSTR");
        // Opening succeeds because ibdev takes any address; only the transfer finds that nobody
        // listens.
        QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_NLISTENERS);
        m_lib.viClose(vi);
    }

    void linuxGpibTimeouts_data() {
        QTest::addColumn<ViUInt32>("visa");
        QTest::addColumn<int>("code");
        // The driver knows fixed steps only, so a time-out is rounded up to the next one: 11 ms
        // becomes 30 ms, and 1001 ms becomes 3 s. Past the largest step, 1000 s, there is no limit
        // at all.
        QTest::newRow("immediate") << ViUInt32(VI_TMO_IMMEDIATE) << 1;  // T10us
        QTest::newRow("1 ms") << ViUInt32(1) << 5;                      // T1ms
        QTest::newRow("11 ms") << ViUInt32(11) << 8;                    // T30ms
        QTest::newRow("1 s") << ViUInt32(1000) << 11;                   // T1s
        QTest::newRow("1001 ms") << ViUInt32(1001) << 12;               // T3s
        QTest::newRow("10 s") << ViUInt32(10000) << 13;                 // T10s
        QTest::newRow("1000 s") << ViUInt32(1000000) << 17;             // T1000s
        QTest::newRow("beyond") << ViUInt32(1000001) << 0;              // TNONE
        QTest::newRow("infinite") << ViUInt32(VI_TMO_INFINITE) << 0;
    }
    void linuxGpibTimeouts() {
        QFETCH(ViUInt32, visa);
        QFETCH(int, code);
        useLinuxGpib();
        ViSession vi = open(kSupply);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, visa);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        // Checked after a transfer, so it does not matter whether setting the attribute or the
        // write passed the code on.
        QVERIFY(logged("ibtmo " + std::to_string(code)));
        m_lib.viClose(vi);
    }

    void linuxGpibStatusTriggerClearRen_data() {
        QTest::addColumn<ViUInt16>("mode");
        QTest::addColumn<std::vector<std::string>>("calls");
        QTest::addColumn<std::string>("state");
        // The calls are log lines: option 11 is the 0xb of ibconfig that sets remote enable. The
        // bytes after "ibcmd 0" are hexadecimal: 3F is unlisten, 25 is listen address 5 (0x20 +
        // 5), and 11 is local lockout.
        QTest::newRow("deassert") << ViUInt16(VI_GPIB_REN_DEASSERT)
                                  << std::vector<std::string>{"ibconfig 0 11 0"}
                                  << std::string("REMOTE");
        QTest::newRow("assert") << ViUInt16(VI_GPIB_REN_ASSERT)
                                << std::vector<std::string>{"ibconfig 0 11 1"}
                                << std::string("REMOTE");
        // The order counts: the instrument is sent to local first, and only then is remote enable
        // dropped.
        QTest::newRow("deassert, go to local")
            << ViUInt16(VI_GPIB_REN_DEASSERT_GTL)
            << std::vector<std::string>{"ibloc 5", "ibconfig 0 11 0"} << std::string("LOCAL");
        QTest::newRow("assert, address")
            << ViUInt16(VI_GPIB_REN_ASSERT_ADDRESS)
            << std::vector<std::string>{"ibconfig 0 11 1", "ibcmd 0 3F 25"}
            << std::string("REMOTE");
        QTest::newRow("local lockout")
            << ViUInt16(VI_GPIB_REN_ASSERT_LLO)
            << std::vector<std::string>{"ibconfig 0 11 1", "ibcmd 0 11"} << std::string("LOCKOUT");
        QTest::newRow("address, local lockout")
            << ViUInt16(VI_GPIB_REN_ASSERT_ADDRESS_LLO)
            << std::vector<std::string>{"ibconfig 0 11 1", "ibcmd 0 3F 25 11"}
            << std::string("LOCKOUT");
        QTest::newRow("address, go to local")
            << ViUInt16(VI_GPIB_REN_ADDRESS_GTL) << std::vector<std::string>{"ibloc 5"}
            << std::string("LOCAL");
    }
    void linuxGpibStatusTriggerClearRen() {
        QFETCH(ViUInt16, mode);
        QFETCH(std::vector<std::string>, calls);
        QFETCH(std::string, state);
        useLinuxGpib();
        ViSession vi = open(kMeter);
        // Puts the instrument in remote, the state that modes without a state change must leave.
        QCOMPARE(query(vi, "*IDN?\n"), kMeterIdn);
        fake<void (*)(int, int)>("fake_gpib_set_stb")(5, 0x51);
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0x51));
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        QVERIFY(logged("ibtrg 5"));
        QVERIFY(logged("ibclr 5"));
        // The comparison below takes the whole log, so earlier calls have to go first.
        clearGpibLog();
        QCOMPARE(m_lib.viGpibControlREN(vi, mode), VI_SUCCESS);
        // Equal lists mean no additional call and no other order.
        QCOMPARE(gpibLog(), calls);
        QCOMPARE(std::string(fake<const char *(*)(int)>("fake_gpib_state")(5)), state);
        m_lib.viClose(vi);
    }

    void linuxGpibReadEndedByCloseOrTerminate_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("viClose") << true;
        QTest::newRow("viTerminate") << false;
    }
    void linuxGpibReadEndedByCloseOrTerminate() {
        QFETCH(bool, close);
        auto terminate = extra<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        useLinuxGpib();
        ViSession vi = open("GPIB0::9::INSTR");  // never talks
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
        std::atomic<ViStatus> status{VI_SUCCESS};
        std::atomic<pid_t> tid{0};
        std::thread reader([&] {
            tid = currentThreadId();
            char buf[64];
            ViUInt32 got = 0;
            status = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got);
        });
        // Waits for the log line too: the thread might sleep earlier for another reason, and the
        // read must have reached the driver before it is ended.
        waitUntilSleeping(tid, [&] { return logged("ibrd 9 waits"); });
        if (close)
            m_lib.viClose(vi);
        else
            terminate(vi, VI_NULL, VI_NULL);
        reader.join();
        QCOMPARE(status.load(), VI_ERROR_ABORT);
        // The wait has to be ended in the driver as well, not just given up by the runtime.
        QVERIFY(logged("ibstop"));
        if (!close)
            m_lib.viClose(vi);
    }

    // Without the library (Debian 12 has none) nothing is listed and
    // nothing breaks.
    void withoutLinuxGpib() {
        qputenv("PARLANTO_VISA_LIBGPIB", "/nonexistent/libgpib.so.0");
        configure("");
        openRm();
        QCOMPARE(find("GPIB?*"), std::vector<std::string>{});
        ViSession vi = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, kMeter.c_str(), VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
        qputenv("PARLANTO_VISA_LIBGPIB", FAKE_LIBGPIB);
    }
};

// Runs without a display; the file included below holds the moc code for the class defined here.
QTEST_GUILESS_MAIN(TestVisaGpib)
#include "tst_visa_gpib.moc"
