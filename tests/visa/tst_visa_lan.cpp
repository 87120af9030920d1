// The LAN backend of libparlanto-visa (raw socket and HiSLIP), driven
// through the program's dlopen binding against parlanto-instrument-server
// on a loopback address of this test's own; stand-ins on the same address
// do what no real server does on purpose.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "InstrumentServer.h"
#include "TcpStandIn.h"
#include "VisaLibrary.h"
#include "blocked_read.h"
#include "hislip.h"

using parlanto::VisaLibrary;
using namespace pvisa;

// Lets QTest carry std::string in data columns, which addColumn and QFETCH pass through QVariant.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

// This program's own loopback address: other test programs use others.
const char *const kAddress = "127.0.0.31";
// The answer to *IDN? that the server's data file must give, 42 bytes with the line feed. Tests
// cut it by position: the first comma is byte 20, so substr(20) is what follows "Ostvale
// Instruments,".
const std::string kIdn = "Ostvale Instruments,DM-3065,OV000123,1.02\n";
// The MessageID a HiSLIP client names before it has sent any message.
constexpr uint32_t kNoMessageYet = hislip::kFirstMessageId - 2;

// Bytes that tell every position apart within a long run.
char rampByte(size_t i) {
    // i * 7 alone repeats every 256 bytes, so i >> 11 adds one more for each 2048. Byte 256 equals
    // byte 0, but byte 2048 is 1, and a run displaced by 2048 bytes is noticed.
    return char(i * 7 + (i >> 11));
}

// A HiSLIP client made byte by byte, for what the runtime never does on its
// own: a second client's locks, a small maximum message size, an old
// client against a newer server.
class RawHislip {
public:
    // Closing the connections is also how this client leaves the server. A descriptor of -1 was
    // not opened, which is the case after a failed open().
    ~RawHislip() {
        for (int fd : {m_sync, m_async})
            if (fd >= 0)
                close(fd);
    }
    // Both channels; the InitializeResponse parameter in `initParam`.
    bool open(uint16_t port, const std::string &sub, uint32_t *initParam = nullptr) {
        // Both channels are connections to the same port. The synchronous one is greeted first,
        // because its answer carries the session ID that ties the second connection to it. After a
        // false return the destructor closes whatever was opened.
        m_sync = connectTo(port);
        m_async = connectTo(port);
        if (m_sync < 0 || m_async < 0)
            return false;
        // The upper half of the parameter is the protocol version the client offers, 0x0100 for
        // 1.0; the lower half is its vendor ID. The payload names the sub-address.
        send(m_sync, hislip::Type::Initialize, 0, (0x0100u << 16) | 0x5454, sub);
        hislip::Header h;
        std::string payload;
        if (!recv(m_sync, h, payload) || h.type != uint8_t(hislip::Type::InitializeResponse))
            return false;
        if (initParam)
            *initParam = h.param;
        // The lower 16 bits of the InitializeResponse parameter are the session ID. The upper 16
        // are the version agreed on, which hislipVersionAndSmallMessages looks at through
        // initParam.
        send(m_async, hislip::Type::AsyncInitialize, 0, h.param & 0xFFFF);
        return recv(m_async, h, payload) &&
               h.type == uint8_t(hislip::Type::AsyncInitializeResponse);
    }
    void send(int fd, hislip::Type type, uint8_t control, uint32_t param,
              const std::string &payload = {}) {
        TcpStandIn::sendAll(fd, hislip::message(type, control, param, payload));
    }
    // Reads one whole message: the fixed-size header first, then exactly as many payload bytes as
    // it announces. False means that the connection ended or the header did not decode.
    bool recv(int fd, hislip::Header &h, std::string &payload) {
        uint8_t head[hislip::kHeaderSize];
        if (!TcpStandIn::recvExact(fd, head, sizeof head) || !hislip::decode(head, h))
            return false;
        payload.assign(size_t(h.length), '\0');
        return TcpStandIn::recvExact(fd, payload.data(), payload.size());
    }
    // An asynchronous request and its answer.
    hislip::Header ask(hislip::Type type, uint8_t control, uint32_t param,
                       const std::string &payload = {}, std::string *answer = nullptr) {
        // The loop's condition does the reading and its body is empty: it stops at the first
        // message that is neither a service request nor an interruption, and that one is returned.
        // The answer's payload is copied out only when asked for.
        send(m_async, type, control, param, payload);
        hislip::Header h;
        std::string p;
        // Service requests and interruptions may come first.
        while (recv(m_async, h, p) && (h.type == uint8_t(hislip::Type::AsyncServiceRequest) ||
                                       h.type == uint8_t(hislip::Type::AsyncInterrupted))) {
        }
        if (answer)
            *answer = p;
        return h;
    }
    // HiSLIP message IDs go up in steps of two. The counter is unsigned, so passing the top of the
    // range wraps round, as the protocol expects. kNoMessageYet is one such step before the first
    // ID.
    uint32_t nextId() {
        const uint32_t id = m_id;
        m_id += 2;
        return id;
    }
    int syncFd() const { return m_sync; }
    int asyncFd() const { return m_async; }

