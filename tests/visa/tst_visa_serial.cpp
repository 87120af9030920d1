// The serial backend of libparlanto-visa over real pseudo-terminals, driven
// through the program's dlopen binding; a small instrument answers on the
// master side.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "PtyInstrument.h"
#include "VisaLibrary.h"
#include "blocked_read.h"
#include "parity_marks.h"

using parlanto::VisaLibrary;
using Clock = std::chrono::steady_clock;

// QTest::addColumn and QFETCH carry these types through QVariant, so each type used as a column
// must be declared as a meta-type first.
Q_DECLARE_METATYPE(ViStatus)
Q_DECLARE_METATYPE(ViAttr)
Q_DECLARE_METATYPE(std::string)

namespace {

using TermiosCheck = std::function<bool(const termios &, int fd)>;

// Byte i has the value i & 0xFF, so from 256 bytes on each byte value occurs, among them 0x00,
// newline, XON, XOFF and 0xFF. Offsets 255, 256 and 257 hold 0xFF, 0x00 and 0x01. A lost or
// doubled byte shifts the rest and shows up in a comparison.
std::string ramp(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i & 0xFF);
    return s;
}

}  // namespace

// Stands at global scope because the macro specialises a Qt template, which cannot be done inside
// the unnamed namespace. The alias itself is visible from here.
Q_DECLARE_METATYPE(TermiosCheck)

class TestVisaSerial : public QObject {
    Q_OBJECT

private:
    // Constructed with the path alone; initTestCase calls load() once the environment is set.
    // extra() looks for the same path among the libraries already loaded.
    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    // Shared by all tests. portsNamedInTheAliasFile closes it and stores a new one here, so use
    // the member and keep no copy across tests.
    ViSession m_rm = VI_NULL;
    // Holds the links and the alias file of the tests; the directory and its contents go when the
    // test object is destroyed.
    QTemporaryDir m_dir;

    // Opens the port by its resource name. QCOMPARE leaves a function with a bare return and so
    // cannot stand in one that returns a value: an unexpected status is only a warning here, and
    // the test fails at its next check on the session.
    ViSession open(const PtyInstrument &pty, ViStatus expected = VI_SUCCESS) {
        ViSession vi = VI_NULL;
        ViStatus st = m_lib.viOpen(m_rm, pty.resource().c_str(), VI_NO_LOCK, 0, &vi);
        if (st != expected)
            qWarning("viOpen(%s) = 0x%08X", pty.resource().c_str(), unsigned(st));
        // Two seconds, in milliseconds, bound each read and write, so a lost answer ends as a
        // time-out. Tests that need another limit set it after open().
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
    // The length comes from the string's size, so data may contain 0x00. With no counter given, a
    // null pointer goes to viWrite, which VISA allows for the return count.
    ViStatus write(ViSession vi, const std::string &data, ViUInt32 *written = nullptr) {
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), ViUInt32(data.size()),
                             written);
    }
    // Returns what arrived even when the read failed: a time-out with five bytes received gives
    // those five bytes and VI_ERROR_TMO in status. got starts at 0, so a call that stores no count
    // yields an empty string.
    std::string read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        std::string buf(count, '\0');
        ViUInt32 got = 0;
        ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.resize(got);
        return buf;
    }
    // viGetAttribute writes through an untyped pointer, so T must have the attribute's own width:
    // ViUInt32 for VI_ATTR_ASRL_AVAIL_NUM, ViUInt16 for VI_ATTR_INTF_TYPE. A narrower T would let
    // the call write past v. On failure a warning is printed, and v is zero unless the call wrote
    // it.
    template <class T>
    T attr(ViSession vi, ViAttr a) {
        T v{};
        ViStatus st = m_lib.viGetAttribute(vi, a, &v);
        if (st != VI_SUCCESS)
            qWarning("viGetAttribute(0x%08X) = 0x%08X", unsigned(a), unsigned(st));
        return v;
    }
    template <class F>
    F extra(const char *name) {
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so this
        // reaches the very copy m_lib works with and never loads a second one. Null means not
        // loaded or no such symbol; callers must check.
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // /dev/null reads as an empty alias file, which keeps aliases set up on the machine out of
        // the results. The environment is set before the library is loaded and before the first
        // resource manager is opened.
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        qputenv("PARLANTO_VISA_SIM", "");
        QVERIFY2(m_lib.load(), m_lib.lastError().c_str());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() { m_lib.viClose(m_rm); }

    // Terminal settings belong to the tty and not to a descriptor, so what viOpen set on its own
    // descriptor can be read back through the instrument's slave descriptor.
    void openedRawAndDescribed() {
        PtyInstrument pty;
        ViSession vi = open(pty);
        termios t{};
        QCOMPARE(tcgetattr(pty.slaveFd(), &t), 0);
        // ICANON would hold input back until a newline, ECHO would send each reply back to the
        // instrument, and ISIG would turn bytes such as 0x03 into signals.
        QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
        // Output processing could expand a newline into CR LF on its way to the instrument.
        QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
        // ICRNL would turn a received CR into LF, and IXON would swallow 0x11 and 0x13 as flow
        // control; binary data would arrive altered.
        QCOMPARE(t.c_iflag & (ICRNL | IXON), tcflag_t(0));
        QCOMPARE(cfgetospeed(&t), speed_t(B9600));
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        // A string attribute is written straight into the caller's array, so attr(), which returns
        // a value of type T, does not serve here.
        char name[256] = {};
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, name), VI_SUCCESS);
        QCOMPARE(QByteArray(name), QByteArray(pty.path().c_str()) + " (pseudo-terminal)");
        // A pseudo-terminal has no modem lines to read.
        QCOMPARE(attr<ViInt16>(vi, VI_ATTR_ASRL_CTS_STATE), ViInt16(VI_STATE_UNKNOWN));
        QCOMPARE(attr<ViUInt16>(vi, VI_ATTR_INTF_TYPE), ViUInt16(VI_INTF_ASRL));
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
    }

    void portsNamedInTheAliasFile() {
        // Enumeration lists no ports here; the alias file adds the ttys it
        // names by path that exist, each once. A ttyS port, by number or by
        // path, is the machine's to list.
        PtyInstrument pty;
        const QString link = m_dir.filePath("meter-link");
        // QFile::link does not replace an existing file, so a link of that name has to go first.
        QFile::remove(link);
        QVERIFY(QFile::link(QString::fromStdString(pty.path()), link));
        // The link is another path to the same terminal. Names are compared by path, so it counts
        // as a resource of its own beside the pty's.
        const std::string linked = "ASRL" + link.toStdString() + "::INSTR";
        QFile file(m_dir.filePath("aliases.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Six aliases lead to two listed resources: meter and meter2 share one, linked is the
        // second, gone has no tty behind it, and com1 and ttys0 are left to the machine's own
        // list.
        file.write(("meter = " + pty.resource() + "\nmeter2 = " + pty.resource() +
                    "\nlinked = " + linked +
                    "\ngone = ASRL/dev/parlanto-no-such-tty::INSTR\ncom1 = ASRL1::INSTR"
                    "\nttys0 = ASRL/dev/ttyS0::INSTR\n")
                       .c_str());
        // Closing writes out the buffered text; the library opens the file by name and would
        // otherwise find it incomplete.
        file.close();
        qputenv("PARLANTO_VISA_ALIASES", file.fileName().toUtf8());
        // The changed path takes effect with a resource manager opened afterwards, so the old one
        // is closed and a new one opened.
        m_lib.viClose(m_rm);
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);

        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        // In a VISA expression ? is any one character and * repeats what precedes it, so this
        // matches each name that starts with ASRL.
        QCOMPARE(m_lib.viFindRsrc(m_rm, "ASRL?*", &list, &count, desc), VI_SUCCESS);
        // viFindRsrc delivers the first match itself; viFindNext hands out the others in the same
        // buffer until it reports that there are no more.
        QStringList names{desc};
        while (m_lib.viFindNext(list, desc) == VI_SUCCESS)
            names << desc;
        m_lib.viClose(list);
        // Both lists are sorted, so the test does not depend on the order of enumeration.
        names.sort();
        QStringList expected{QString::fromStdString(pty.resource()),
                             QString::fromStdString(linked)};
        expected.sort();
        QCOMPARE(names, expected);
        // Two aliases name this resource; the one standing first in the file is reported.
        char alias[256] = {};
        QCOMPARE(m_lib.viParseRsrcEx(m_rm, pty.resource().c_str(), nullptr, nullptr, nullptr,
                                     nullptr, alias),
                 VI_SUCCESS);
        QCOMPARE(QByteArray(alias), QByteArray("meter"));
        // Opened by its alias.
        ViSession vi = VI_NULL;
        // The alias leads to the link and the link to the pty, so the instrument's answer below
        // shows that the whole chain was followed.
        QCOMPARE(m_lib.viOpen(m_rm, "linked", VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256), std::string("Ostvale Instruments,PTY-1,0,1.0\n"));
        m_lib.viClose(vi);

        // Later tests share m_rm, so it is opened anew without these aliases.
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        m_lib.viClose(m_rm);
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }

    // A row is an attribute, a value for it and a predicate on the terminal settings afterwards.
    // The predicate also gets the descriptor, for settings that struct termios cannot express.
    void attributesReachTheLine_data() {
        QTest::addColumn<ViAttr>("attribute");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<TermiosCheck>("check");
        // Captured by value: the predicates run in the test function, after this one has returned
        // and its locals are gone.
        auto speed = [](speed_t s) {
            return TermiosCheck([s](const termios &t, int) { return cfgetospeed(&t) == s; });
        };
        // The member pointer chooses the flag word. All bits of mask must equal want: IXON | IXOFF
        // for both passes only if both are set, and a want of 0 only if the bit is clear.
        auto flags = [](tcflag_t termios::*field, tcflag_t mask, tcflag_t want) {
            return TermiosCheck([=](const termios &t, int) { return (t.*field & mask) == want; });
        };
        QTest::newRow("baud 19200") << ViAttr(VI_ATTR_ASRL_BAUD) << 19200ull << speed(B19200);
        QTest::newRow("baud 115200") << ViAttr(VI_ATTR_ASRL_BAUD) << 115200ull << speed(B115200);
        // There is no B constant for this rate, so cfgetospeed could not name it; the number is
        // read from the descriptor instead.
        QTest::newRow("baud 250000 (termios2)")
            << ViAttr(VI_ATTR_ASRL_BAUD) << 250000ull
            << TermiosCheck([](const termios &, int fd) { return ttyOutputSpeed(fd) == 250000; });
        QTest::newRow("two stop bits")
            << ViAttr(VI_ATTR_ASRL_STOP_BITS) << qulonglong(VI_ASRL_STOP_TWO)
            << flags(&termios::c_cflag, CSTOPB, CSTOPB);
        // IXON makes our output obey the instrument's XOFF, IXOFF makes the tty send XOFF when its
        // input fills up; the attribute covers both directions.
        QTest::newRow("XON/XOFF") << ViAttr(VI_ATTR_ASRL_FLOW_CNTRL)
                                  << qulonglong(VI_ASRL_FLOW_XON_XOFF)
                                  << flags(&termios::c_iflag, IXON | IXOFF, IXON | IXOFF);
        QTest::newRow("RTS/CTS") << ViAttr(VI_ATTR_ASRL_FLOW_CNTRL)
                                 << qulonglong(VI_ASRL_FLOW_RTS_CTS)
                                 << flags(&termios::c_cflag, CRTSCTS, CRTSCTS);
        // 0x91 is the usual XON, 0x11, with the top bit set. It differs from the default and shows
        // that the character is passed on with all eight bits.
        QTest::newRow("XON character")
            << ViAttr(VI_ATTR_ASRL_XON_CHAR) << 0x91ull
            << TermiosCheck([](const termios &t, int) { return t.c_cc[VSTART] == 0x91; });
        QTest::newRow("XOFF character")
            << ViAttr(VI_ATTR_ASRL_XOFF_CHAR) << 0x93ull
            << TermiosCheck([](const termios &t, int) { return t.c_cc[VSTOP] == 0x93; });
        // Closing drops DTR only when it is meant to be low.
        QTest::newRow("DTR low: hang up on close")
            << ViAttr(VI_ATTR_ASRL_DTR_STATE) << qulonglong(VI_STATE_UNASSERTED)
            << flags(&termios::c_cflag, HUPCL, HUPCL);
        // Together with the row above this shows that the flag follows the attribute both ways.
        QTest::newRow("DTR high: no hang-up")
            << ViAttr(VI_ATTR_ASRL_DTR_STATE) << qulonglong(VI_STATE_ASSERTED)
            << flags(&termios::c_cflag, HUPCL, 0);
    }
    // Each row gets a pty of its own, so no setting carries over from the row before.
    void attributesReachTheLine() {
        QFETCH(ViAttr, attribute);
        QFETCH(qulonglong, value);
        QFETCH(TermiosCheck, check);
        PtyInstrument pty;
        ViSession vi = open(pty);
        QCOMPARE(m_lib.viSetAttribute(vi, attribute, ViAttrState(value)), VI_SUCCESS);
        termios t{};
        QCOMPARE(tcgetattr(pty.slaveFd(), &t), 0);
        QVERIFY(check(t, pty.slaveFd()));
        m_lib.viClose(vi);
    }

    // These values exist in VISA but cannot be had on this line, so each must be refused with
    // VI_ERROR_NSUP_ATTR_STATE.
    void attributesRefused_data() {
        QTest::addColumn<ViAttr>("attribute");
        QTest::addColumn<qulonglong>("value");
        // 1.5 stop bits exist only with 5 data bits.
        QTest::newRow("1.5 stop bits with 8 data bits")
            << ViAttr(VI_ATTR_ASRL_STOP_BITS) << qulonglong(VI_ASRL_STOP_ONE5);
        QTest::newRow("DTR/DSR handshake")
            << ViAttr(VI_ATTR_ASRL_FLOW_CNTRL) << qulonglong(VI_ASRL_FLOW_DTR_DSR);
        // A pseudo-terminal always carries 8 bits without parity.
        QTest::newRow("7 data bits") << ViAttr(VI_ATTR_ASRL_DATA_BITS) << 7ull;
        QTest::newRow("even parity") << ViAttr(VI_ATTR_ASRL_PARITY) << qulonglong(VI_ASRL_PAR_EVEN);
        QTest::newRow("mark parity") << ViAttr(VI_ATTR_ASRL_PARITY) << qulonglong(VI_ASRL_PAR_MARK);
    }
    void attributesRefused() {
        QFETCH(ViAttr, attribute);
        QFETCH(qulonglong, value);
        PtyInstrument pty;
        ViSession vi = open(pty);
        // Moves the line away from the speed it was opened with. On Linux the speed is part of
        // c_cflag, so a refusal that reset the line to 9600 baud would show in the comparison
        // below.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 38400), VI_SUCCESS);
        termios before{};
        QCOMPARE(tcgetattr(pty.slaveFd(), &before), 0);
        // The attributes in the table are all 16 bits wide, so one type reads them all.
        ViUInt16 stored = attr<ViUInt16>(vi, attribute);
        QCOMPARE(m_lib.viSetAttribute(vi, attribute, ViAttrState(value)), VI_ERROR_NSUP_ATTR_STATE);
        // Neither the line nor the attribute changed.
        termios after{};
        QCOMPARE(tcgetattr(pty.slaveFd(), &after), 0);
        // c_cflag holds data bits, parity, stop bits and RTS/CTS, c_iflag the XON/XOFF flags:
        // between them all that the refused values could have touched.
        QCOMPARE(after.c_cflag, before.c_cflag);
        QCOMPARE(after.c_iflag, before.c_iflag);
        QCOMPARE(attr<ViUInt16>(vi, attribute), stored);
        // The session goes on working.
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256), std::string("Ostvale Instruments,PTY-1,0,1.0\n"));
        m_lib.viClose(vi);
    }

    // expected and status are the result of a first read of at most count bytes; rest is what a
    // second read must still find. An empty rest leaves the second read out.
    void readEndings_data() {
        QTest::addColumn<std::string>("sent");
        QTest::addColumn<bool>("termCharEn");
        QTest::addColumn<int>("endIn");
        QTest::addColumn<bool>("suppressEnd");
        QTest::addColumn<int>("count");
        QTest::addColumn<std::string>("expected");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<std::string>("rest");
        // Six bytes are sent. The read ends behind the first newline with three of them, and
        // "cd\n" waits for the next read.
        QTest::newRow("termination character")
            << std::string("ab\ncd\n") << true << int(VI_ASRL_END_NONE) << false << 100
            << std::string("ab\n") << ViStatus(VI_SUCCESS_TERM_CHAR) << std::string("cd\n");
        // The same newline now counts as END and not as the termination character, so the status
        // is plain VI_SUCCESS although the character is the same.
        QTest::newRow("END as termination character")
            << std::string("ab\ncd") << false << int(VI_ASRL_END_TERMCHAR) << false << 100
            << std::string("ab\n") << ViStatus(VI_SUCCESS) << std::string("cd");
        // 0xC1 is 'A' (0x41) with its top bit set, which marks the last byte; it is delivered with
        // the bit still on. The literal is split because c and d are hex digits and would be read
        // as part of the escape.
        QTest::newRow("END as last bit")
            << std::string(
                   "ab\xC1"
                   "cd")
            << false << int(VI_ASRL_END_LAST_BIT) << false << 100 << std::string("ab\xC1")
            << ViStatus(VI_SUCCESS) << std::string("cd");
        // Both endings are armed, but the count is reached first: four of seven bytes are
        // returned, and the newline stays for the second read.
        QTest::newRow("count") << std::string("abcdef\n") << true << int(VI_ASRL_END_TERMCHAR)
                               << false << 4 << std::string("abcd") << ViStatus(VI_SUCCESS_MAX_CNT)
                               << std::string("ef\n");
        // With END suppressed the newline is ordinary data. Nothing ends the read before its time
        // limit, and the five bytes received come back with the error.
        QTest::newRow("END suppressed: partial data, then time-out")
            << std::string("ab\ncd") << false << int(VI_ASRL_END_TERMCHAR) << true << 100
            << std::string("ab\ncd") << ViStatus(VI_ERROR_TMO) << std::string();
        QTest::newRow("no END: partial data, then time-out")
            << std::string("ab\ncd") << false << int(VI_ASRL_END_NONE) << false << 100
            << std::string("ab\ncd") << ViStatus(VI_ERROR_TMO) << std::string();
        // 0xFF arrives doubled from the line discipline and is undone.
        QTest::newRow("0xFF bytes")
            << std::string("\xFF\xFF\x00\xFF\n", 5) << true << int(VI_ASRL_END_NONE) << false << 100
            << std::string("\xFF\xFF\x00\xFF\n", 5) << ViStatus(VI_SUCCESS_TERM_CHAR)
            << std::string();
    }
    void readEndings() {
        QFETCH(std::string, sent);
        QFETCH(bool, termCharEn);
        QFETCH(int, endIn);
        QFETCH(bool, suppressEnd);
        QFETCH(int, count);
        QFETCH(std::string, expected);
        QFETCH(ViStatus, status);
        QFETCH(std::string, rest);
        PtyInstrument pty;
        ViSession vi = open(pty);
        // The rows that expect a time-out wait this long in full, so it is shorter than the limit
        // set by open().
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300);
        // The ways to end a read are all set before anything is sent, so no byte arrives under the
        // defaults.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, termCharEn), VI_SUCCESS);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_IN, ViAttrState(endIn)), VI_SUCCESS);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, suppressEnd), VI_SUCCESS);
        pty.send(sent);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, ViUInt32(count), &st), expected);
        QCOMPARE(st, status);
        // Bytes behind the ending must not be lost. With END and termination character off, only
        // the count can end this read, so a rest of "cd\n" gives three bytes and
        // VI_SUCCESS_MAX_CNT instead of stopping for its newline.
        if (!rest.empty()) {
            m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
            m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
            QCOMPARE(read(vi, ViUInt32(rest.size()), &st), rest);
            QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        }
        m_lib.viClose(vi);
    }

    // The kernel's marking undone, in one piece and cut at every byte
    // boundary: 0xFF 0xFF is 0xFF, 0xFF 0x00 x a byte x received with a
    // parity or framing error, which becomes the replacement character.
    void parityMarksUndone_data() {
        QTest::addColumn<QByteArray>("marked");
        QTest::addColumn<int>("replace");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("carried");  // a mark cut by the end
        // Takes the length explicitly, because a QByteArray made from a plain C string would stop
        // at the first 0x00.
        auto bytes = [](const char *s, int n) { return QByteArray(s, n); };
        QTest::newRow("no marks") << QByteArray("abc") << int('?') << QByteArray("abc")
                                  << QByteArray();
        // Four bytes become three. The literals are split before b, which would otherwise be read
        // as a further hex digit.
        QTest::newRow("FF FF") << bytes(
                                      "a\xFF\xFF"
                                      "b",
                                      4)
                               << int('?')
                               << bytes(
                                      "a\xFF"
                                      "b",
                                      3)
                               << QByteArray();
        // Five bytes become three: the mark and the damaged x together give one replacement
        // character, and x itself is dropped.
        QTest::newRow("FF 00 x") << bytes(
                                        "a\xFF\x00x"
                                        "b",
                                        5)
                                 << int('?') << QByteArray("a?b") << QByteArray();
        QTest::newRow("FF 00 x, replaced by 0") << bytes(
                                                       "a\xFF\x00x"
                                                       "b",
                                                       5)
                                                << 0 << bytes("a\0b", 3) << QByteArray();
        // The third byte belongs to the mark; taking it for the start of another mark would leave
        // it over as carried.
        QTest::newRow("FF 00 FF: 0xFF with an error")
            << bytes("\xFF\x00\xFF", 3) << int('#') << QByteArray("#") << QByteArray();
        QTest::newRow("FF 00 00: 0x00 with an error")
            << bytes("\xFF\x00\x00", 3) << int('#') << QByteArray("#") << QByteArray();
        // Reads as FF FF, FF 00 z, FF FF, FF FF: nine bytes in four groups give four bytes.
        // Decoding has to go from left to right, since the same FF can open a group or close one.
        QTest::newRow("marks in a row") << bytes("\xFF\xFF\xFF\x00z\xFF\xFF\xFF\xFF", 9) << int('?')
                                        << bytes("\xFF?\xFF\xFF", 4) << QByteArray();
        // A lone FF may turn out to be the start of either kind of mark, so it is held back until
        // more input decides.
        QTest::newRow("FF at the end")
            << bytes("ab\xFF", 3) << int('?') << QByteArray("ab") << bytes("\xFF", 1);
        QTest::newRow("FF 00 at the end")
            << bytes("ab\xFF\x00", 4) << int('?') << QByteArray("ab") << bytes("\xFF\x00", 2);
    }
    void parityMarksUndone() {
        QFETCH(QByteArray, marked);
        QFETCH(int, replace);
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, carried);
        // Each piece in turn, as reads get them; the output follows the input.
        auto undo = [&](const std::vector<QByteArray> &pieces, QByteArray &left) {
            // Lives across the pieces of one run: what unmarkParity cannot decide at the end of a
            // piece it leaves here for the next call.
            std::string carry;
            QByteArray out;
            for (QByteArray piece : pieces) {
                // Works in place: piece is a copy of the list's element, is rewritten by the call,
                // and its first n bytes are the result.
                const size_t n = pvisa::serial::unmarkParity(piece.data(), size_t(piece.size()),
                                                             char(replace), carry);
                // A caller decodes inside its own read buffer, so the result must fit in the
                // piece. It does even when a mark is completed: with FF 00 carried, the one byte x
                // gives one byte. The odd return value makes the comparison fail.
                if (n > size_t(piece.size()))
                    return QByteArray("grew");
                out += piece.left(int(n));
            }
            left = QByteArray::fromStdString(carry);
            return out;
        };
        QByteArray left;
        QCOMPARE(undo({marked}, left), plain);
        QCOMPARE(left, carried);
        // Runs from 0 to the full size, so an empty piece before and after the data is tried too;
        // three bytes give four cuts.
        for (int cut = 0; cut <= marked.size(); ++cut) {
            QCOMPARE(undo({marked.left(cut), marked.mid(cut)}, left), plain);
            QCOMPARE(left, carried);
        }
        // Byte by byte, a mark of three bytes spreads over three calls, so the carry must survive
        // a piece that adds to it without completing it.
        std::vector<QByteArray> single;
        for (char c : marked)
            single.push_back(QByteArray(1, c));
        QCOMPARE(undo(single, left), plain);
        QCOMPARE(left, carried);
    }

    void largeTransferBothWays() {
        // 800 rounds of all 256 byte values, far more than the tty buffers hold, so the transfer
        // must go on while the other side empties them.
        const std::string data = ramp(204800);
        // The ramp contains a newline every 256 bytes; an instrument that answered what it takes
        // for lines would mix replies into the data.
        PtyInstrument pty([](const std::string &) { return std::string(); });
        ViSession vi = open(pty);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20000);
        m_lib.viSetAttribute(vi, VI_ATTR_ASRL_BAUD, 115200);
        ViUInt32 written = 0;
        QCOMPARE(write(vi, data, &written), VI_SUCCESS);
        QCOMPARE(written, ViUInt32(data.size()));
        QVERIFY(pty.waitReceived(data.size()) == data);
        // Binary: no END, no termination character.
        m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
        m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
        // Sending blocks once the tty's buffers are full, so it needs its own thread while this
        // one reads.
        std::thread sender([&] { pty.send(data); });
        ViStatus st = VI_SUCCESS;
        std::string got = read(vi, ViUInt32(data.size()), &st);
        // Joined before the checks: a failed QCOMPARE returns from the function, and destroying a
        // thread that is still joinable ends the program.
        sender.join();
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        QCOMPARE(got.size(), data.size());
        QVERIFY(got == data);
        m_lib.viClose(vi);
    }

    void endOut_data() {
        QTest::addColumn<int>("endOut");
        QTest::addColumn<std::string>("arrives");
        QTest::newRow("none") << int(VI_ASRL_END_NONE) << std::string("abc");
        QTest::newRow("termination character") << int(VI_ASRL_END_TERMCHAR) << std::string("abc\n");
        // 'c' is 0x63; with the top bit set it goes out as 0xE3, replacing the last byte instead
        // of adding one.
        QTest::newRow("last bit") << int(VI_ASRL_END_LAST_BIT) << std::string("ab\xE3");
        QTest::newRow("break") << int(VI_ASRL_END_BREAK) << std::string("abc");
    }
    void endOut() {
        QFETCH(int, endOut);
        QFETCH(std::string, arrives);
        PtyInstrument pty([](const std::string &) { return std::string(); });
        ViSession vi = open(pty);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, ViAttrState(endOut)), VI_SUCCESS);
        // In milliseconds, and set in each row although only the break row depends on it.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_BREAK_LEN, 120), VI_SUCCESS);
        Clock::time_point t = Clock::now();
        ViUInt32 written = 0;
        QCOMPARE(write(vi, "abc", &written), VI_SUCCESS);
        // Counts the caller's bytes: with the termination character added four bytes arrive, but
        // three are reported.
        QCOMPARE(written, 3u);
        if (endOut == VI_ASRL_END_BREAK)  // the line was held in break that long
            QVERIFY(Clock::now() - t >= std::chrono::milliseconds(120));
        // A break is a line state and no data, so that row expects just the three bytes.
        QCOMPARE(pty.waitReceived(arrives.size()), arrives);
        m_lib.viClose(vi);
    }

    void strings4882() {
        std::atomic<int> triggers{0}, clears{0};
        // Counts the commands and leaves the answers to the stock reply function. The counters are
        // atomic, so it does not matter on which thread the function runs.
        PtyInstrument pty([&](const std::string &line) {
            triggers += line == "*TRG";
            clears += line == "*CLS";
            return PtyInstrument::idn(line);
        });
        ViSession vi = open(pty);
        ViUInt16 stb = 0;
        // Without 488.2 strings a serial line has no such operations.
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_NSUP_OPER);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_ERROR_NSUP_OPER);
        QCOMPARE(m_lib.viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_ERROR_NSUP_OPER);
        // A clear succeeds even without 488.2 strings but then sends no text: the bytes checked
        // below start with *TRG.
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        // The instrument answers *STB? in text, and the decimal number is turned into the status
        // byte.
        QCOMPARE(stb, ViUInt16(81));
        QCOMPARE(m_lib.viClear(vi), VI_SUCCESS);
        // Five bytes of *TRG, six of *STB? and five of *CLS, newlines included, make 16.
        QCOMPARE(pty.waitReceived(16), std::string("*TRG\n*STB?\n*CLS\n"));
        // The 488.2 strings add trigger, status byte and clear; remote enable stays refused.
        QCOMPARE(m_lib.viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_ERROR_NSUP_OPER);
        m_lib.viClose(vi);
    }

    void flushAndBytesAvailable() {
        PtyInstrument pty;
        ViSession vi = open(pty);
        // Short, because a read further down is meant to run into it.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
        pty.send("12345");
        // The bytes pass through the tty on their own time after send() returns, so the count is
        // polled until all five are there.
        while (attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM) < 5)
            std::this_thread::yield();
        QCOMPARE(attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM), 5u);
        QCOMPARE(read(vi, 2), std::string("12"));
        // Five less the two just read: a partial read must neither lose the rest nor go on
        // counting what it delivered.
        QCOMPARE(attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM), 3u);
        // Discards on both levels, the session's read buffer and the receive buffer below it; the
        // count of 0 and the empty read below depend on both.
        QCOMPARE(m_lib.viFlush(vi, VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
        QCOMPARE(attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM), 0u);
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 10, &st), std::string());
        QCOMPARE(st, VI_ERROR_TMO);
        QCOMPARE(m_lib.viFlush(vi, VI_IO_OUT_BUF), VI_SUCCESS);
        m_lib.viClose(vi);
    }

    // A byte received with a parity or framing error becomes the replacement
    // character. The line discipline puts 0x00 there itself; only another
    // character needs its marks, which send every byte through its slow path
    // (a large reply took several times as long). Bytes the kernel holds when
    // the character changes are taken as they were received.
    void errorsMarkedOnlyForAReplacement() {
        PtyInstrument pty([](const std::string &) { return std::string(); });
        ViSession vi = open(pty);
        m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
        // INPCK alone has a damaged byte arrive as 0x00, PARMRK adds the FF 00 marks, and IGNPAR
        // would drop the byte altogether.
        auto errorFlags = [&] {
            termios t{};
            tcgetattr(pty.slaveFd(), &t);
            return t.c_iflag & (INPCK | IGNPAR | PARMRK);
        };
        // Waits until the line discipline holds n bytes, marks included.
        auto held = [&](int n) {
            // Asks the kernel on the slave side, so bytes are counted as the line discipline
            // stores them and not as VISA reports them. A failing ioctl ends the wait, and the
            // comparison at the caller then fails.
            int queued = 0;
            while (ioctl(pty.slaveFd(), FIONREAD, &queued) == 0 && queued < n)
                std::this_thread::yield();
            return queued;
        };
        const std::string data(
            "a\xFF\xFF"
            "b\xFF",
            5);
        QCOMPARE(errorFlags(), tcflag_t(INPCK));
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_REPLACE_CHAR, '?'), VI_SUCCESS);
        QCOMPARE(errorFlags(), tcflag_t(INPCK | PARMRK));
        pty.send(data);
        // Two letters once and three 0xFF twice make 8 for the 5 bytes sent.
        QCOMPARE(held(8), 8);  // each 0xFF doubled
        // Switched while eight marked bytes still wait in the kernel: they need unmarking although
        // the new setting produces no marks.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_REPLACE_CHAR, 0), VI_SUCCESS);
        QCOMPARE(errorFlags(), tcflag_t(INPCK));
        QCOMPARE(attr<ViUInt8>(vi, VI_ATTR_ASRL_REPLACE_CHAR), ViUInt8(0));
        pty.send(data);
        // Without marks the same data occupies 5 bytes.
        QCOMPARE(held(5), 5);
        // The reverse case: the five bytes now waiting are unmarked, and undoing marks in them
        // would shrink FF FF to a single byte.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_REPLACE_CHAR, '#'), VI_SUCCESS);
        QCOMPARE(errorFlags(), tcflag_t(INPCK | PARMRK));
        pty.send(data);
        ViStatus st = VI_SUCCESS;
        // One read spans three batches, stored as marked, plain and marked, and must return all 15
        // bytes as they were sent.
        QCOMPARE(read(vi, ViUInt32(3 * data.size()), &st), data + data + data);
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        m_lib.viClose(vi);
    }

    // With a replacement character other than 0x00 the line discipline
    // doubles each 0xFF it passes on: counted once, as a read delivers it, so
    // a read of that many bytes ends at its count.
    void bytesAvailableAsAReadDelivers_data() {
        QTest::addColumn<int>("replace");
        QTest::newRow("0x00: no marks") << 0;
        QTest::newRow("'?': marked") << int('?');
    }
    void bytesAvailableAsAReadDelivers() {
        QFETCH(int, replace);
        PtyInstrument pty([](const std::string &) { return std::string(); });
        ViSession vi = open(pty);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_REPLACE_CHAR, ViAttrState(replace)),
                 VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 500);
        m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
        // 103 bytes, 101 of them 0xFF. Marked, the kernel holds 2 * 101 + 2 = 204 bytes, so a raw
        // count would be almost double the right one.
        const std::string data = std::string(100, '\xFF') + "ab\xFF";
        pty.send(data);
        ViUInt32 avail = 0;
        // Leaves the loop at 103 or more; the comparison that follows catches a count that is too
        // high.
        while ((avail = attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM)) < data.size())
            std::this_thread::yield();
        QCOMPARE(avail, ViUInt32(data.size()));
        ViStatus st = VI_SUCCESS;
        // Asking for exactly the reported number must end by count. Were the number too high, the
        // read would wait for bytes that do not exist and time out.
        QCOMPARE(read(vi, avail, &st), data);
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        QCOMPARE(attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM), 0u);
        m_lib.viClose(vi);
    }

    void portBusyForOthers() {
        PtyInstrument pty;
        ViSession vi = open(pty);
        // A second session of this process and a second program both find it busy.
        ViSession second = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, pty.resource().c_str(), VI_LOAD_CONFIG, 0, &second),
                 VI_ERROR_RSRC_BUSY);
        QProcess other;
        // flock --nonblock exits with a failure at once if the lock is held elsewhere, and with
        // true's exit code 0 if it gets it. This stands for another program that respects the same
        // kind of lock.
        other.start("flock", {"--nonblock", QString::fromStdString(pty.path()), "true"});
        QVERIFY(other.waitForFinished(-1));
        QVERIFY(other.exitCode() != 0);
        // The lock goes with the close.
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        // The same command again: only the close lies in between, so the changed exit code is its
        // doing.
        other.start("flock", {"--nonblock", QString::fromStdString(pty.path()), "true"});
        QVERIFY(other.waitForFinished(-1));
        QCOMPARE(other.exitCode(), 0);
        vi = open(pty);
        QVERIFY(vi != VI_NULL);
        m_lib.viClose(vi);
    }

    void vanishedDevice() {
        // Opened by a link, as udev names adapters, so the port can come back.
        const QString link = m_dir.filePath("instrument");
        const std::string resource = "ASRL" + link.toStdString() + "::INSTR";
        // On the heap, so that one instrument can be replaced by another in the middle of the
        // test.
        auto pty = std::make_unique<PtyInstrument>();
        QVERIFY(QFile::link(QString::fromStdString(pty->path()), link));
        ViSession vi = VI_NULL;
        QCOMPARE(m_lib.viOpen(m_rm, resource.c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        // Without a time limit the read below can end only because the library notices the loss.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256).substr(0, 7), std::string("Ostvale"));
        pty->vanish();
        // An infinite read ends: the device is gone, not slow.
        ViStatus st = VI_SUCCESS;
        QCOMPARE(read(vi, 256, &st), std::string());
        QCOMPARE(st, VI_ERROR_IO);
        QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_IO);
        QCOMPARE(attr<ViUInt32>(vi, VI_ATTR_ASRL_AVAIL_NUM), 0u);
        // Closing has to succeed without the device, or the session could not be given up.
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        // Back again under the same name.
        pty = std::make_unique<PtyInstrument>();
        // The link still points to the first pty, and the new one may have another path; the
        // resource name stays the same throughout.
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(QString::fromStdString(pty->path()), link));
        QCOMPARE(m_lib.viOpen(m_rm, resource.c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
        QCOMPARE(read(vi, 256).substr(0, 7), std::string("Ostvale"));
        m_lib.viClose(vi);
    }

    void blockedReadEndedFromAnotherThread_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("viClose") << true;
        QTest::newRow("viTerminate") << false;
    }
    void blockedReadEndedFromAnotherThread() {
        QFETCH(bool, close);
        // decltype takes the type from the declaration alone, so the test need not link against
        // the function; its address comes from the loaded runtime.
        auto terminate = extra<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        PtyInstrument pty;
        ViSession vi = open(pty);
        QCOMPARE(endBlockedRead(m_lib, vi, close, terminate), VI_ERROR_ABORT);
        if (close) {
            // viClose ended the old session, so vi gets a new one; the viClose at the end then has
            // a valid session in both cases.
            vi = open(pty);  // the port is free again at once
            QVERIFY(vi != VI_NULL);
        } else {
            // A terminated session stays open and must still carry a complete query.
            m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
            QCOMPARE(write(vi, "*IDN?\n"), VI_SUCCESS);
            QCOMPARE(read(vi, 256).substr(0, 7), std::string("Ostvale"));
        }
        m_lib.viClose(vi);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestVisaSerial)
#include "tst_visa_serial.moc"