    // A bare TCP connection without any greeting, used as well by hislipBadFirstMessages. The
    // caller owns the descriptor; -1 means that the connection failed and the socket is already
    // closed.
    static int connectTo(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, kAddress, &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    int m_sync = -1, m_async = -1;
    uint32_t m_id = hislip::kFirstMessageId;
};

void sendMessage(int fd, hislip::Type type, uint8_t control, uint32_t param,
                 const std::string &payload = {}) {
    TcpStandIn::sendAll(fd, hislip::message(type, control, param, payload));
}

bool recvMessage(int fd, hislip::Header &h, std::string &payload) {
    uint8_t head[hislip::kHeaderSize];
    if (!TcpStandIn::recvExact(fd, head, sizeof head) || !hislip::decode(head, h))
        return false;
    payload.assign(size_t(h.length), '\0');
    return TcpStandIn::recvExact(fd, payload.data(), payload.size());
}

// A HiSLIP stand-in: greets both channels, answers the maximum message
// size, and hands each DataEnd of the synchronous channel to `onQuery`.
using HislipScript = std::function<void(int syncFd, uint32_t id, const std::string &query)>;
TcpStandIn::Handler hislipStandIn(HislipScript onQuery) {
    // Runs for one connection, so the first message decides which channel this is. The client uses
    // both channels together, so two runs are in progress at once. onQuery is copied in, because
    // the handler outlives the call that made it.
    return [onQuery](int fd) {
        hislip::Header h;
        std::string p;
        if (!recvMessage(fd, h, p))
            return;
        if (h.type == uint8_t(hislip::Type::Initialize)) {
            sendMessage(fd, hislip::Type::InitializeResponse, 0, (0x0100u << 16) | 1);
            while (recvMessage(fd, h, p)) {
                // A Data message is read and passed over, so a query must fit into a single
                // DataEnd. The short commands of these tests do.
                if (h.type == uint8_t(hislip::Type::DataEnd))
                    onQuery(fd, h.param, p);
            }
        } else if (h.type == uint8_t(hislip::Type::AsyncInitialize)) {
            sendMessage(fd, hislip::Type::AsyncInitializeResponse, 0, 0x5353);
            while (recvMessage(fd, h, p)) {
                // The one asynchronous request that gets an answer, a limit of 1 MiB as a 64-bit
                // payload. Status queries, locks and device clears are read and left unanswered,
                // so tests that need them must use the real server.
                if (h.type == uint8_t(hislip::Type::AsyncMaximumMessageSize))
                    sendMessage(fd, hislip::Type::AsyncMaximumMessageSizeResponse, 0, 0,
                                hislip::encode64(1 << 20));
            }
        }
    };
}

// Sends `data` one byte per send() (the stand-ins' sockets have no delay).
void sendByteByByte(int fd, const std::string &data) {
    for (char c : data)
        TcpStandIn::sendAll(fd, &c, 1);
}

// Sends n ramp bytes in pieces, so that the stand-in holds little.
void sendRamp(int fd, size_t n) {
    std::string part;
    // Each round advances by the size of the piece just sent: 1 MiB, or less for the last.
    // rampByte takes the position in the whole run, so the pattern goes on across pieces. A failed
    // send ends it.
    for (size_t sent = 0; sent < n; sent += part.size()) {
        part.resize(std::min<size_t>(1 << 20, n - sent));
        for (size_t i = 0; i < part.size(); ++i)
            part[i] = rampByte(sent + i);
        if (!TcpStandIn::sendAll(fd, part))
            return;
    }
}

// A port nobody listens on: bound once, then closed.
uint16_t closedPort() {
    // The port stays 0 for bind, so the kernel picks a free one and getsockname tells which. There
    // is no listen, so a connection to that port is refused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

class TestVisaLan : public QObject {
    Q_OBJECT

private:
    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    ViSession m_rm = VI_NULL;
    // One server process serves almost all tests, one after another. A test that changes an
    // instrument has to put it back, as hislipSubAddresses does with the range and
    // hislipServiceRequest with *SRE.
    InstrumentServer m_server;

    template <class F>
    F extra(const char *name) {
        // Finds the runtime already loaded by initTestCase instead of loading it, so it gives null
        // before that. The entry points fetched this way are checked before they are called.
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    }
    // The timeout is the one for opening, in milliseconds, not the I/O time-out of the session. A
    // status other than the expected one is logged and gives VI_NULL, so a test that needs the
    // session checks the handle.
    ViSession open(const std::string &name, ViStatus expected = VI_SUCCESS,
                   ViUInt32 timeout = 2000) {
        ViSession vi = VI_NULL;
        const ViStatus st = m_lib.viOpen(m_rm, name.c_str(), VI_NO_LOCK, timeout, &vi);
        if (st != expected)
            qWarning("viOpen(%s) = 0x%08X", name.c_str(), unsigned(st));
        return st == expected ? vi : VI_NULL;
    }
    ViStatus write(ViSession vi, const std::string &data) {
        ViUInt32 written = 0;
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             &written);
    }
    // Returns what arrived even when the read failed. peerClosesMidRead and
    // socketWithoutTermCharTimesOut depend on it, as they expect data together with an error
    // status.
    std::string read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        std::string buf(count, '\0');
        ViUInt32 got = 0;
        const ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.resize(got);
        return buf;
    }
    // A failure comes back as text in place of the reply, so the comparison in the test prints
    // which half failed, with the status when it was the read.
    std::string query(ViSession vi, const std::string &q) {
        if (write(vi, q) < VI_SUCCESS)
            return "write failed";
        ViStatus st = VI_SUCCESS;
        std::string r = read(vi, 4096, &st);
        return st < VI_SUCCESS ? "read failed " + std::to_string(st) : r;
    }
    std::string text(ViSession vi, ViAttr attr) {
        char buf[256] = {};
        return m_lib.viGetAttribute(vi, attr, buf) == VI_SUCCESS ? buf : "(none)";
    }
    // T must be the attribute's own type, because viGetAttribute writes that many bytes through
    // the pointer. A failed call is logged and gives zero.
    template <class T>
    T number(ViSession vi, ViAttr attr) {
        T v{};
        const ViStatus st = m_lib.viGetAttribute(vi, attr, &v);
        if (st != VI_SUCCESS)
            qWarning("viGetAttribute(0x%08X) = 0x%08X", unsigned(attr), unsigned(st));
        return v;
    }
    // The session matters: the text for the same status can differ with what happened on it, as
    // the time-out and fault tests below show.
    std::string describe(ViSession vi, ViStatus status) {
        char desc[256] = {};
        m_lib.viStatusDesc(vi, status, desc);
        return desc;
    }
    // Names come from the running server, since its ports are not fixed. The index n picks one of
    // several HiSLIP instruments.
    std::string socketName() const { return m_server.resource("socket"); }
    std::string hislipName(size_t n = 0) const { return m_server.resource("hislip", n); }
    // A socket session that ends reads at line feeds.
    ViSession openSocket(const std::string &name) {
        const ViSession vi = open(name);
        // Enabling it is enough, because the termination character is a line feed by default.
        // Without it a raw socket read ends at the count, the time-out or an error.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        return vi;
    }
    std::string standInName(const TcpStandIn &s) const {
        return std::string("TCPIP0::") + kAddress + "::" + std::to_string(s.port()) + "::SOCKET";
    }
    // The port follows the device name after a comma, which is how a HiSLIP name gives a port
    // other than the standard one.
    std::string hislipStandInName(const TcpStandIn &s) const {
        return std::string("TCPIP0::") + kAddress + "::hislip0," + std::to_string(s.port()) +
               "::INSTR";
    }

private slots:
    void initTestCase() {
        // Set before the runtime is loaded and the resource manager opened. An empty alias file
        // keeps instruments configured on this machine out of the searches.
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        qputenv("PARLANTO_VISA_SIM", "");
        QVERIFY2(m_server.start(PARLANTO_INSTRUMENT_SERVER, kAddress,
                                {PARLANTO_TEST_DATA "/lan.yaml"}, 4),
                 m_server.error().c_str());
        QVERIFY2(m_lib.load(), m_lib.lastError().c_str());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() {
        m_lib.viClose(m_rm);
        QCOMPARE(m_server.stop(), 0);
    }

    // ---- the server itself ----

    void serverReadyLines() {
        QCOMPARE(m_server.served().size(), size_t(4));
        const std::string prefix = std::string("TCPIP0::") + kAddress + "::";
        // The whole name is compared, since clients pass it to viOpen as it stands.
        QCOMPARE(socketName(), prefix + std::to_string(m_server.port("socket")) + "::SOCKET");
        // The sub-addresses of one port share it.
        QCOMPARE(m_server.port("hislip", 0), m_server.port("hislip", 1));
        QCOMPARE(hislipName(1),
                 prefix + "hislip1," + std::to_string(m_server.port("hislip", 1)) + "::INSTR");
    }

    // ---- raw socket ----

    void socketQueryEndsAtTermChar() {
        const ViSession vi = openSocket(socketName());
        QVERIFY(vi);
        // The reply is 42 bytes and the buffer 256, so it is the line feed that ends this read.
        // With a count of 8 the next query stops after "Ostvale ", and the other 34 bytes are left
        // for the read after it.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), kIdn);
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        // The count ends a read too; the rest stays for the next one.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 8, &st), kIdn.substr(0, 8));
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        QCOMPARE(read(vi, 256, &st), kIdn.substr(8));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        // Two replies in one segment: the second waits for the next read.
        QCOMPARE(write(vi, "*IDN?\nMEAS:VOLT:DC?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256, &st), kIdn);
        QCOMPARE(read(vi, 256, &st), std::string("+1.234500E+00\n"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void socketWithoutTermCharTimesOut() {
        // No END on a socket: without the termination character a read ends
        // only at the count or the time-out, and the description says so.
        const ViSession vi = open(socketName());
        QVERIFY(vi);
        // Kept short, because each read below waits it out in full before returning.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
        for (ViBoolean suppress : {VI_FALSE, VI_TRUE}) {
            QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, suppress), VI_SUCCESS);
            QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
            ViStatus st = VI_SUCCESS;
            // The reply is complete and still the status is a time-out: nothing told the read that
            // no more would come. Suppressing END makes no difference here, as there is none to
            // suppress.
            QCOMPARE(read(vi, 256, &st), kIdn);
            QCOMPARE(st, VI_ERROR_TMO);
        }
        const std::string desc = describe(vi, VI_ERROR_TMO);
        QVERIFY2(desc.find("VI_ATTR_TERMCHAR_EN") != std::string::npos, desc.c_str());
        // Other sessions' descriptions stay the runtime's.
        QVERIFY(describe(VI_NULL, VI_ERROR_TMO).find("TERMCHAR") == std::string::npos);
        m_lib.viClose(vi);
    }

    void socketNeverAnswersThenNextQueryWorks() {
        const ViSession vi = openSocket(socketName());
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
        // A command the server takes without answering. The read must end with no data, and the
        // raised time-out afterwards gives the following query ample room.
        QCOMPARE(write(vi, "SILENT?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        m_lib.viClose(vi);
    }

    void socket4882AsStrings() {
        const ViSession vi = openSocket(socketName());
        ViUInt16 stb = 0;
        // Not without the attribute: a raw socket has no such messages.
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_ERROR_NSUP_OPER);
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_NSUP_OPER);
        // From here on the runtime turns status byte, trigger and clear into the common command
        // strings of IEEE 488.2, sent over the same stream as the test's own commands.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
        QCOMPARE(write(vi, "BOGUS\n"), VI_SUCCESS);  // an error in the queue
        // Read before the status byte is asked for: on a raw socket its answer travels in the same
        // stream, and this line would be taken for it.
        QCOMPARE(read(vi, 256), std::string("ERROR\n"));
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // 0x24 is 0x20 plus 0x04. Both bits must be set here and both gone after the clear below.
        QCOMPARE(stb & 0x24, 0x24);  // error queue and event status
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(read(vi, 256), std::string("TRIGGERED\n"));
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);  // *CLS
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb & 0x24, 0);
        m_lib.viClose(vi);
    }

    void socketAttributes() {
        const ViSession vi = open(socketName());
        QCOMPARE(text(vi, VI_ATTR_INTF_INST_NAME),
                 std::string("LAN instrument ") + kAddress + " (socket)");
        QCOMPARE(text(vi, VI_ATTR_TCPIP_ADDR), std::string(kAddress));
        QCOMPARE(text(vi, VI_ATTR_TCPIP_HOSTNAME), std::string(kAddress));
        QCOMPARE(number<ViUInt16>(vi, VI_ATTR_TCPIP_PORT), m_server.port("socket"));
        QCOMPARE(number<ViUInt16>(vi, VI_ATTR_INTF_TYPE), ViUInt16(VI_INTF_TCPIP));
        QCOMPARE(number<ViBoolean>(vi, VI_ATTR_TCPIP_NODELAY), ViBoolean(VI_TRUE));
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TCPIP_NODELAY, VI_FALSE), VI_SUCCESS);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE), VI_SUCCESS);
        QCOMPARE(number<ViBoolean>(vi, VI_ATTR_TCPIP_KEEPALIVE), ViBoolean(VI_TRUE));
        // A protocol for USB instruments. The attribute exists on this session but not this value
        // of it, hence the attribute-state error.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_USBTMC_VENDOR),
                 VI_ERROR_NSUP_ATTR_STATE);
        ViUInt32 v = 0;
        // On a socket session the attribute is not there at all, so the call fails instead of
        // answering false.
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_TCPIP_IS_HISLIP, &v), VI_ERROR_NSUP_ATTR);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);  // without Nagle's delay or with it
        m_lib.viClose(vi);
    }

    // ---- HiSLIP ----

    void hislipQuery() {
        const ViSession vi = open(hislipName());
        QVERIFY(vi);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_ERROR_TMO;
        QCOMPARE(read(vi, 256, &st), kIdn);
        QCOMPARE(st, VI_SUCCESS);  // END came with the last byte
        QCOMPARE(number<ViBoolean>(vi, VI_ATTR_TCPIP_IS_HISLIP), ViBoolean(VI_TRUE));
        // VISA packs the major version from bit 20 upwards, so 1.0 is 0x00100000. The protocol
        // itself writes the same version as 0x0100.
        QCOMPARE(number<ViVersion>(vi, VI_ATTR_TCPIP_HISLIP_VERSION), ViVersion(0x00100000));
        QCOMPARE(number<ViBoolean>(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN), ViBoolean(VI_FALSE));
        QCOMPARE(number<ViUInt32>(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB), ViUInt32(1024));
        QCOMPARE(text(vi, VI_ATTR_INTF_INST_NAME),
                 std::string("LAN instrument ") + kAddress + " (HiSLIP)");
        QCOMPARE(text(vi, VI_ATTR_TCPIP_DEVICE_NAME),
                 "hislip0," + std::to_string(m_server.port("hislip")));
        // Count, then the rest with END.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 8, &st), kIdn.substr(0, 8));
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        QCOMPARE(read(vi, 256, &st), kIdn.substr(8));
        QCOMPARE(st, VI_SUCCESS);
        // The termination character when asked, END otherwise.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
        // The first comma is byte 20, so the read stops there though the message goes on. With the
        // termination character off again, the rest comes up to END.
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR, ',');
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256, &st), std::string("Ostvale Instruments,"));
        QCOMPARE(st, VI_SUCCESS_TERM_CHAR);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
        QCOMPARE(read(vi, 256, &st), kIdn.substr(20));
        QCOMPARE(st, VI_SUCCESS);
        // Binary replies keep every byte.
        QCOMPARE(query(vi, "DATA:BIN?\n"), std::string("\x00\xFF\x41\x0A\x42\x00\n", 7));
        m_lib.viClose(vi);
    }

    void hislipSubAddresses() {
        // Two instruments on one port, told apart by the sub-address.
        const ViSession a = open(hislipName(0));
        const ViSession b = open(hislipName(1));
        QVERIFY(a && b);
        // Set on the first instrument alone. The second still answers 10.0, so the two names reach
        // separate instruments and not one shared state.
        QCOMPARE(write(a, "VOLT:RANG 5.0\n"), VI_SUCCESS);
        QCOMPARE(query(a, "VOLT:RANG?\n"), std::string("5.0\n"));
        QCOMPARE(query(b, "VOLT:RANG?\n"), std::string("10.0\n"));
        // Puts the range back, because later tests talk to the same server.
        QCOMPARE(write(a, "VOLT:RANG 10.0\n"), VI_SUCCESS);
        m_lib.viClose(a);
        m_lib.viClose(b);
        const std::string unknown = std::string("TCPIP0::") + kAddress + "::hislip7," +
                                    std::to_string(m_server.port("hislip")) + "::INSTR";
        open(unknown, VI_ERROR_RSRC_NFOUND);
    }

    void hislipStatusTriggerClear() {
        const ViSession vi = open(hislipName());
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        // Starts with all low bits set, so a zero afterwards was really written by viReadSTB.
        ViUInt16 stb = 0xFF;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0));
        // A response not yet read is a message available.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb & 0x10, 0x10);
        QCOMPARE(read(vi, 256), kIdn);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb & 0x10, 0);
        // The HiSLIP Trigger message does what *TRG does.
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(read(vi, 256), std::string("TRIGGERED\n"));
        // A device clear drops the answer not yet read.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        // Shortened because the next read is meant to find nothing and wait its time out; raised
        // again before the query that must be answered.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        QCOMPARE(query(vi, "MEAS:VOLT:DC?\n"), std::string("+1.234500E+00\n"));
        // Remote and local control, every mode.
        for (ViUInt16 mode = VI_GPIB_REN_DEASSERT; mode <= VI_GPIB_REN_ADDRESS_GTL; ++mode)
            QCOMPARE(m_lib.viGpibControlREN(vi, mode), VI_SUCCESS);
        m_lib.viClose(vi);
    }

    void hislipTimeOutRecovers() {
        // The answer comes 300 ms late: the read gives up first, and the late
        // answer is never taken for the next query's.
        const ViSession vi = open(hislipName(2));
        // 20 ms is far below the instrument's 300 ms, so the read gives up while the answer is
        // still being prepared.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
        // Asks for something other than the identification, so a late answer taken by mistake
        // would show as the wrong text.
        QCOMPARE(query(vi, "MEAS:VOLT:DC?\n"), std::string("+1.234500E+00\n"));
        // Never answered at all: the next query works.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 400);
        // The 400 ms set above are longer than the instrument's delay of 300 ms, so an answer that
        // was merely slow would have arrived.
        QCOMPARE(write(vi, "SILENT?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        m_lib.viClose(vi);
    }

    void hislipClearByAnotherClient() {
        // One client's answer is on its way (300 ms late) when another
        // client clears the device: the answer is gone, and the instrument
        // serves on.
        const ViSession a = open(hislipName(2));
        const ViSession b = open(hislipName(2));
        QVERIFY(a && b);
        m_lib.viSetAttribute(a, VI_ATTR_TMO_VALUE, 1000);
        m_lib.viSetAttribute(b, VI_ATTR_TMO_VALUE, 5000);
        QCOMPARE(write(a, "*IDN?\n"), VI_SUCCESS);
        // Comes right after the first client's query, while the 300 ms delay is still running.
        QCOMPARE(m_lib.viClear(b), VI_SUCCESS);
        QCOMPARE(query(b, "MEAS:VOLT:DC?\n"), std::string("+1.234500E+00\n"));
        m_lib.viSetAttribute(a, VI_ATTR_TMO_VALUE, 5000);
        // A different question again: had the cleared identification reached the first client
        // after all, it would be read here in place of the voltage.
        QCOMPARE(query(a, "MEAS:VOLT:DC?\n"), std::string("+1.234500E+00\n"));
        m_lib.viClose(a);
        m_lib.viClose(b);
    }

    void hislipTerminateRecovers_data() {
        QTest::addColumn<std::string>("which");
        QTest::newRow("socket") << std::string("socket");
        QTest::newRow("hislip") << std::string("hislip");
    }
    void hislipTerminateRecovers() {
        QFETCH(std::string, which);
        const ViSession vi = which == "socket" ? openSocket(socketName()) : open(hislipName());
        auto terminate = extra<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        // No time limit, so nothing but the terminate can end the read.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
        // Shared between the two threads. The reader stores status before done, so once the loop
        // sees done the status is there to compare.
        std::atomic<ViStatus> status{VI_SUCCESS};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[64];
            ViUInt32 got = 0;
            status = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got);
            done = true;
        });
        // A terminate before the read waits ends nothing: repeat until it ends.
        while (!done) {
            // Called again every 10 ms, because the test cannot tell when the reader has begun to
            // wait.
            terminate(vi, VI_NULL, VI_NULL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader.join();
        QCOMPARE(ViStatus(status), VI_ERROR_ABORT);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
        // The session stays open after an abort, and no part of the ended read may disturb its
        // next query.
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        m_lib.viClose(vi);
    }

    void closeEndsBlockedRead_data() {
        QTest::addColumn<std::string>("which");
        QTest::newRow("socket") << std::string("socket");
        QTest::newRow("hislip") << std::string("hislip");
    }
    void closeEndsBlockedRead() {
        // viClose from another thread ends a read that would wait for ever,
        // and the server serves on.
        QFETCH(std::string, which);
        const ViSession vi = which == "socket" ? openSocket(socketName()) : open(hislipName());
        QVERIFY(vi);
        const ViStatus st = endBlockedRead(m_lib, vi, true, nullptr);
        // Both are right, depending on the moment: the close may catch the read waiting, or the
        // read may arrive when the session is already gone.
        QVERIFY2(st == VI_ERROR_ABORT || st == VI_ERROR_INV_OBJECT, std::to_string(st).c_str());
        // A new session, as the first one ended with the close.
        const ViSession again = which == "socket" ? openSocket(socketName()) : open(hislipName());
        QCOMPARE(query(again, "*IDN?\n"), kIdn);
        m_lib.viClose(again);
    }

    void hislipSynchronizedAndOverlapped() {
        const ViSession vi = open(hislipName());
        // Synchronized: a second query before the first answer was read
        // interrupts the first (IEEE 488.2); only the second is answered.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "MEAS:VOLT:DC?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256), std::string("+1.234500E+00\n"));
        // Overlapped (a device clear switches): both answers, in order.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_TRUE), VI_SUCCESS);
        QCOMPARE(number<ViBoolean>(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN), ViBoolean(VI_TRUE));
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "MEAS:VOLT:DC?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256), kIdn);
        QCOMPARE(read(vi, 256), std::string("+1.234500E+00\n"));
        // Switched back on the same session, and a plain query then shows that no reply of the
        // other mode is left over.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_FALSE), VI_SUCCESS);
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        QCOMPARE(number<ViBoolean>(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN), ViBoolean(VI_FALSE));
        m_lib.viClose(vi);
    }

    void hislipServiceRequest() {
        const ViSession vi = open(hislipName());
        auto enable = extra<decltype(&viEnableEvent)>("viEnableEvent");
        auto wait = extra<decltype(&viWaitOnEvent)>("viWaitOnEvent");
        QVERIFY(enable && wait);
        // The queue is enabled before *SRE, so the request raised by the query below cannot come
        // too early.
        QCOMPARE(enable(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
        // Message available asks for service once *SRE enables it.
        QCOMPARE(write(vi, "*SRE 16\n"), VI_SUCCESS);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViEventType type = 0;
        QCOMPARE(wait(vi, VI_EVENT_SERVICE_REQ, 5000, &type, nullptr), VI_SUCCESS);
        QCOMPARE(type, ViEventType(VI_EVENT_SERVICE_REQ));
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // 0x50 is 0x40 plus 0x10. The reply has not been read yet, so message available is still
        // set when the byte is fetched.
        QCOMPARE(stb & 0x50, 0x50);  // MAV and the summary bit
        QCOMPARE(read(vi, 256), kIdn);
        // The enable mask belongs to the shared instrument; left at 16, later tests would get
        // service requests they did not ask for.
        QCOMPARE(write(vi, "*SRE 0\n"), VI_SUCCESS);
        m_lib.viClose(vi);
    }

    void hislipLocksAcrossClients() {
        // A second client (byte by byte) holds the instrument's lock.
        RawHislip other;
        QVERIFY(other.open(m_server.port("hislip"), "hislip0"));
        // A request without a lock string asks for the exclusive lock, and the parameter is how
        // long to wait in milliseconds, here not at all.
        hislip::Header h = other.ask(hislip::Type::AsyncLock, hislip::kLockRequest, 0);
        QCOMPARE(h.type, uint8_t(hislip::Type::AsyncLockResponse));
        QCOMPARE(h.control, hislip::kLockSuccess);
        h = other.ask(hislip::Type::AsyncLockInfo, 0, 0);
        QCOMPARE(h.control, uint8_t(1));  // exclusive
        // The parameter counts the clients that hold a lock.
        QCOMPARE(h.param, uint32_t(1));

        const ViSession vi = open(hislipName());
        auto lock = extra<decltype(&viLock)>("viLock");
        auto unlock = extra<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        QCOMPARE(lock(vi, VI_EXCLUSIVE_LOCK, 100, VI_NULL, VI_NULL), VI_ERROR_TMO);
        // Its messages wait for the lock to go.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
        // The write succeeds though another client holds the lock: the command waits at the
        // server, and the lack of an answer shows up in the read.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        // A release names the last message its client sent. This one has sent none on the
        // synchronous channel, hence the ID before the first.
        h = other.ask(hislip::Type::AsyncLock, hislip::kLockRelease, kNoMessageYet);
        QCOMPARE(h.control, hislip::kLockSuccess);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
        // Gets the answer to the query written while the lock was held. No second query was sent
        // in between, so the time-out above did not discard it.
        QCOMPARE(read(vi, 256), kIdn);

        // Shared locks: the same lock string shares, another waits.
        h = other.ask(hislip::Type::AsyncLock, hislip::kLockRequest, 0, "bench");
        QCOMPARE(h.control, hislip::kLockSuccess);
        char key[256] = {};
        // The requested key differs from the one in force, so the wait ends after 100 ms. With the
        // same key the next call shares the lock and the key is written back.
        QCOMPARE(lock(vi, VI_SHARED_LOCK, 100, "desk", key), VI_ERROR_TMO);
        QCOMPARE(lock(vi, VI_SHARED_LOCK, 100, "bench", key), VI_SUCCESS);
        QCOMPARE(QByteArray(key), QByteArray("bench"));
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        h = other.ask(hislip::Type::AsyncLockInfo, 0, 0);
        QCOMPARE(h.control, uint8_t(0));
        // Two holders of the shared lock, the raw client and this session, and no exclusive one.
        QCOMPARE(h.param, uint32_t(2));
        QCOMPARE(unlock(vi), VI_SUCCESS);
        h = other.ask(hislip::Type::AsyncLock, hislip::kLockRelease, kNoMessageYet);
        // Giving up a shared lock is answered with another code than giving up an exclusive one,
        // which above was kLockSuccess.
        QCOMPARE(h.control, hislip::kLockSharedReleased);
        // Ours, exclusive, and the other client's request waits it out.
        QCOMPARE(lock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
        // Waits 50 ms at the server and then fails, because the session holds the exclusive lock
        // throughout.
        h = other.ask(hislip::Type::AsyncLock, hislip::kLockRequest, 50);
        QCOMPARE(h.control, hislip::kLockFailure);
        // Closing the session releases the instrument's lock.
        m_lib.viClose(vi);
        // Given up to 5 s, since the server may notice the closed session a little after viClose
        // returns.
        h = other.ask(hislip::Type::AsyncLock, hislip::kLockRequest, 5000);
        QCOMPARE(h.control, hislip::kLockSuccess);
    }

    void hislipMaximumMessageSize() {
        // A client that takes 300 bytes at most gets the megabyte block in
        // pieces of that size; the block is whole.
        RawHislip peer;
        QVERIFY(peer.open(m_server.port("hislip"), "hislip0"));
        std::string answer;
        hislip::Header h =
            peer.ask(hislip::Type::AsyncMaximumMessageSize, 0, 0, hislip::encode64(300), &answer);
        QCOMPARE(h.type, uint8_t(hislip::Type::AsyncMaximumMessageSizeResponse));
        // Each side states the size it can take, so the answer is the server's own limit of 1 MiB
        // and not the 300 just sent.
        QCOMPARE(hislip::decode64(answer), uint64_t(1) << 20);  // the server's
        const uint32_t id = peer.nextId();
        peer.send(peer.syncFd(), hislip::Type::DataEnd, 0, id, "CURV?\n");
        std::string block;
        for (;;) {
            std::string payload;
            QVERIFY(peer.recv(peer.syncFd(), h, payload));
            QCOMPARE(h.param, id);
            // The header counts towards the limit here. It is 16 bytes, so a piece carries 284 at
            // most, and the 1048586 bytes of the reply need at least 3693 messages.
            QVERIFY2(payload.size() + hislip::kHeaderSize <= 300,
                     std::to_string(payload.size()).c_str());
            block += payload;
            // DataEnd closes the reply and may carry payload too, so it is added to the block
            // before leaving the loop.
            if (h.type == uint8_t(hislip::Type::DataEnd))
                break;
            QCOMPARE(h.type, uint8_t(hislip::Type::Data));
        }
        // Nine bytes of block header, "#7" and the seven digits 1048576, then the data and a
        // closing line feed.
        QCOMPARE(block.size(), size_t(9 + 1048576 + 1));
        QCOMPARE(block.substr(0, 9), std::string("#71048576"));
    }

    void hislipLargeBlockRead() {
        const ViSession vi = open(hislipName());
        QCOMPARE(write(vi, "CURV?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        // 2 MiB is about twice the reply, so it ends by END and the status is plain success.
        const std::string block = read(vi, 2 << 20, &st);
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(block.size(), size_t(9 + 1048576 + 1));
        // Samples 256 positions. As 4099 is 16 * 256 + 3, the expected low byte moves on by 3 each
        // time and takes each of its 256 values once.
        for (size_t i = 0; i < 1048576; i += 4099)
            QCOMPARE(uint8_t(block[9 + i]), uint8_t(i & 0xFF));
        // The client's own limit: the server keeps within 1 KB then.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1), VI_SUCCESS);
        QCOMPARE(write(vi, "CURV?\n"), VI_SUCCESS);
        // Compared with the first transfer as a whole: smaller messages must not change a byte of
        // what the client gets.
        QCOMPARE(read(vi, 2 << 20, &st), block);
        QCOMPARE(st, VI_SUCCESS);
        m_lib.viClose(vi);
    }
    // ---- faults and bad input ----

    // A raw socket has no device clear: viClear drops what arrived and what
    // is still arriving, so the answer to the query before it is never read
    // as the answer to a later one.
    void socketClearDropsAReplyOnItsWay() {
        TcpStandIn standIn;
        QVERIFY(standIn.listen(kAddress, [](int fd) {
            TcpStandIn::recvUntil(fd, '\n');
            // A slow instrument's answer, a byte at a time.
            for (const char c : std::string("late\n")) {
                // Five bytes at 5 ms each, about 25 ms in all, so most of the answer is still to
                // come when viClear is called.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                TcpStandIn::sendAll(fd, &c, 1);
            }
            // Keeps the handler waiting, so that the read after the clear ends by its time-out.
            // The line feed the test writes before closing lets it go on.
            TcpStandIn::recvUntil(fd, '\n');
        }));
        const ViSession vi = openSocket(standInName(standIn));
        QVERIFY(vi);
        QCOMPARE(write(vi, "SLOW?\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        QCOMPARE(write(vi, "\n"), VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void peerClosesMidRead_data() {
        QTest::addColumn<bool>("hislip");
        QTest::newRow("socket") << false;
        QTest::newRow("hislip") << true;
    }
    void peerClosesMidRead() {
        QFETCH(bool, hislip);
        TcpStandIn standIn;
        if (hislip) {
            QVERIFY(standIn.listen(kAddress,
                                   hislipStandIn([](int fd, uint32_t id, const std::string &) {
                                       // 100 bytes announced, 13 sent, then the instrument is gone.
                                       hislip::Header h;
                                       h.type = uint8_t(hislip::Type::DataEnd);
                                       h.param = id;
                                       // More than will be sent, so the client is left in the
                                       // middle of a payload when the connection ends.
                                       h.length = 100;
                                       uint8_t head[hislip::kHeaderSize];
                                       hislip::encode(h, head);
                                       TcpStandIn::sendAll(fd, head, sizeof head);
                                       TcpStandIn::sendAll(fd, "Ostvale Instr");
                                       // Ends the stream in both directions at once, which the
                                       // client sees as the instrument leaving.
                                       shutdown(fd, SHUT_RDWR);
                                   })));
        } else {
            QVERIFY(standIn.listen(kAddress, [](int fd) {
                TcpStandIn::recvUntil(fd, '\n');
                TcpStandIn::sendAll(fd, "Ostvale Instr");
                shutdown(fd, SHUT_RDWR);
            }));
        }
        const ViSession vi =
            hislip ? open(hislipStandInName(standIn)) : openSocket(standInName(standIn));
        QVERIFY(vi);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        // The 13 bytes that arrived are handed over together with the error, not thrown away.
        QCOMPARE(read(vi, 256, &st), std::string("Ostvale Instr"));
        QCOMPARE(st, VI_ERROR_CONN_LOST);
        // Read again to show that the loss is lasting: without new data the session must report it
        // at once and not wait for a time-out.
        read(vi, 256, &st);
        QCOMPARE(st, VI_ERROR_CONN_LOST);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void repliesSplitAtEveryByte_data() {
        QTest::addColumn<bool>("hislip");
        QTest::newRow("socket") << false;
        QTest::newRow("hislip") << true;
    }
    void repliesSplitAtEveryByte() {
        QFETCH(bool, hislip);
        TcpStandIn standIn;
        if (hislip) {
            // Neither header arrives in one piece, and the reply is spread over two messages. The
            // client has to gather both and go on past the first, which is Data and carries no
            // END.
            QVERIFY(standIn.listen(
                kAddress, hislipStandIn([](int fd, uint32_t id, const std::string &) {
                    // Header and payload byte by byte, in two messages.
                    sendByteByByte(
                        fd, hislip::message(hislip::Type::Data, 0, id, kIdn.substr(0, 20)) +
                                hislip::message(hislip::Type::DataEnd, 0, id, kIdn.substr(20)));
                })));
        } else {
            QVERIFY(standIn.listen(kAddress, [](int fd) {
                // An empty result means that the client has gone, and it ends the handler.
                while (!TcpStandIn::recvUntil(fd, '\n').empty())
                    sendByteByByte(fd, kIdn);
            }));
        }
        const ViSession vi =
            hislip ? open(hislipStandInName(standIn)) : openSocket(standInName(standIn));
        QVERIFY(vi);
        // Repeated on one session, so a byte left over from one reply would show up in the next.
        for (int round = 0; round < 3; ++round) {
            QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
            ViStatus st = VI_ERROR_TMO;
            QCOMPARE(read(vi, 256, &st), kIdn);
            QCOMPARE(st, hislip ? VI_SUCCESS : VI_SUCCESS_TERM_CHAR);
        }
        m_lib.viClose(vi);
    }

    void hugeBlockRead_data() {
        QTest::addColumn<bool>("hislip");
        QTest::newRow("socket") << false;
        QTest::newRow("hislip") << true;
    }
    void hugeBlockRead() {
        // 100 MB in one reply, read in two pieces straight into our buffer.
        QFETCH(bool, hislip);
        const size_t size = 100u << 20;
        TcpStandIn standIn;
        if (hislip) {
            QVERIFY(standIn.listen(kAddress,
                                   hislipStandIn([size](int fd, uint32_t id, const std::string &) {
                                       hislip::Header h;
                                       h.type = uint8_t(hislip::Type::DataEnd);
                                       h.param = id;
                                       // The whole 100 MiB are announced as a single message, so
                                       // the first read stops inside its payload and the second
                                       // has to pick up from there.
                                       h.length = size;
                                       uint8_t head[hislip::kHeaderSize];
                                       hislip::encode(h, head);
                                       TcpStandIn::sendAll(fd, head, sizeof head);
                                       sendRamp(fd, size);
                                   })));
        } else {
            QVERIFY(standIn.listen(kAddress, [size](int fd) {
                TcpStandIn::recvUntil(fd, '\n');
                sendRamp(fd, size);
            }));
        }
        // The termination character stays off for the socket as well: the ramp contains line
        // feeds, and the first would end the read.
        const ViSession vi = hislip ? open(hislipStandInName(standIn)) : open(standInName(standIn));
        QVERIFY(vi);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 60000);
        QCOMPARE(write(vi, "CURV?\n"), VI_SUCCESS);
        std::string block(size, '\0');
        ViUInt32 first = 0, second = 0;
        // A third of 104857600 is 34952533 bytes. The count ends this read while most of the reply
        // is still on its way.
        QCOMPARE(
            m_lib.viRead(vi, reinterpret_cast<ViPBuf>(block.data()), ViUInt32(size / 3), &first),
            VI_SUCCESS_MAX_CNT);
        QCOMPARE(first, ViUInt32(size / 3));
        // On both links the last byte fills the buffer exactly. HiSLIP brings END with it, which
        // gives plain success; a socket has none, so the count is the reason reported.
        QCOMPARE(m_lib.viRead(vi, reinterpret_cast<ViPBuf>(block.data() + first),
                              ViUInt32(size - first), &second),
                 hislip ? VI_SUCCESS : VI_SUCCESS_MAX_CNT);
        QCOMPARE(size_t(first) + second, size);
        size_t wrong = 0;
        // Mismatches are counted in a plain loop and compared once, as a QCOMPARE for each of the
        // 100 million bytes would take far too long.
        for (size_t i = 0; i < size; ++i)
            wrong += block[i] != rampByte(i);
        QCOMPARE(wrong, size_t(0));
        m_lib.viClose(vi);
    }

    void hislipGarbageFrame() {
        // A reply that is no HiSLIP message: the session ends with both
        // channels, the instrument is told why, and every call says so.
        std::atomic<int> fatalCode{-1};
        TcpStandIn standIn;
        QVERIFY(standIn.listen(
            kAddress, hislipStandIn([&fatalCode](int fd, uint32_t, const std::string &) {
                // 25 bytes, more than a header needs, so the client can judge it at once. It does
                // not begin with the "HS" that opens each HiSLIP message.
                TcpStandIn::sendAll(fd, "THIS IS NOT HISLIP AT ALL");
                hislip::Header h;
                std::string p;
                if (recvMessage(fd, h, p) && h.type == uint8_t(hislip::Type::FatalError))
                    fatalCode = h.control;
            })));
        const ViSession vi = open(hislipStandInName(standIn));
        QVERIFY(vi);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        read(vi, 256, &st);
        QCOMPARE(st, VI_ERROR_CONN_LOST);
        const std::string desc = describe(vi, VI_ERROR_CONN_LOST);
        // The description has to name what was wrong with the header, beyond saying that the
        // connection was lost.
        QVERIFY2(desc.find("HS") != std::string::npos, desc.c_str());
        QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_CONN_LOST);
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_ERROR_CONN_LOST);
        m_lib.viClose(vi);
        // Stopped before fatalCode is compared, because the handler may still be reading the
        // client's last message when viClose returns.
        standIn.stop();
        QCOMPARE(int(fatalCode), int(hislip::Fatal::PoorlyFormedHeader));
    }

    void hislipErrorsFromInstrument_data() {
        QTest::addColumn<bool>("fatal");
        QTest::newRow("FatalError") << true;
        QTest::newRow("Error") << false;
    }
    void hislipErrorsFromInstrument() {
        QFETCH(bool, fatal);
        TcpStandIn standIn;
        QVERIFY(standIn.listen(
            kAddress, hislipStandIn([fatal](int fd, uint32_t id, const std::string &query) {
                // Any other query gets a proper answer, which is how the test finds out whether
                // the session survived.
                if (query != "BAD?\n") {
                    sendMessage(fd, hislip::Type::DataEnd, 0, id, kIdn);
                } else if (fatal) {
                    sendMessage(fd, hislip::Type::FatalError, 0, 0, "instrument overheated");
                    shutdown(fd, SHUT_RDWR);
                } else {
                    sendMessage(fd, hislip::Type::Error,
                                uint8_t(hislip::Error::UnrecognizedControl), 0,
                                "no such control code here");
                }
            })));
        const ViSession vi = open(hislipStandInName(standIn));
        QVERIFY(vi);
        QCOMPARE(write(vi, "BAD?\n"), VI_SUCCESS);
        ViStatus st = VI_SUCCESS;
        read(vi, 256, &st);
        QCOMPARE(st, fatal ? VI_ERROR_CONN_LOST : VI_ERROR_IO);
        // The instrument's own words must reach the user through viStatusDesc, for the status the
        // read gave.
        const std::string desc = describe(vi, st);
        QVERIFY2(desc.find(fatal ? "instrument overheated" : "no such control code here") !=
                     std::string::npos,
                 desc.c_str());
        // A FatalError ends the session; an Error only the one message.
        if (fatal)
            QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_CONN_LOST);
        else
            QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        m_lib.viClose(vi);
    }

    void connectionRefused() {
        // One port for both kinds of name. Nothing listens there, so the refusal comes at once and
        // no time-out is involved.
        const std::string port = std::to_string(closedPort());
        const std::string prefix = std::string("TCPIP0::") + kAddress + "::";
        open(prefix + port + "::SOCKET", VI_ERROR_RSRC_NFOUND);
        open(prefix + "hislip0," + port + "::INSTR", VI_ERROR_RSRC_NFOUND);
        // An open time-out of 0 still tries.
        open(prefix + port + "::SOCKET", VI_ERROR_RSRC_NFOUND, 0);
    }

    void unknownHostWithinOpenTimeout_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<ViStatus>("status");
        // No name server at all: a clear "not found" at once.
        QTest::newRow("no name server") << QString() << ViStatus(VI_ERROR_RSRC_NFOUND);
        // One that never answers: the open time-out ends the wait.
        QTest::newRow("silent name server") << QString("--silent-dns") << ViStatus(VI_ERROR_TMO);
    }
    void unknownHostWithinOpenTimeout() {
        // In a network namespace of our own whose resolv.conf names
        // 127.0.0.1, so that no query leaves this machine.
        QFETCH(QString, mode);
        QFETCH(ViStatus, status);
        QTemporaryDir dir;
        QFile conf(dir.filePath("resolv.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // The resolver alone would wait 30 s for its single attempt. A result well before that
        // shows that something else ended the wait.
        conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        conf.close();
        QProcess probe;
        // New user, network and mount namespaces. The shell puts the test's file over resolv.conf,
        // which is seen inside that namespace alone, drops it from its arguments and runs the
        // probe with the rest; "1000" is the open time-out in milliseconds.
        probe.start("unshare", {"-rnm", "sh", "-c",
                                "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
                                "sh", conf.fileName(), PARLANTO_LAN_DNS_PROBE,
                                "TCPIP::bench-meter.invalid::5025::SOCKET", "1000", mode});
        QVERIFY(probe.waitForFinished(120000));
        const QByteArray out = probe.readAllStandardOutput().trimmed();
        if (probe.exitCode() != 0 || out.isEmpty())
            QSKIP(qPrintable("no network namespace here: " + probe.readAllStandardError()));
        // The probe prints two numbers, the status of viOpen and the time taken in milliseconds.
        const QList<QByteArray> fields = out.split(' ');
        QCOMPARE(fields.size(), 2);
        QCOMPARE(ViStatus(fields[0].toLong()), status);
        // Not the resolver's 30 s: the open time-out (1 s) bounds the wait.
        QVERIFY2(fields[1].toLong() < 15000, out.constData());
    }

    void hislipVersionAndSmallMessages() {
        // A 2.0 server agrees on 1.0 with a 1.0 client, and one that takes
        // 256-byte messages gets a long command in pieces.
        InstrumentServer server;
        QVERIFY2(
            server.start(PARLANTO_INSTRUMENT_SERVER, kAddress, {PARLANTO_TEST_DATA "/lan.yaml"}, 4,
                         {"--hislip-version", "2.0", "--hislip-max-message", "256"}),
            server.error().c_str());
        RawHislip raw;
        uint32_t init = 0;
        QVERIFY(raw.open(server.port("hislip"), "hislip0", &init));
        QCOMPARE(init >> 16, 0x0100u);
        const ViSession vi = open(server.resource("hislip"));
        QVERIFY(vi);
        QCOMPARE(number<ViVersion>(vi, VI_ATTR_TCPIP_HISLIP_VERSION), ViVersion(0x00100000));
        // Still the number 5.0, but with 600 leading zeros the command is 614 bytes and needs at
        // least three messages of 256. The significant digits come last, so losing the tail would
        // change the range.
        const std::string value = std::string(600, '0') + "5.0";
        QCOMPARE(write(vi, "VOLT:RANG " + value + "\n"), VI_SUCCESS);
        QCOMPARE(query(vi, "VOLT:RANG?\n"), std::string("5.0\n"));
        // The server's side: a message over its limit is refused, the
        // session stays.
        raw.send(raw.syncFd(), hislip::Type::DataEnd, 0, raw.nextId(), std::string(300, ' '));
        hislip::Header h;
        std::string p;
        QVERIFY(raw.recv(raw.syncFd(), h, p));
        QCOMPARE(h.type, uint8_t(hislip::Type::Error));
        QCOMPARE(h.control, uint8_t(hislip::Error::MessageTooLarge));
        // The refused message has used up its ID, so the next one takes a new ID, and the answer
        // must carry it.
        const uint32_t id = raw.nextId();
        raw.send(raw.syncFd(), hislip::Type::DataEnd, 0, id, "*IDN?\n");
        QVERIFY(raw.recv(raw.syncFd(), h, p));
        QCOMPARE(h.param, id);
        QCOMPARE(p, kIdn);
        m_lib.viClose(vi);
        QCOMPARE(server.stop(), 0);
    }

    void hislipBadFirstMessages_data() {
        QTest::addColumn<std::string>("first");
        QTest::addColumn<int>("fatal");
        // Sixteen characters, as long as a header, so the server has enough to decide on.
        QTest::newRow("not HS") << std::string("XXXXXXXXXXXXXXXX")
                                << int(hislip::Fatal::PoorlyFormedHeader);
        // A valid message in the wrong place: no Initialize has come before it on this connection.
        QTest::newRow("data first") << hislip::message(hislip::Type::DataEnd, 0, 0, "*IDN?\n")
                                    << int(hislip::Fatal::InvalidInitialization);
        QTest::newRow("unknown sub-address")
            << hislip::message(hislip::Type::Initialize, 0, 0x01000000, "hislip9")
            << int(hislip::Fatal::InvalidInitialization);
        // Tries to join a session that no Initialize has set up.
        QTest::newRow("unknown session")
            << hislip::message(hislip::Type::AsyncInitialize, 0, 0xBEEF)
            << int(hislip::Fatal::InvalidInitialization);
    }
    void hislipBadFirstMessages() {
        // The server answers FatalError and closes; it serves on.
        QFETCH(std::string, first);
        QFETCH(int, fatal);
        const int fd = RawHislip::connectTo(m_server.port("hislip"));
        QVERIFY(fd >= 0);
        TcpStandIn::sendAll(fd, first);
        hislip::Header h;
        std::string p;
        QVERIFY(recvMessage(fd, h, p));
        QCOMPARE(h.type, uint8_t(hislip::Type::FatalError));
        QCOMPARE(int(h.control), fatal);
        char c;
        // A result of 0 is the orderly end of the stream: the server sent nothing after the
        // FatalError and closed its side.
        QCOMPARE(recv(fd, &c, 1, 0), ssize_t(0));  // closed
        close(fd);
        const ViSession vi = open(hislipName());
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        m_lib.viClose(vi);
    }

    // ---- finding LAN instruments ----

    void typedAddressIsProbed() {
        // A search expression that is one full LAN name lists it when it
        // answers, and only then.
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        for (const std::string &name : {socketName(), hislipName()}) {
            QCOMPARE(m_lib.viFindRsrc(m_rm, name.c_str(), &list, &count, desc), VI_SUCCESS);
            QCOMPARE(count, ViUInt32(1));
            // The name comes back exactly as it was typed, port included, ready to be opened.
            QCOMPARE(std::string(desc), name);
            m_lib.viClose(list);
        }
        const std::string closed =
            std::string("TCPIP0::") + kAddress + "::" + std::to_string(closedPort()) + "::SOCKET";
        QCOMPARE(m_lib.viFindRsrc(m_rm, closed.c_str(), &list, &count, desc), VI_ERROR_RSRC_NFOUND);
        // An unknown sub-address does not answer as HiSLIP.
        const std::string unknown = std::string("TCPIP0::") + kAddress + "::hislip9," +
                                    std::to_string(m_server.port("hislip")) + "::INSTR";
        QCOMPARE(m_lib.viFindRsrc(m_rm, unknown.c_str(), &list, &count, desc),
                 VI_ERROR_RSRC_NFOUND);
    }

    void aliasFileListsLanInstruments() {
        // Configured LAN instruments are listed whether or not they answer;
        // listing sends nothing anywhere.
        QTemporaryDir dir;
        QFile file(dir.filePath("aliases.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The first address is one set aside for documentation, so no instrument can answer there
        // and its listing shows that nobody was asked. The names are written short on purpose; the
        // expected ones below have the board number and inst0 filled in.
        file.write(("lan7 = TCPIP::192.0.2.7::INSTR\nscope = TCPIP::[fe80::7%lo]::hislip0\n"
                    "meter = " +
                    socketName() + "\n")
                       .c_str());
        file.close();
        qputenv("PARLANTO_VISA_ALIASES", file.fileName().toUtf8());
        // The resource manager is closed and opened again after the variable changes, so that the
        // new alias file is taken up.
        m_lib.viClose(m_rm);
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        QCOMPARE(m_lib.viFindRsrc(m_rm, "TCPIP?*", &list, &count, desc), VI_SUCCESS);
        // The first match comes from viFindRsrc itself. viFindNext gives the others until it no
        // longer succeeds.
        QStringList names{desc};
        while (m_lib.viFindNext(list, desc) == VI_SUCCESS)
            names << desc;
        m_lib.viClose(list);
        names.sort();
        QStringList expected{"TCPIP0::192.0.2.7::inst0::INSTR",
                             "TCPIP0::[fe80::7%lo]::hislip0::INSTR",
                             QString::fromStdString(socketName())};
        expected.sort();
        QCOMPARE(names, expected);
        // An alias opens its instrument.
        const ViSession vi = openSocket("meter");
        QCOMPARE(query(vi, "*IDN?\n"), kIdn);
        m_lib.viClose(vi);
        // Puts back the empty alias file and opens a fresh resource manager, which cleanupTestCase
        // closes.
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        m_lib.viClose(m_rm);
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
};

QTEST_GUILESS_MAIN(TestVisaLan)
#include "tst_visa_lan.moc"
