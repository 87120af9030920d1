// libparlanto-visa driven through the program's dlopen binding, with the
// simulated instruments of tests/data/instruments.yaml.
#include <dlfcn.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "VisaLibrary.h"
#include "blocked_read.h"

using parlanto::VisaLibrary;
using Clock = std::chrono::steady_clock;

// Drives a VISA runtime with simulated instruments through its C functions and checks names,
// searches, reads, locks, attributes and error answers against expected values. One loaded library
// and one resource manager session are shared by the tests; initTestCase() sets the environment
// for aliases and instrument definitions, loads the library and opens that session, so it has to
// run first. A typical test opens an instrument with open(), talks through write(), read() or
// query(), compares and closes. Tests that need other definitions swap the shared resource manager
// with reloadRm() and then put the standard instruments back. Instrument state outlives a session,
// so what one test leaves in a device is there for the next.
Q_DECLARE_METATYPE(ViStatus)

namespace {

// A QByteArray rather than a plain pointer, because some tests append ":" and a second path to
// load two definition files together.
const QByteArray kInstruments = PARLANTO_TEST_DATA "/instruments.yaml";
// One instrument for each kind of interface the tests compare: GPIB with END signalling, USB with
// large binary blocks, and serial, where the end of a message depends on attributes.
const char *kDmm = "GPIB0::12::INSTR";
const char *kScope = "USB0::0x1111::0x2222::SN1::0::INSTR";
const char *kSupply = "ASRL1::INSTR";

// Measures on the steady clock, so a change of the system time cannot disturb the time-out tests.
// The cast drops fractions: 149.9 ms counts as 149.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// QtTest runs the private slots in the order they are declared, with initTestCase() first and
// cleanupTestCase() last. A slot named with the suffix _data fills the table for the slot of the
// same name, which then runs once for each row.
class TestVisaRuntime : public QObject {
    Q_OBJECT

private:
    // Built from the same path macro that extra() hands to dlopen, so the binding and the directly
    // resolved functions end up in one library with one set of sessions and instruments.
    VisaLibrary m_lib{{PARLANTO_VISA_RUNTIME}};
    // The resource manager session under which open() creates its sessions. reloadRm() and
    // reloadCapturingErrors() replace it, and closing the old one also invalidates the sessions
    // opened under it, so no handle may be kept across a reload.
    ViSession m_rm = VI_NULL;
    // Holds the alias file and the definition files written by the tests. It is deleted with its
    // contents when the test object is destroyed.
    QTemporaryDir m_dir;

    // Opens an instrument under m_rm in a known condition. A failure only prints a warning, and
    // the handle that came back is returned as it is, so a test that depends on the open
    // succeeding sees it in its next checked call or checks the handle itself.
    ViSession open(const char *name) {
        ViSession vi = VI_NULL;
        ViStatus st = m_lib.viOpen(m_rm, name, VI_NO_LOCK, 0, &vi);
        if (st != VI_SUCCESS)
            qWarning("viOpen(%s) = 0x%08X", name, unsigned(st));
        // One second bounds a read that gets no answer. Tests that expect a time-out lower the
        // value afterwards.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000);
        // Drops output and half-sent commands left in the device by an earlier test, which would
        // otherwise be read as the answer to the first query. Settings of the device and its error
        // queue are not reset by this.
        m_lib.viClear(vi);
        return vi;
    }
    // Sends the bytes exactly as given, with the length taken from the array, so embedded zero
    // bytes go out too. No line feed is added; a caller that wants a complete message on serial
    // has to include it.
    ViStatus write(ViSession vi, const QByteArray &data) {
        return m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>(data.constData()),
                             ViUInt32(data.size()), nullptr);
    }
    // Returns the bytes that arrived even when the call fails, since a time-out can come with
    // partial data. The status is passed out only when the caller asks for it.
    QByteArray read(ViSession vi, ViUInt32 count, ViStatus *status = nullptr) {
        // The buffer has the full requested size because the runtime writes straight into it. With
        // a count of 256 and a 7-byte reply, got is 7 and the array is cut to those 7 bytes
        // afterwards.
        QByteArray buf(int(count), '\0');
        ViUInt32 got = 0;
        ViStatus st = m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &got);
        if (status)
            *status = st;
        buf.truncate(int(got));
        return buf;
    }
    // Adds the line feed that completes a command, then reads up to 4096 bytes. The write status
    // is dropped: a refused write shows up as an empty reply, which the comparison in the test
    // catches. Longer replies need read() with a larger count.
    QByteArray query(ViSession vi, const QByteArray &cmd) {
        write(vi, cmd + "\n");
        return read(vi, 4096);
    }
    // Makes the runtime take other definitions. The old session is closed first and the variable
    // is set before the new one is opened, because opening the resource manager is the step that
    // picks up the changed path.
    void reloadRm(const QByteArray &sim) {
        m_lib.viClose(m_rm);
        qputenv("PARLANTO_VISA_SIM", sim);
        // A failing comparison returns from this helper only. The calling test is marked as failed
        // but carries on with its next statement.
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    // Loads definitions and returns what the runtime said on stderr meanwhile.
    QByteArray reloadCapturingErrors(const QByteArray &sim) {
        // The file removes itself when this object goes out of scope, so its content has to be
        // read before the return.
        QTemporaryFile log;
        if (!log.open())
            return "no log file";
        // Text already buffered for stderr would otherwise be written after the switch and be
        // counted as output of the runtime.
        std::fflush(stderr);
        // Keeps a second descriptor to the real stderr, the only way back once descriptor 2 points
        // at the log.
        const int saved = dup(2);
        // Redirects the descriptor rather than the stdio stream, so output is caught whichever way
        // the library writes to stderr.
        dup2(log.handle(), 2);
        m_lib.viClose(m_rm);
        qputenv("PARLANTO_VISA_SIM", sim);
        const ViStatus st = m_lib.viOpenDefaultRM(&m_rm);
        // Pushes buffered text into the log while descriptor 2 still points there. After the next
        // line it would go to the real stderr and be missing from the result.
        std::fflush(stderr);
        dup2(saved, 2);
        ::close(saved);
        // Descriptor 2 and the log share one file offset after dup2, so writing through stderr has
        // moved the log to its end. Without going back to the start, readAll() would return
        // nothing.
        log.seek(0);
        // A failed open is reported as text rather than as an empty array. It contains none of the
        // expected messages, so the caller's check fails and prints the reason.
        return st == VI_SUCCESS ? log.readAll() : QByteArray("viOpenDefaultRM failed");
    }
    // Writes a definition file into m_dir and returns its full path, or an empty string when it
    // cannot be opened. Opening for writing truncates, so rows of one test can use the same name
    // again. The QFile is closed on return, which puts the text on disk before the caller reloads.
    QString writeFile(const char *name, const QByteArray &text) {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(text);
        return file.fileName();
    }
    // Resolves a function by name and casts it to F. Callers take F from the header declaration,
    // as in decltype(&viLock), which names the type without linking to the function.
    template <class F>
    F extra(const char *name) {
        // The binding covers what the program calls; the rest of the API is
        // reached in the same loaded library.
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD gives a handle only for a library that is already in the process. The result
        // is therefore null before m_lib.load() as well as for a name the library does not export,
        // and callers check it before use.
        return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    }

private slots:
    // Both variables are set before the resource manager is opened. If any step fails, QtTest
    // skips the test functions, so they can rely on m_lib and m_rm.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QFile aliases(m_dir.filePath("aliases.conf"));
        QVERIFY(aliases.open(QIODevice::WriteOnly));
        // The lines cover the forms an alias file may take: a comment, a short lower-case resource
        // name, indentation, no blanks round the equals sign, a trailing comment, and a line with
        // no equals sign. The rows of parseNames() expect "scope" and "psu" to work in spite of
        // the last one.
        aliases.write(
            "# bench instruments\nscope = usb::0x1111::0x2222::SN1::0\n"
            "  psu=ASRL1::INSTR   # the supply\nbroken line\n");
        // Closing flushes the text to disk; the runtime opens the file by its path and would
        // otherwise see it empty.
        aliases.close();
        qputenv("PARLANTO_VISA_ALIASES", aliases.fileName().toUtf8());
        qputenv("PARLANTO_VISA_SIM", kInstruments);
        QVERIFY2(m_lib.load(), m_lib.lastError().c_str());
        QCOMPARE(m_lib.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() { m_lib.viClose(m_rm); }

    // Lists names with the parts they must split into. The type column uses the VISA interface
    // numbers: 1 for GPIB, 4 for serial, 6 for TCPIP and 7 for USB.
    void parseNames_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("board");
        QTest::addColumn<QByteArray>("cls");
        QTest::addColumn<QByteArray>("canonical");
        QTest::addColumn<QByteArray>("alias");
        auto ok = [](const char *row, const char *name, int type, int board, const char *cls,
                     const char *canonical, const char *alias = "") {
            QTest::newRow(row) << QByteArray(name) << ViStatus(VI_SUCCESS) << type << board
                               << QByteArray(cls) << QByteArray(canonical) << QByteArray(alias);
        };
        // The zeros and empty arrays only fill the columns. parseNames() stops after the status
        // for these rows and does not look at them.
        auto bad = [](const char *row, const char *name, ViStatus status) {
            QTest::newRow(row) << QByteArray(name) << status << 0 << 0 << QByteArray()
                               << QByteArray() << QByteArray();
        };
        ok("gpib", "GPIB0::12::INSTR", 1, 0, "INSTR", "GPIB0::12::INSTR", "dmm");
        // A missing board number counts as 0 and a missing class as INSTR. The alias is found
        // through the completed name, so the short form reports "dmm" just like the full one.
        ok("gpib short", "gpib::12", 1, 0, "INSTR", "GPIB0::12::INSTR", "dmm");
        // Secondary address 0 stays in the canonical name, and no alias is reported for this
        // spelling. Opening is more lenient: equivalentNames() expects the same name to reach the
        // instrument at GPIB0::12.
        ok("gpib secondary", "GPIB0::12::0::INSTR", 1, 0, "INSTR", "GPIB0::12::0::INSTR");
        ok("gpib board", "GPIB3::5::30", 1, 3, "INSTR", "GPIB3::5::30::INSTR");
        ok("gpib intfc", "gpib0::intfc", 1, 0, "INTFC", "GPIB0::INTFC");
        ok("asrl", "ASRL1::INSTR", 4, 1, "INSTR", "ASRL1::INSTR", "psu");
        ok("asrl short", "asrl7", 4, 7, "INSTR", "ASRL7::INSTR");
        ok("asrl path", "ASRL/dev/ttyUSB0::INSTR", 4, 0, "INSTR", "ASRL/dev/ttyUSB0::INSTR");
        // A /dev/ttyS path gets a board number one above its own, so ttyS2 gives 3. The ttyUSB
        // path in the row above gets 0. The canonical name keeps the path in both cases.
        ok("asrl ttyS", "ASRL/dev/ttyS2", 4, 3, "INSTR", "ASRL/dev/ttyS2::INSTR");
        ok("usb hex", "USB0::0x1111::0x2222::SN1::0::INSTR", 7, 0, "INSTR",
           "USB0::0x1111::0x2222::SN1::0::INSTR", "scope");
        // Decimal ids are accepted and written back in hexadecimal: 4369 is 0x1111 and 8738 is
        // 0x2222. The name has no interface number and none is added, so it differs from the
        // listed name and no alias is reported.
        ok("usb decimal", "USB::4369::8738::SN1::INSTR", 7, 0, "INSTR",
           "USB0::0x1111::0x2222::SN1::INSTR");
        // Ids become four upper-case hexadecimal digits, so 0xef turns into 0x00EF. The serial
        // number keeps its letter case, as it identifies the device.
        ok("usb raw", "usb2::0xabcd::0xef::Ser::raw", 7, 2, "RAW",
           "USB2::0xABCD::0x00EF::Ser::RAW");
        ok("tcpip", "TCPIP0::192.168.1.50::inst0::INSTR", 6, 0, "INSTR",
           "TCPIP0::192.168.1.50::inst0::INSTR");
        // A TCPIP name with only a host gets the default device inst0 as well as the board and the
        // class.
        ok("tcpip short", "tcpip::host", 6, 0, "INSTR", "TCPIP0::host::inst0::INSTR");
        ok("socket", "TCPIP1::host::5025::SOCKET", 6, 1, "SOCKET", "TCPIP1::host::5025::SOCKET");
        ok("tcpip ipv6 zone", "TCPIP0::[fe80::1%eth0]::hislip0::INSTR", 6, 0, "INSTR",
           "TCPIP0::[fe80::1%eth0]::hislip0::INSTR");
        ok("socket ipv6", "tcpip::[::1]::5025::socket", 6, 0, "SOCKET",
           "TCPIP0::[::1]::5025::SOCKET");
        // The HiSLIP device name is put into lower case and its port after the comma is kept.
        ok("hislip port, any case", "TCPIP::bench-scope.lab::HiSLIP2,4881", 6, 0, "INSTR",
           "TCPIP0::bench-scope.lab::hislip2,4881::INSTR");
        ok("gateway", "TCPIP3::gw::GPIB0,5::INSTR", 6, 3, "INSTR", "TCPIP3::gw::gpib0,5::INSTR");
        ok("vxi device, any case", "TCPIP::192.0.2.7::INST1", 6, 0, "INSTR",
           "TCPIP0::192.0.2.7::inst1::INSTR");
        // A word without "::" is looked up as an alias, and the result describes the resource
        // behind it. This one comes from the instrument definitions, "scope" below from the alias
        // file.
        ok("sim alias", "dmm", 1, 0, "INSTR", "GPIB0::12::INSTR", "dmm");
        ok("alias any case", "DMM", 1, 0, "INSTR", "GPIB0::12::INSTR", "dmm");
        ok("file alias", "scope", 7, 0, "INSTR", "USB0::0x1111::0x2222::SN1::0::INSTR", "scope");
        bad("empty", "", VI_ERROR_INV_RSRC_NAME);
        // The highest GPIB address is 30, for primary and secondary alike. The "gpib board" row
        // accepts 30 as a secondary address; 31 is the first value refused.
        bad("gpib primary 31", "GPIB0::31::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("gpib secondary 31", "GPIB0::1::31::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("gpib letters", "GPIB0::ab::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("gpib board letters", "GPIBx::1::INSTR", VI_ERROR_INV_RSRC_NAME);
        // USB ids have 16 bits, and 0x12345 needs 17.
        bad("usb id too wide", "USB0::0x12345::0x2222::SN::INSTR", VI_ERROR_INV_RSRC_NAME);
        // With INSTR taken as the class, no part is left for the serial number. A serial number
        // that really is INSTR needs the class written after it, as in a row of
        // canonicalNamesParseAgain_data().
        bad("usb no serial", "USB0::0x1111::0x2222::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("asrl junk", "ASRL1::SOCKET", VI_ERROR_INV_RSRC_NAME);
        // Port numbers end at 65535. The same limit applies to the HiSLIP port in a row further
        // down.
        bad("socket port", "TCPIP0::host::70000::SOCKET", VI_ERROR_INV_RSRC_NAME);
        bad("socket without port", "TCPIP0::host::SOCKET", VI_ERROR_INV_RSRC_NAME);
        bad("socket with device", "TCPIP0::host::inst0::5025::SOCKET", VI_ERROR_INV_RSRC_NAME);
        // A host that is neither a host name, nor IPv4, nor bracketed IPv6
        // never reaches a resolver.
        bad("host with space", "TCPIP0::bench scope::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("host with underscore", "TCPIP0::bench_scope::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("host starting with hyphen", "TCPIP0::-scope::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("host with slash", "TCPIP0::a/b::5025::SOCKET", VI_ERROR_INV_RSRC_NAME);
        // Made only of digits and dots, it is judged as an IPv4 address with too few parts and not
        // accepted as a host name.
        bad("short dotted number", "TCPIP0::10.1::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("ipv4 octet 256", "TCPIP0::192.0.2.256::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("ipv4 leading zero", "TCPIP0::192.0.2.07::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("ipv6 unclosed", "TCPIP0::[fe80::1::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("ipv6 not an address", "TCPIP0::[fe80::g]::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("ipv6 empty zone", "TCPIP0::[fe80::1%]::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("ipv6 zone with space", "TCPIP0::[fe80::1%e 0]::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("hislip without number", "TCPIP0::host::hislip::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("hislip port too big", "TCPIP0::host::hislip0,70000::INSTR", VI_ERROR_INV_RSRC_NAME);
        bad("hislip port letters", "TCPIP0::host::hislip0,x::INSTR", VI_ERROR_INV_RSRC_NAME);
        // A different status from the other refused names: a word without "::" could be an alias,
        // so it is reported as not found instead of badly formed.
        bad("unknown alias", "nosuchthing", VI_ERROR_RSRC_NFOUND);
    }
    // Checks the extended parse function first and then the plain one, which returns only type and
    // board, so the two cannot drift apart.
    void parseNames() {
        QFETCH(QByteArray, name);
        QFETCH(ViStatus, status);
        // Preset to values that no row expects, so an output the call does not write fails the
        // comparison instead of passing on a lucky zero.
        ViUInt16 type = 0xAAAA, board = 0xAAAA;
        char cls[256] = "x", full[256] = "x", alias[256] = "x";
        QCOMPARE(m_lib.viParseRsrcEx(m_rm, name.constData(), &type, &board, cls, full, alias),
                 status);
        if (status != VI_SUCCESS)
            return;
        QTEST(int(type), "type");
        QTEST(int(board), "board");
        QTEST(QByteArray(cls), "cls");
        QTEST(QByteArray(full), "canonical");
        QTEST(QByteArray(alias), "alias");
        auto parse = extra<decltype(&viParseRsrc)>("viParseRsrc");
        QVERIFY(parse);
        ViUInt16 t2 = 0, b2 = 0;
        QCOMPARE(parse(m_rm, name.constData(), &t2, &b2), VI_SUCCESS);
        QCOMPARE(t2, type);
        QCOMPARE(b2, board);
    }

    // Canonical names have to be stable: parsing one again must give the same text, type, board
    // and class. Clients store the canonical name and open by it later, so a name that changed on
    // the second pass would lead elsewhere.
    void canonicalNamesParseAgain_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("canonical");
        auto row = [](const char *name, const char *canonical) {
            QTest::newRow(name) << QByteArray(name) << QByteArray(canonical);
        };
        // The device part ends in a colon, so adding "::INSTR" gives three colons in a row. The
        // parser has to leave the first with the device part; splitting at the first pair would
        // give a part that starts with a colon.
        row("TCPIP::host::dev:", "TCPIP0::host::dev:::INSTR");
        row("USB::1::2::SN:", "USB0::0x0001::0x0002::SN:::INSTR");
        row("ASRL/dev/tty:", "ASRL/dev/tty:::INSTR");
        row("USB::1::2::SN:::3", "USB0::0x0001::0x0002::SN:::3::INSTR");
        row("USB::1::2::a:b::3", "USB0::0x0001::0x0002::a:b::3::INSTR");
        // Device paths may hold single colons. Only a pair of colons separates the parts of a
        // name.
        row("ASRL/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0",
            "ASRL/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0::INSTR");
        row("gpib::12", "GPIB0::12::INSTR");
        row("gpib3::5::30", "GPIB3::5::30::INSTR");
        row("gpib0::intfc", "GPIB0::INTFC");
        row("asrl7", "ASRL7::INSTR");
        // The path keeps both zeros. Rewriting it through its number would name another device
        // file.
        row("ASRL/dev/ttyS00", "ASRL/dev/ttyS00::INSTR");
        row("usb2::0xabcd::0xef::Ser::raw", "USB2::0xABCD::0x00EF::Ser::RAW");
        // Only the last part is read as the class, so the same word before it remains the serial
        // number. The next rows do the same with a host named SOCKET and a device named INSTR.
        row("USB::1::2::INSTR::INSTR", "USB0::0x0001::0x0002::INSTR::INSTR");
        row("tcpip::host", "TCPIP0::host::inst0::INSTR");
        row("TCPIP::SOCKET::INSTR", "TCPIP0::SOCKET::inst0::INSTR");
        row("TCPIP::host::INSTR::INSTR", "TCPIP0::host::INSTR::INSTR");
        row("tcpip1::host::5025::socket", "TCPIP1::host::5025::SOCKET");
        row("TCPIP::[fe80::1%eth0]::HISLIP0", "TCPIP0::[fe80::1%eth0]::hislip0::INSTR");
        row("TCPIP::[2001:db8::7]::hislip1,4881", "TCPIP0::[2001:db8::7]::hislip1,4881::INSTR");
        row("TCPIP::[::ffff:192.0.2.7]::1234::SOCKET", "TCPIP0::[::ffff:192.0.2.7]::1234::SOCKET");
        // The trailing dot belongs to the host name and stays, while the gateway part goes to
        // lower case.
        row("TCPIP::gw.::gpib0,5", "TCPIP0::gw.::gpib0,5::INSTR");
    }
    void canonicalNamesParseAgain() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, canonical);
        ViUInt16 type = 0, board = 0, type2 = 0, board2 = 0;
        char cls[256], full[256], cls2[256], full2[256];
        // The alias output is passed as null, which the call accepts when the caller does not need
        // it.
        QCOMPARE(m_lib.viParseRsrcEx(m_rm, name.constData(), &type, &board, cls, full, nullptr),
                 VI_SUCCESS);
        QCOMPARE(QByteArray(full), canonical);
        // The second pass gets the output of the first one as its input and writes to separate
        // buffers, so both results can be compared at the end.
        QCOMPARE(m_lib.viParseRsrcEx(m_rm, full, &type2, &board2, cls2, full2, nullptr),
                 VI_SUCCESS);
        QCOMPARE(QByteArray(full2), canonical);
        QCOMPARE(type2, type);
        QCOMPARE(board2, board);
        QCOMPARE(QByteArray(cls2), QByteArray(cls));
    }
    void ambiguousColons() {
        // Four colons in a row could be split two ways.
        for (const char *name : {"TCPIP::host::::INSTR", "USB::1::2::SN::::INSTR"})
            QCOMPARE(m_lib.viParseRsrcEx(m_rm, name, nullptr, nullptr, nullptr, nullptr, nullptr),
                     VI_ERROR_INV_RSRC_NAME);
    }
    // Uses names whose parts end in a colon, the hardest ones to read back, and sends a query to
    // each session to show that a device really answers behind it.
    void listedNamesOpen() {
        // Every name viFindRsrc lists opens by that name.
        const QString file = writeFile("colons.yaml",
                                       "devices:\n  echo:\n    dialogues:\n"
                                       "      - {q: \"*IDN?\", r: \"echo\"}\n"
                                       "resources:\n"
                                       "  \"TCPIP::host::dev:\": {device: echo}\n"
                                       "  \"USB::1::2::SN:\": {device: echo}\n"
                                       "  \"ASRL/dev/tty:\": {device: echo}\n");
        reloadRm(file.toUtf8());
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256];
        // The first match comes back from viFindRsrc itself. The loop below collects the others
        // until viFindNext reports that there are none left.
        QCOMPARE(m_lib.viFindRsrc(m_rm, "?*", &list, &count, desc), VI_SUCCESS);
        QStringList names{desc};
        while (m_lib.viFindNext(list, desc) == VI_SUCCESS)
            names << desc;
        m_lib.viClose(list);
        // The expected order is the order of the entries in the definition file.
        QCOMPARE(names, (QStringList{"TCPIP0::host::dev:::INSTR",
                                     "USB0::0x0001::0x0002::SN:::INSTR", "ASRL/dev/tty:::INSTR"}));
        for (const QString &n : names) {
            ViSession vi = VI_NULL;
            QCOMPARE(m_lib.viOpen(m_rm, n.toLatin1().constData(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
            QCOMPARE(query(vi, "*IDN?"), QByteArray("echo\n"));
            m_lib.viClose(vi);
        }
        reloadRm(kInstruments);
    }

    // Tells which spellings reach the same instrument. A missing USB interface number stands for 0
    // and the other way round, and a GPIB secondary address of 0 reaches a device defined without
    // one.
    void equivalentNames_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("listed");  // empty: not found
        auto row = [](const char *name, const char *listed) {
            QTest::newRow(name) << QByteArray(name) << QByteArray(listed);
        };
        row("GPIB0::12::INSTR", "GPIB0::12::INSTR");
        row("gpib0::12::instr", "GPIB0::12::INSTR");
        row("GPIB0::12::0::INSTR", "GPIB0::12::INSTR");
        row("dmm", "GPIB0::12::INSTR");
        row("GPIB0::5::3::INSTR", "GPIB0::5::3::INSTR");
        // The definition has interface number 0 and the request has none. Two rows below it is the
        // reverse, and both must connect.
        row("USB0::0x1111::0x2222::SN1::INSTR", "USB0::0x1111::0x2222::SN1::0::INSTR");
        row("usb::4369::8738::sn1", "USB0::0x1111::0x2222::SN1::0::INSTR");
        row("USB0::0x1111::0x3333::NOIFN::0::INSTR", "USB0::0x1111::0x3333::NOIFN::INSTR");
        // From here on the names are well formed but reach nothing. Any number other than 0 is a
        // real difference, GPIB0::5 does not stand for the device at secondary address 3, and RAW
        // is another class than INSTR.
        row("GPIB0::12::1::INSTR", "");
        row("GPIB0::5::INSTR", "");
        row("GPIB1::12::INSTR", "");
        row("USB0::0x1111::0x3333::NOIFN::1::INSTR", "");
        row("USB0::0x1111::0x2222::SN1::1::INSTR", "");
        row("USB0::0x1111::0x2222::SN1::0::RAW", "");
    }
    void equivalentNames() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, listed);
        // Starts from a value that is not null, so the check for VI_NULL after a failed open
        // proves that the call cleared it.
        ViSession vi = 0x1234;
        const ViStatus st = m_lib.viOpen(m_rm, name.constData(), VI_NO_LOCK, 0, &vi);
        if (listed.isEmpty()) {
            QCOMPARE(st, VI_ERROR_RSRC_NFOUND);
            QCOMPARE(vi, ViSession(VI_NULL));
            return;
        }
        QCOMPARE(st, VI_SUCCESS);
        char buf[256];
        // The session must report the name from the list, not the spelling it was opened with, so
        // that clients can match it against search results.
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_NAME, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), listed);
        m_lib.viClose(vi);
    }

    void definitionLimits_data() {
        // A definition file asking for more than the runtime gives is refused
        // whole, with the key and its line.
        QTest::addColumn<QByteArray>("yaml");
        QTest::addColumn<QByteArray>("message");
        const QByteArray head = "devices:\n  d:\n";
        const QByteArray use = "resources:\n  GPIB0::1::INSTR: {device: d}\n";
        auto row = [](const char *name, const QByteArray &yaml, const QByteArray &message) {
            QTest::newRow(name) << yaml << message;
        };
        // Exactly one character too long: 9 for "ASRL/dev/", 240 times x and 7 for "::INSTR" make
        // 256. The message quotes only the start of the name.
        row("name of 256 characters",
            head + "    dialogues: []\nresources:\n  ASRL/dev/" + QByteArray(240, 'x') +
                "::INSTR: {device: d}\n",
            "line 5, column 3: resource name 'ASRL/dev/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is "
            "longer than 255 characters");
        // Uses the explicit "?" form because YAML limits an ordinary one-line key to 1024
        // characters. The name then starts at column 5 instead of 3.
        row("name of 50000 characters",
            head + "    dialogues: []\nresources:\n  ? ASRL/dev/" + QByteArray(50000, 'x') +
                "\n  : {device: d}\n",
            "line 5, column 5: resource name 'ASRL/dev/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is "
            "longer than 255 characters");
        row("alias of 256 characters",
            head +
                "    dialogues: []\nresources:\n  GPIB0::1::INSTR:\n    device: d\n"
                "    parlanto: {alias: " +
                QByteArray(256, 'a') + "}\n",
            "line 7, column 23: alias 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' is longer "
            "than 255 characters");
        // Only the second alias in the list is at fault, and the column in the message points at
        // it rather than at the list: 31 is where its opening quote stands.
        row("alias that looks like a name",
            head +
                "    dialogues: []\nresources:\n  GPIB0::1::INSTR:\n    device: d\n"
                "    parlanto: {aliases: [dmm, \"GPIB0::2::INSTR\"]}\n",
            "line 7, column 31: alias 'GPIB0::2::INSTR' holds \"::\" as resource names do");
        row("binary length 4000000000",
            head +
                "    parlanto:\n      binary:\n        - q: \"CURV?\"\n"
                "          length: 4000000000\n" +
                use,
            "line 6, column 19: length: 4000000000 is not a byte count from 0 to 1048576");
        row("binary length negative",
            head + "    parlanto:\n      binary:\n        - {q: \"CURV?\", length: -1}\n" + use,
            "line 5, column 32: length: -1 is not a byte count from 0 to 1048576");
        row("binary replies of 65 MiB",
            head + "    parlanto:\n      binary:\n" +
                QByteArray("        - {q: \"CURV?\", length: 1048576}\n").repeated(65) + use,
            "line 69, column 11: binary replies of more than 64 MiB in all");
        // Without a limit, a format like this would make the runtime build a reply of nearly a
        // gigabyte for a single query.
        row("format precision",
            head +
                "    properties:\n      v:\n        default: 1.5\n"
                "        getter: {q: \"V?\", r: \"{:.999999999f}\"}\n" +
                use,
            "line 6, column 30: getter r: format precision 999999999 is more than 256");
        row("format width",
            head +
                "    properties:\n      v:\n        default: 1.5\n"
                "        getter: {q: \"V?\", r: \"{:999999999f}\"}\n" +
                use,
            "line 6, column 30: getter r: format width 999999999 is more than 256");
        row("reply delay", head + "    parlanto: {reply_delay_ms: 4000000000}\n" + use,
            "line 3, column 32: reply_delay_ms: 4000000000 is more than 60000");
        // The value is written in hexadecimal but reported in decimal: 0x1FF is 511. A status byte
        // has 8 bits, so 0xFF is the largest value.
        row("status byte", head + "    parlanto: {status_byte: 0x1FF}\n" + use,
            "line 3, column 29: status_byte: 511 is more than 0xFF");
    }
    // Everything needed is collected first, the standard instruments are restored, and only then
    // are the results compared. A failing comparison returns at once and would otherwise leave the
    // next rows and tests with the refused file.
    void definitionLimits() {
        QFETCH(QByteArray, yaml);
        QFETCH(QByteArray, message);
        const QString file = writeFile("limits.yaml", yaml);
        const QByteArray said = reloadCapturingErrors(file.toUtf8());
        ViFindList list = VI_NULL;
        char desc[256];
        // Has to be asked before the reload below, while the refused file is still the current
        // one. The count output is null, which the call accepts.
        const ViStatus found = m_lib.viFindRsrc(m_rm, "?*", &list, nullptr, desc);
        reloadRm(kInstruments);
        QVERIFY2(
            said.contains("libparlanto-visa: sim definitions " + file.toUtf8() + " not loaded: "),
            said.constData());
        QVERIFY2(said.contains(message), said.constData());
        // One line only: a refused file must not bring a run of follow-on messages.
        QCOMPARE(said.count('\n'), 1);
        // The file is dropped as a whole. The resource is defined correctly in several rows, yet
        // it must not be found.
        QCOMPARE(found, VI_ERROR_RSRC_NFOUND);
    }
    void wideFormatNotCut() {
        // Within the limits, a formatted reply comes whole.
        const QString file = writeFile(
            "wide.yaml",
            "devices:\n  d:\n    properties:\n      v:\n        default: 1.5\n"
            "        getter: {q: \"V?\", r: \"<{:256.200f}>\"}\n        specs: {type: float}\n"
            "resources:\n  GPIB0::1::INSTR: {device: d}\n");
        reloadRm(file.toUtf8());
        ViSession vi = open("GPIB0::1::INSTR");
        // The device formats 1.5 with 200 decimals at a width of 256, both just inside the limits
        // that definitionLimits() tests from the other side.
        const QByteArray reply = query(vi, "V?");
        m_lib.viClose(vi);
        reloadRm(kInstruments);
        // The number takes 202 characters: "1", the point and 200 decimals, the first a 5 and then
        // 199 zeros. The width of 256 is filled with 54 blanks in front, and the angle brackets
        // show that none is lost at either end.
        QCOMPARE(reply, "<" + QByteArray(256 - 202, ' ') + "1.5" + QByteArray(199, '0') + ">\n");
    }

    // Expressions use the VISA search syntax: "?" stands for one character, "*" and "+" repeat
    // what comes before, and groups, sets and alternatives are allowed. A valid expression that
    // matches nothing gives VI_ERROR_RSRC_NFOUND, a malformed one VI_ERROR_INV_EXPR.
    void findResources_data() {
        QTest::addColumn<QByteArray>("expr");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<QStringList>("names");
        const QStringList gpib = {"GPIB0::12::INSTR", "GPIB0::5::3::INSTR", "GPIB0::7::INSTR",
                                  "GPIB0::9::INSTR",  "GPIB0::15::INSTR",   "GPIB0::20::INSTR"};
        const QStringList usb = {"USB0::0x1111::0x2222::SN1::0::INSTR",
                                 "USB0::0x1111::0x3333::NOIFN::INSTR"};
        const QStringList all =
            gpib + usb +
            QStringList{"ASRL1::INSTR", "GPIB0::INTFC", "TCPIP0::192.168.1.50::inst0::INSTR"};
        // Both lists start as copies of the full one and lose one entry each, which keeps the
        // order of the others.
        QStringList instr = all, noA = all;
        instr.removeAll("GPIB0::INTFC");
        noA.removeAll("ASRL1::INSTR");
        QTest::newRow("everything") << QByteArray("?*") << ViStatus(VI_SUCCESS) << all;
        QTest::newRow("gpib instr") << QByteArray("GPIB?*INSTR") << ViStatus(VI_SUCCESS) << gpib;
        QTest::newRow("instr") << QByteArray("?*INSTR") << ViStatus(VI_SUCCESS) << instr;
        // The "?*" before INSTR may match nothing at all, and here it has to: the name has no part
        // between "::" and INSTR.
        QTest::newRow("asrl set") << QByteArray("ASRL[0-9]*::?*INSTR") << ViStatus(VI_SUCCESS)
                                  << QStringList{"ASRL1::INSTR"};
        QTest::newRow("alternatives") << QByteArray("(GPIB|USB)?*") << ViStatus(VI_SUCCESS)
                                      << (gpib + usb + QStringList{"GPIB0::INTFC"});
        // The whole name must match. ASRL1::INSTR is left out because it starts with an A; if a
        // partial match were enough, the empty string would match every name.
        QTest::newRow("negated set") << QByteArray("[^A]*") << ViStatus(VI_SUCCESS) << noA;
        // Letter case is ignored, and "1+" needs at least one 1, so "1+2" matches the 12 of the
        // address.
        QTest::newRow("letter case") << QByteArray("gpib0::1+2::instr") << ViStatus(VI_SUCCESS)
                                     << QStringList{"GPIB0::12::INSTR"};
        QTest::newRow("dot is literal")
            << QByteArray("TCPIP0::192.168.1.50?*") << ViStatus(VI_SUCCESS)
            << QStringList{"TCPIP0::192.168.1.50::inst0::INSTR"};
        QTest::newRow("escaped colons")
            << QByteArray("GPIB?*\\:\\:INSTR") << ViStatus(VI_SUCCESS) << gpib;
        // Escaped, the question mark is an ordinary character and the star repeats it. No name
        // consists of question marks followed by INSTR, but the expression is valid, so the answer
        // is "not found".
        QTest::newRow("escaped operator")
            << QByteArray("\\?*INSTR") << ViStatus(VI_ERROR_RSRC_NFOUND) << QStringList{};
        QTest::newRow("escaped star")
            << QByteArray("\\*INSTR") << ViStatus(VI_ERROR_RSRC_NFOUND) << QStringList{};
        // The escaped bracket is a member of the set and does not close it. The set holds "]" and
        // "A".
        QTest::newRow("escaped bracket in set")
            << QByteArray("[\\]A]SRL1::INSTR") << ViStatus(VI_SUCCESS)
            << QStringList{"ASRL1::INSTR"};
        QTest::newRow("escaped letter") << QByteArray("\\ASRL\\1::INSTR") << ViStatus(VI_SUCCESS)
                                        << QStringList{"ASRL1::INSTR"};
        // A backslash needs a character to escape; the rows after this one cover other incomplete
        // forms, such as alternatives with an empty side.
        QTest::newRow("trailing backslash")
            << QByteArray("GPIB?*\\") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("empty first alternative")
            << QByteArray("|GPIB?*") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("empty last alternative")
            << QByteArray("GPIB?*|") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("empty middle alternative")
            << QByteArray("(GPIB||USB)?*") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("empty group")
            << QByteArray("()") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("empty group before name")
            << QByteArray("()GPIB?*") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("close without open")
            << QByteArray("GPIB?*)") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("no match") << QByteArray("GPIB0::99::INSTR")
                                  << ViStatus(VI_ERROR_RSRC_NFOUND) << QStringList{};
        QTest::newRow("empty") << QByteArray("") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        // The star has nothing in front of it to repeat.
        QTest::newRow("leading star")
            << QByteArray("*INSTR") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("open group")
            << QByteArray("(GPIB?*") << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
        QTest::newRow("open set") << QByteArray("[GPIB?*") << ViStatus(VI_ERROR_INV_EXPR)
                                  << QStringList{};
        // VISA allows a clause in braces that filters by attributes. This runtime refuses it as an
        // invalid expression instead of ignoring the filter and returning too many names.
        QTest::newRow("attribute clause") << QByteArray("?*{VI_ATTR_INTF_NUM==0}")
                                          << ViStatus(VI_ERROR_INV_EXPR) << QStringList{};
    }
    // Walks the whole result: the first name comes from viFindRsrc and the other count - 1 from
    // viFindNext.
    void findResources() {
        QFETCH(QByteArray, expr);
        QFETCH(ViStatus, status);
        QFETCH(QStringList, names);
        // These presets show that a failed search clears both outputs. A caller that ignores the
        // status then finds no matches and no usable list.
        ViFindList list = 0xAAAA;
        ViUInt32 count = 0xAAAA;
        char desc[256] = "x";
        QCOMPARE(m_lib.viFindRsrc(m_rm, expr.constData(), &list, &count, desc), status);
        if (status != VI_SUCCESS) {
            QCOMPARE(count, 0u);
            QCOMPARE(list, ViFindList(VI_NULL));
            return;
        }
        QStringList found{QString::fromLatin1(desc)};
        for (ViUInt32 i = 1; i < count; ++i) {
            QCOMPARE(m_lib.viFindNext(list, desc), VI_SUCCESS);
            found << QString::fromLatin1(desc);
        }
        // One call beyond the count must report the end instead of repeating a name or failing in
        // some other way.
        QCOMPARE(m_lib.viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
        QCOMPARE(found, names);
        QCOMPARE(m_lib.viClose(list), VI_SUCCESS);
    }

    void findNestedRepetitions_data() {
        // Three names close to the 255-character limit; a backtracking matcher
        // takes exponential time or stack on these expressions.
        QTest::addColumn<QByteArray>("expr");
        QTest::addColumn<QStringList>("names");
        // Both serial names have 254 characters: 9 for the prefix, 238 in the middle and 7 for
        // "::INSTR". They differ only in the last character of the path, so a matcher has to go
        // through the long run of a's before it can tell them apart.
        const QString a = "ASRL/dev/" + QString(238, 'a') + "::INSTR";
        const QString b = "ASRL/dev/" + QString(237, 'a') + "b::INSTR";
        // This one has 249 characters: 22 for the prefix, 110 times "ab" and 7 for the class.
        const QString usb = "USB0::0x1234::0x5678::" + QString("ab").repeated(110) + "::INSTR";
        const QStringList all{a, b, usb};
        auto row = [](const char *name, const QByteArray &expr, const QStringList &names) {
            QTest::newRow(name) << expr << names;
        };
        row("star of star", "(?*)*", all);
        // Cases without a match are the worst for backtracking, because every way of dividing the
        // name between the inner and the outer star would be tried before giving up.
        row("star of star, no match", "(?*)*Z", {});
        row("three stars", "((?*)*)*INSTR", all);
        row("plus of plus", "(?+)+::INSTR", all);
        // A run of 237 a's can be divided into "a" and "aa" in an astronomical number of ways.
        // Only the name that has a b after the run matches.
        row("alternatives overlapping", "ASRL/dev/(a|aa)*b::INSTR", {b});
        row("star of star before b", "ASRL/dev/(a*)*b::INSTR", {b});
        row("plus of plus", "ASRL/dev/(a+)+::INSTR", {a});
        row("plus of plus, no match", "ASRL/dev/(a+)+c::INSTR", {});
        row("pairs", "USB?*((ab)*)*::INSTR", {usb});
        row("any or a, twice", "(?|a)*(a|?)*X", {});
        row("found by a fuzzer", "B(??+)*::Bk]iv", {});
        // The set without colons cannot cross the "::" inside the USB name, so only the serial
        // names match. In the next row a leading "?*" takes that part, and all three match.
        row("sets repeated", "([a-z]*[^:]*)*::INSTR", {a, b});
        row("sets repeated, match", "?*([a-z]*[^:]*)*::INSTR", all);
        const QByteArray deep(20000, '(');
        // Tests depth rather than repetition: a parser or matcher that calls itself for each
        // bracket would go 20000 levels deep and could exhaust the stack.
        row("20000 nested groups", deep + "?*" + QByteArray(20000, ')'), all);
        row("20000 nested stars",
            "ASRL/dev/" + deep + "a" + QByteArray(")*").repeated(20000) + "::INSTR", {a});
        // The expression has 20001 alternatives, and only the last can match most characters. The
        // work for one character must stay bounded even so.
        row("20000 alternatives", "(" + QByteArray("x|").repeated(20000) + "?)*", all);
    }
    // Writes the three long names as a definition file for each row. The names must be the ones
    // built in the data function, since the results are compared as text.
    void findNestedRepetitions() {
        QFETCH(QByteArray, expr);
        QFETCH(QStringList, names);
        QFile file(m_dir.filePath("long_names.yaml"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "devices:\n  echo:\n    dialogues:\n      - {q: \"*IDN?\", r: \"echo\"}\n"
            "resources:\n");
        file.write("  ASRL/dev/" + QByteArray(238, 'a') + "::INSTR: {device: echo}\n");
        file.write("  ASRL/dev/" + QByteArray(237, 'a') + "b::INSTR: {device: echo}\n");
        file.write("  USB0::0x1234::0x5678::" + QByteArray("ab").repeated(110) +
                   "::INSTR: {device: echo}\n");
        // Closed before the reload, so that the runtime reads the complete file.
        file.close();
        reloadRm(file.fileName().toUtf8());
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = "";
        const ViStatus st = m_lib.viFindRsrc(m_rm, expr.constData(), &list, &count, desc);
        QStringList found;
        if (st == VI_SUCCESS) {
            found << QString::fromLatin1(desc);
            for (ViUInt32 i = 1; i < count; ++i) {
                QCOMPARE(m_lib.viFindNext(list, desc), VI_SUCCESS);
                found << QString::fromLatin1(desc);
            }
            m_lib.viClose(list);
        }
        // Restored before the comparisons, because a failing one leaves the function at once.
        reloadRm(kInstruments);
        // An empty list of names stands for "not found", so the table needs no status column.
        QCOMPARE(st, names.isEmpty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS);
        QCOMPARE(found, names);
    }

    // A read ends at END, at the termination character or at the requested count, and each has its
    // own status. The attrs and values columns are parallel lists applied before the command. An
    // empty rest means that no second read is made, not that nothing is left.
    void readEndings_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QList<ViAttr>>("attrs");
        QTest::addColumn<QList<qulonglong>>("values");
        QTest::addColumn<uint>("count");
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<QByteArray>("rest");  // what a second read gets
        using A = QList<ViAttr>;
        using V = QList<qulonglong>;
        QTest::newRow("END") << QByteArray(kDmm) << QByteArray("*IDN?") << A{} << V{} << 256u
                             << QByteArray("Ostvale Instruments,DM-3065,OV000123,1.02\n")
                             << ViStatus(VI_SUCCESS) << QByteArray();
        // Five bytes are delivered and the other sixteen wait in the device, so a reply can be
        // fetched in pieces without loss.
        QTest::newRow("count") << QByteArray(kDmm) << QByteArray("LONG?") << A{} << V{} << 5u
                               << QByteArray("01234") << ViStatus(VI_SUCCESS_MAX_CNT)
                               << QByteArray("56789ABCDEFGHIJ\n");
        // The reply has 20 characters and a line feed, 21 bytes in all. Count and END are reached
        // on the same byte, and END decides the status, which tells the caller that nothing more
        // follows.
        QTest::newRow("count equals reply")
            << QByteArray(kDmm) << QByteArray("LONG?") << A{} << V{} << 21u
            << QByteArray("0123456789ABCDEFGHIJ\n") << ViStatus(VI_SUCCESS) << QByteArray();
        // The termination character is part of the data that is returned: the read ends with the
        // C, and the rest begins with the D.
        QTest::newRow("termchar") << QByteArray(kDmm) << QByteArray("LONG?")
                                  << A{VI_ATTR_TERMCHAR, VI_ATTR_TERMCHAR_EN} << V{'C', 1} << 256u
                                  << QByteArray("0123456789ABC") << ViStatus(VI_SUCCESS_TERM_CHAR)
                                  << QByteArray("DEFGHIJ\n");
        // On GPIB the character alone has no effect; the enable attribute has to be set too.
        QTest::newRow("termchar not enabled")
            << QByteArray(kDmm) << QByteArray("LONG?") << A{VI_ATTR_TERMCHAR} << V{'C'} << 256u
            << QByteArray("0123456789ABCDEFGHIJ\n") << ViStatus(VI_SUCCESS) << QByteArray();
        // The length is given because the data holds zero bytes, at which a plain C string would
        // end. The literal is split after \xff, since the A that follows would be read as another
        // hexadecimal digit. The line feed in the middle does not end the read.
        QTest::newRow("binary") << QByteArray(kDmm) << QByteArray("DATA:BIN?") << A{} << V{} << 256u
                                << QByteArray(
                                       "\x00\xff"
                                       "A\nB\x00\n",
                                       7)
                                << ViStatus(VI_SUCCESS) << QByteArray();
        // The default termination character is the line feed, so enabling it ends this read after
        // four bytes: 00, FF, A and the line feed. This is why binary data is read with it turned
        // off.
        QTest::newRow("binary with termchar")
            << QByteArray(kDmm) << QByteArray("DATA:BIN?") << A{VI_ATTR_TERMCHAR_EN} << V{1} << 256u
            << QByteArray(
                   "\x00\xff"
                   "A\n",
                   4)
            << ViStatus(VI_SUCCESS_TERM_CHAR) << QByteArray("B\x00\n", 3);
        // The 1000-byte block "#41000" + ramp + LF: the count or the
        // termination character ends a read inside the stored reply or at its terminator.
        QByteArray block = "#41000";
        // The bytes count from 0 to 255 and start again, so any lost, doubled or shifted byte
        // shows in a comparison.
        for (int i = 0; i < 1000; ++i)
            block += char(i & 0xFF);
        // The header has 6 bytes and the data 1000, so a count of 1006 stops just short of the
        // line feed. One more byte, as in the next row, reaches END and changes the status.
        QTest::newRow("block, count before terminator")
            << QByteArray(kScope) << QByteArray("CURV:SHORT?") << A{} << V{} << 1006u << block
            << ViStatus(VI_SUCCESS_MAX_CNT) << QByteArray("\n");
        QTest::newRow("block, count at terminator")
            << QByteArray(kScope) << QByteArray("CURV:SHORT?") << A{} << V{} << 1007u
            << block + "\n"
            << ViStatus(VI_SUCCESS) << QByteArray();
        // The first 0xFF has index 6 + 255 = 261, so the read delivers 262 bytes. Later bytes of
        // the same value stay in the rest.
        QTest::newRow("block, termchar inside")
            << QByteArray(kScope) << QByteArray("CURV:SHORT?")
            << A{VI_ATTR_TERMCHAR, VI_ATTR_TERMCHAR_EN} << V{0xFF, 1} << 4096u << block.left(262)
            << ViStatus(VI_SUCCESS_TERM_CHAR) << block.mid(262) + "\n";
        // The same character is set, but the count of 100 comes before it, so the count decides
        // the status.
        QTest::newRow("block, count before termchar")
            << QByteArray(kScope) << QByteArray("CURV:SHORT?")
            << A{VI_ATTR_TERMCHAR, VI_ATTR_TERMCHAR_EN} << V{0xFF, 1} << 100u << block.left(100)
            << ViStatus(VI_SUCCESS_MAX_CNT) << block.mid(100) + "\n";
        // On serial the line feed marks END by default, without the enable attribute. The read
        // ends there but reports plain success; the status for a termination character is given
        // only when that is enabled, as in the next row.
        QTest::newRow("serial END at termchar")
            << QByteArray(kSupply) << QByteArray("MEAS:CURR?") << A{} << V{} << 256u
            << QByteArray("0.250\r\n") << ViStatus(VI_SUCCESS) << QByteArray();
        QTest::newRow("serial termchar enabled")
            << QByteArray(kSupply) << QByteArray("MEAS:CURR?")
            << A{VI_ATTR_TERMCHAR, VI_ATTR_TERMCHAR_EN} << V{'\r', 1} << 256u
            << QByteArray("0.250\r") << ViStatus(VI_SUCCESS_TERM_CHAR) << QByteArray("\n");
        // Only the character is changed and not enabled. It still moves the END mark, so the read
        // stops at the carriage return and leaves the line feed behind.
        QTest::newRow("serial END in at CR")
            << QByteArray(kSupply) << QByteArray("MEAS:CURR?") << A{VI_ATTR_TERMCHAR} << V{'\r'}
            << 256u << QByteArray("0.250\r") << ViStatus(VI_SUCCESS) << QByteArray("\n");
        // END is taken from the last data bit instead of a character, so the carriage return
        // inside the reply no longer stops the read.
        QTest::newRow("serial END in last bit")
            << QByteArray(kSupply) << QByteArray("MEAS:CURR?")
            << A{VI_ATTR_ASRL_END_IN, VI_ATTR_TERMCHAR} << V{VI_ASRL_END_LAST_BIT, '\r'} << 256u
            << QByteArray("0.250\r\n") << ViStatus(VI_SUCCESS) << QByteArray();
        // Without END only the count can finish this read. The three bytes that remain are left
        // there and are dropped by the clear in the next open().
        QTest::newRow("serial END suppressed")
            << QByteArray(kSupply) << QByteArray("MEAS:CURR?") << A{VI_ATTR_SUPPRESS_END_EN} << V{1}
            << 4u << QByteArray("0.25") << ViStatus(VI_SUCCESS_MAX_CNT) << QByteArray();
    }
    void readEndings() {
        QFETCH(QByteArray, resource);
        QFETCH(QByteArray, command);
        QFETCH(QList<ViAttr>, attrs);
        QFETCH(QList<qulonglong>, values);
        QFETCH(uint, count);
        QFETCH(ViStatus, status);
        QFETCH(QByteArray, rest);
        ViSession vi = open(resource.constData());
        // Attributes are set in the order of the table, before the command is sent, because on
        // serial some of them decide where the reply ends.
        for (int i = 0; i < attrs.size(); ++i)
            QCOMPARE(m_lib.viSetAttribute(vi, attrs[i], values[i]), VI_SUCCESS);
        QCOMPARE(write(vi, command + "\n"), VI_SUCCESS);
        ViStatus st = 0;
        // QTEST compares with the column of the given name in the current row.
        QTEST(read(vi, count, &st), "first");
        QCOMPARE(st, status);
        if (!rest.isEmpty()) {
            // The second read has to fetch everything that is left. With 0xFF still enabled, the
            // rest of a block would stop at its next 0xFF. The character goes back to the line
            // feed because it marks END on serial even when it is not enabled.
            m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
            m_lib.viSetAttribute(vi, VI_ATTR_TERMCHAR, '\n');
            QCOMPARE(read(vi, 4096, &st), rest);
            // Only success is asked for, not a particular code: the content has been compared
            // already.
            QVERIFY(st >= VI_SUCCESS);
        }
        m_lib.viClose(vi);
    }

    void timeouts() {
        // Nothing to read: all of the time-out, no bytes.
        ViSession vi = open(kDmm);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 150);
        Clock::time_point t = Clock::now();
        ViStatus st = 0;
        QCOMPARE(read(vi, 64, &st), QByteArray());
        QCOMPARE(st, VI_ERROR_TMO);
        // A return that is too early would mean the time-out was not waited for. The bound is 10
        // ms below it to allow for timer rounding; no upper bound is set, since a busy machine may
        // take longer.
        QVERIFY(msSince(t) >= 140);
        m_lib.viClose(vi);

        // A serial reply without END: the bytes that arrived, then the time-out.
        vi = open(kSupply);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 150);
        // With no END condition and no termination character enabled, only the count can finish
        // the read, and the 7-byte reply does not reach 64.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE), VI_SUCCESS);
        write(vi, "MEAS:CURR?\n");
        QByteArray buf(64, '\xAA');
        ViUInt32 got = 0;
        QCOMPARE(m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), 64, &got), VI_ERROR_TMO);
        // An error status does not mean that there is no data. The count says how many bytes are
        // valid, and a caller must keep them, as they are not delivered again.
        QCOMPARE(buf.left(int(got)), QByteArray("0.250\r\n"));
        m_lib.viClose(vi);

        // A slow device: too short a time-out misses the reply, which still comes later.
        vi = open("GPIB0::20::INSTR");
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
        write(vi, "*IDN?\n");
        // The device takes longer than 100 ms to answer. The time-out ends only this call; the
        // command stays in progress.
        QCOMPARE(read(vi, 256, &st), QByteArray());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        // No new command is sent before this read. It must receive the answer to the first one,
        // which shows that the earlier time-out did not throw it away.
        QVERIFY(read(vi, 256, &st).startsWith("Ostvale"));
        QCOMPARE(st, VI_SUCCESS);
        m_lib.viClose(vi);
    }

    void immediateAndEmptyReads() {
        ViSession vi = open(kDmm);
        ViStatus st = 0;
        // A count of 0: nothing read, nothing waited for (with no time-out a
        // wait would never end), the reply stays.
        write(vi, "*IDN?\n");
        // Set after the command was sent. If the read of 0 bytes waited at all, the test would
        // hang here instead of failing quietly.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
        QCOMPARE(read(vi, 0, &st), QByteArray());
        QCOMPARE(st, VI_SUCCESS_MAX_CNT);
        // VI_TMO_IMMEDIATE: what is there comes at once, nothing more.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
        // This is the same reply that was pending during the read of 0 bytes, so it also proves
        // that nothing was lost there.
        QVERIFY(read(vi, 256, &st).startsWith("Ostvale"));
        QCOMPARE(st, VI_SUCCESS);
        QCOMPARE(read(vi, 256, &st), QByteArray());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viClose(vi);
    }

    // Follows the count of waiting bytes through a reply of 7: all 7 after the command, 5 after
    // reading two, 0 at the end. Asking for the count must not remove anything from the input.
    void serialBytesAvailable() {
        ViSession vi = open(kSupply);
        ViUInt32 avail = 0xAAAA;
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        QCOMPARE(avail, 0u);
        write(vi, "MEAS:CURR?\n");
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        QCOMPARE(avail, 7u);  // "0.250\r\n"
        QCOMPARE(read(vi, 2), QByteArray("0."));
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        QCOMPARE(avail, 5u);
        QCOMPARE(read(vi, 256), QByteArray("250\r\n"));
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
        QCOMPARE(avail, 0u);
        m_lib.viClose(vi);
    }

    // Shows what marks the end of a command on each interface: the END signal on GPIB and USB, and
    // on serial a termination character that the runtime adds when END out is set to it.
    void messageEnd_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<ViAttr>("attr");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<bool>("ends");  // "*IDN?" alone is a whole message
        QTest::newRow("gpib END") << QByteArray(kDmm) << ViAttr(VI_ATTR_SEND_END_EN) << 1ull
                                  << true;
        QTest::newRow("gpib no END")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_SEND_END_EN) << 0ull << false;
        QTest::newRow("usb END") << QByteArray(kScope) << ViAttr(VI_ATTR_SEND_END_EN) << 1ull
                                 << true;
        QTest::newRow("usb no END")
            << QByteArray(kScope) << ViAttr(VI_ATTR_SEND_END_EN) << 0ull << false;
        // Nothing is added on serial in this mode, so the device sees five characters and waits
        // for a line end.
        QTest::newRow("serial END out none") << QByteArray(kSupply) << ViAttr(VI_ATTR_ASRL_END_OUT)
                                             << qulonglong(VI_ASRL_END_NONE) << false;
        QTest::newRow("serial END out termchar")
            << QByteArray(kSupply) << ViAttr(VI_ATTR_ASRL_END_OUT)
            << qulonglong(VI_ASRL_END_TERMCHAR) << true;
    }
    void messageEnd() {
        QFETCH(QByteArray, resource);
        QFETCH(ViAttr, attr);
        QFETCH(qulonglong, value);
        QFETCH(bool, ends);
        ViSession vi = open(resource.constData());
        QCOMPARE(m_lib.viSetAttribute(vi, attr, value), VI_SUCCESS);
        // Short, because the rows without an end let the read below run through its whole
        // time-out.
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
        ViUInt32 written = 0;
        // Calls viWrite directly with 5 bytes and no line feed. With a line feed in the data the
        // message would be complete whatever the attribute says, and the test would show nothing.
        QCOMPARE(m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?"), 5, &written), VI_SUCCESS);
        QCOMPARE(written, 5u);  // an appended termination character is not counted
        ViStatus st = 0;
        QByteArray reply = read(vi, 256, &st);
        QCOMPARE(reply.startsWith("Ostvale"), ends);
        if (!ends) {
            // The device still waits for the rest; the terminator completes the message.
            QCOMPARE(st, VI_ERROR_TMO);
            m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000);
            // The line feed joins the "*IDN?" that the device has kept, so the one reply shows
            // that the two writes were taken as a single message.
            QCOMPARE(write(vi, "\n"), VI_SUCCESS);
            QVERIFY(read(vi, 256).startsWith("Ostvale"));
        }
        m_lib.viClose(vi);
    }

    void largeBinaryBlock() {
        ViSession vi = open(kScope);
        write(vi, "CURV?\n");
        ViStatus st = 0;
        // The count is larger than the reply, so END has to finish the read and not the count.
        QByteArray reply = read(vi, 300000, &st);
        QCOMPARE(st, VI_SUCCESS);
        // The block header takes 8 bytes: "#", the digit 6 for the number of length digits, and
        // 204800. The data and a final line feed follow, 204809 bytes in all.
        QCOMPARE(reply.size(), 8 + 204800 + 1);
        QVERIFY(reply.startsWith("#6204800"));
        for (int i = 0; i < 204800; ++i) {
            // Compared by hand with one message for the first wrong byte; the lower 8 bits of the
            // index give the expected value.
            if (quint8(reply[8 + i]) != (i & 0xFF))
                QFAIL(qPrintable(QString("byte %1 differs").arg(i)));
        }
        m_lib.viClose(vi);
    }

    // Goes through the simulated device's behaviour in sequence: errors, settings with limits, and
    // fixed choices. The steps build on one another, so their order matters.
    void deviceModel() {
        ViSession vi = open(kDmm);
        // The instrument keeps its errors from earlier tests, so the queue and the event register
        // are emptied first.
        write(vi, "*CLS\n");
        QCOMPARE(query(vi, "BOGUS"), QByteArray("ERROR\n"));
        // 32 is bit 5 of the standard event register, the command error. Reading the register
        // clears it, which the second query shows.
        QCOMPARE(query(vi, "*ESR?"), QByteArray("32\n"));
        QCOMPARE(query(vi, "*ESR?"), QByteArray("0\n"));
        // Each query takes the oldest entry out of the queue. The unknown command made one entry,
        // so the next answer is "no error".
        QCOMPARE(query(vi, "SYST:ERR?"), QByteArray("-100,\"Command error\"\n"));
        QCOMPARE(query(vi, "SYST:ERR?"), QByteArray("+0,\"No error\"\n"));
        write(vi, "VOLT:RANG 100\n");
        QCOMPARE(query(vi, "VOLT:RANG?"), QByteArray("100.0\n"));
        // A value out of range is answered with an error text, and the setting stays at 100 as the
        // next query shows.
        QCOMPARE(query(vi, "VOLT:RANG 5000"), QByteArray("RANGE ERROR\n"));
        QCOMPARE(query(vi, "VOLT:RANG?"), QByteArray("100.0\n"));
        write(vi, "FUNC RES\n");
        QCOMPARE(query(vi, "FUNC?"), QByteArray("RES\n"));
        QCOMPARE(query(vi, "FUNC WATTS"), QByteArray("ERROR\n"));
        m_lib.viClose(vi);

        // State lives with the instrument, not the resource manager session.
        ViSession rm2 = VI_NULL;
        // A second resource manager next to m_rm. It must reach the same instrument and must not
        // load a fresh one, or FUNC? would not answer with the RES set above.
        QCOMPARE(m_lib.viOpenDefaultRM(&rm2), VI_SUCCESS);
        ViSession vi2 = VI_NULL;
        // Opened directly because open() uses m_rm, which is the session this part has to avoid.
        QCOMPARE(m_lib.viOpen(rm2, "dmm", VI_NO_LOCK, 0, &vi2), VI_SUCCESS);
        write(vi2, "FUNC?\n");
        QCOMPARE(read(vi2, 64), QByteArray("RES\n"));
        // Puts the function back, since the setting would outlast this test. The next line closes
        // the resource manager and vi2 with it.
        write(vi2, "FUNC VOLT\n");
        m_lib.viClose(rm2);
    }

    // The expected column holds the status for both trigger and status byte. On plain serial
    // neither exists; with the 488.2 strings protocol the runtime sends text commands instead, and
    // both work.
    void operations488_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<int>("ioProt");
        QTest::addColumn<ViStatus>("expected");  // trigger, STB and REN status
        QTest::addColumn<bool>("hasRen");
        QTest::addColumn<QByteArray>("errorAfterClear");  // device clear keeps the queue
        QTest::newRow("gpib") << QByteArray(kDmm) << VI_PROT_NORMAL << ViStatus(VI_SUCCESS) << true
                              << QByteArray("-100,\"Command error\"\n");
        QTest::newRow("usb") << QByteArray(kScope) << VI_PROT_NORMAL << ViStatus(VI_SUCCESS) << true
                             << QByteArray("-113,\"Undefined header\"\n");
        QTest::newRow("serial") << QByteArray(kSupply) << VI_PROT_NORMAL
                                << ViStatus(VI_ERROR_NSUP_OPER) << false
                                << QByteArray("-100,Command error\r\n");
        // In this mode a device clear also empties the error queue, so the last query finds no
        // error, unlike in the other three rows.
        QTest::newRow("serial 488.2 strings")
            << QByteArray(kSupply) << VI_PROT_4882_STRS << ViStatus(VI_SUCCESS) << false
            << QByteArray("0,No error\r\n");  // *CLS emptied it
    }
    void operations488() {
        QFETCH(QByteArray, resource);
        QFETCH(int, ioProt);
        QFETCH(ViStatus, expected);
        QFETCH(bool, hasRen);
        QFETCH(QByteArray, errorAfterClear);
        ViSession vi = open(resource.constData());
        QCOMPARE(write(vi, "*CLS\n"), VI_SUCCESS);  // an empty error queue to start from
        // Set before the first operation, as it decides whether serial supports trigger and status
        // byte at all.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_IO_PROT, ViAttrState(ioProt)), VI_SUCCESS);

        // Trigger: the device acts as on *TRG.
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), expected);
        // The reply is read here so that it is not taken for the answer to a later command.
        if (expected == VI_SUCCESS)
            QVERIFY(read(vi, 64).startsWith("TRIGGERED"));
        // This protocol is refused on every interface in the table, even on plain serial, where
        // the default trigger gives another error.
        QCOMPARE(m_lib.viAssertTrigger(vi, VI_TRIG_PROT_SYNC), ViStatus(VI_ERROR_INV_PROT));

        // Status byte: the error queue bit after an unknown command.
        write(vi, "BOGUS\n");
        // Throws away the device's answer to the unknown command. The error stays in the queue,
        // and that is what the status byte has to show.
        m_lib.viFlush(vi, VI_READ_BUF_DISCARD);
        ViUInt16 stb = 0xAAAA;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), expected);
        // Bit 2 with the value 4 says that the error queue is not empty. Only this bit is
        // compared, since others may be set as well.
        if (expected == VI_SUCCESS)
            QCOMPARE(stb & 0x04, 0x04);

        // Clear: pending output is gone (and with 488.2 strings, *CLS empties the queue).
        write(vi, "*IDN?\n");
        // The clear succeeds on all four rows, also on serial without the 488.2 strings.
        QCOMPARE(m_lib.viClear(vi), ViStatus(VI_SUCCESS));
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 50);
        ViStatus st = 0;
        QCOMPARE(read(vi, 64, &st), QByteArray());
        QCOMPARE(st, VI_ERROR_TMO);
        m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000);
        // The reply to *IDN? was dropped above, so the first thing read here is the answer to this
        // query, and it tells whether the error of BOGUS survived the clear.
        QCOMPARE(query(vi, "SYST:ERR?"), errorAfterClear);

        // REN: recorded on GPIB and USB, no line on serial.
        const struct {
            ViUInt16 mode;
            ViInt16 state;
        } steps[] = {{VI_GPIB_REN_ASSERT, VI_STATE_ASSERTED},
                     {VI_GPIB_REN_DEASSERT, VI_STATE_UNASSERTED},
                     {VI_GPIB_REN_ASSERT_LLO, VI_STATE_ASSERTED},
                     {VI_GPIB_REN_DEASSERT_GTL, VI_STATE_UNASSERTED}};
        // The steps alternate between asserted and not asserted, so a call that did nothing would
        // leave the state of the step before and be noticed.
        for (const auto &step : steps) {
            QCOMPARE(m_lib.viGpibControlREN(vi, step.mode),
                     hasRen ? ViStatus(VI_SUCCESS) : ViStatus(VI_ERROR_NSUP_OPER));
            // Neither of the two states the table expects, so a state that was not written cannot
            // pass.
            ViInt16 state = 0x5555;
            ViStatus got = m_lib.viGetAttribute(vi, VI_ATTR_GPIB_REN_STATE, &state);
            if (hasRen)
                QCOMPARE(state, step.state);
            else
                QCOMPARE(got, ViStatus(VI_ERROR_NSUP_ATTR));
        }
        // 7 is no valid mode. On serial the missing operation is reported before the mode is
        // looked at.
        QCOMPARE(m_lib.viGpibControlREN(vi, 7),
                 hasRen ? ViStatus(VI_ERROR_INV_MODE) : ViStatus(VI_ERROR_NSUP_OPER));
        m_lib.viClose(vi);
    }

    // This device answers with the fixed value 0x51, with no command sent to it first.
    void fixedStatusByte() {
        ViSession vi = open("GPIB0::5::3::INSTR");
        ViUInt16 stb = 0;
        QCOMPARE(m_lib.viReadSTB(vi, &stb), VI_SUCCESS);
        QCOMPARE(stb, ViUInt16(0x51));
        m_lib.viClose(vi);
    }

    // VISA attributes differ in size, and a caller passes a variable of exactly that size. The
    // width column tells how many bytes the runtime may write; one more would overwrite whatever
    // lies next to the caller's variable.
    void attributeWidths_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<ViAttr>("attr");
        QTest::addColumn<int>("width");
        QTest::addColumn<qulonglong>("value");
        QTest::newRow("tmo u32") << QByteArray(kDmm) << ViAttr(VI_ATTR_TMO_VALUE) << 4 << 1000ull;
        QTest::newRow("termchar u8") << QByteArray(kDmm) << ViAttr(VI_ATTR_TERMCHAR) << 1 << 10ull;
        QTest::newRow("termchar_en bool")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_TERMCHAR_EN) << 2 << 0ull;
        QTest::newRow("send_end bool")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_SEND_END_EN) << 2 << 1ull;
        QTest::newRow("io_prot u16") << QByteArray(kDmm) << ViAttr(VI_ATTR_IO_PROT) << 2 << 1ull;
        QTest::newRow("intf type u16")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_INTF_TYPE) << 2 << 1ull;
        QTest::newRow("impl version u32")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_RSRC_IMPL_VERSION) << 4 << 0x00100000ull;
        QTest::newRow("lock state u32")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_RSRC_LOCK_STATE) << 4 << 0ull;
        QTest::newRow("primary u16")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_GPIB_PRIMARY_ADDR) << 2 << 12ull;
        QTest::newRow("secondary u16")
            << QByteArray("GPIB0::5::3::INSTR") << ViAttr(VI_ATTR_GPIB_SECONDARY_ADDR) << 2 << 3ull;
        QTest::newRow("read buf mode default")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_RD_BUF_OPER_MODE) << 2
            << qulonglong(VI_FLUSH_DISABLE);
        QTest::newRow("write buf mode default")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_WR_BUF_OPER_MODE) << 2
            << qulonglong(VI_FLUSH_WHEN_FULL);
        QTest::newRow("user data 32")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_USER_DATA_32) << 4 << 0ull;
        QTest::newRow("user data 64")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_USER_DATA_64) << 8 << 0ull;
        // An empty resource stands for the resource manager session itself, which has user data
        // too.
        QTest::newRow("user data on rm")
            << QByteArray() << ViAttr(VI_ATTR_USER_DATA_32) << 4 << 0ull;
        // The instrument has no secondary address, so a reserved value is returned instead of an
        // error.
        QTest::newRow("no secondary address")
            << QByteArray(kDmm) << ViAttr(VI_ATTR_GPIB_SECONDARY_ADDR) << 2
            << qulonglong(VI_NO_SEC_ADDR);
        QTest::newRow("baud u32") << QByteArray(kSupply) << ViAttr(VI_ATTR_ASRL_BAUD) << 4
                                  << 9600ull;
        QTest::newRow("data bits u16")
            << QByteArray(kSupply) << ViAttr(VI_ATTR_ASRL_DATA_BITS) << 2 << 8ull;
        QTest::newRow("xon u8") << QByteArray(kSupply) << ViAttr(VI_ATTR_ASRL_XON_CHAR) << 1
                                << 0x11ull;
        QTest::newRow("dtr i16") << QByteArray(kSupply) << ViAttr(VI_ATTR_ASRL_DTR_STATE) << 2
                                 << 1ull;
        QTest::newRow("usb vid u16")
            << QByteArray(kScope) << ViAttr(VI_ATTR_MANF_ID) << 2 << 0x1111ull;
        QTest::newRow("usb intf i16")
            << QByteArray(kScope) << ViAttr(VI_ATTR_USB_INTFC_NUM) << 2 << 0ull;
    }
    // Puts the value in the middle of a marked buffer and checks both sides. For a width of 2,
    // bytes 8 and 9 may change while 0 to 7 and 10 to 23 must still hold 0xAA.
    void attributeWidths() {
        QFETCH(QByteArray, resource);
        QFETCH(ViAttr, attr);
        QFETCH(int, width);
        QFETCH(qulonglong, value);
        ViSession vi = resource.isEmpty() ? m_rm : open(resource.constData());
        unsigned char buf[24];
        std::memset(buf, 0xAA, sizeof buf);
        QCOMPARE(m_lib.viGetAttribute(vi, attr, buf + 8), VI_SUCCESS);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(int(buf[i]), 0xAA);
        for (int i = 8 + width; i < int(sizeof buf); ++i)
            QCOMPARE(int(buf[i]), 0xAA);
        // Cleared first, so that copying only the given number of bytes yields the value itself.
        // This relies on the low byte coming first in memory.
        qulonglong got = 0;
        std::memcpy(&got, buf + 8, size_t(width));
        QCOMPARE(got, value);
        // The resource manager session is shared by the other tests and must stay open.
        if (vi != m_rm)
            m_lib.viClose(vi);
    }

    // A 64-bit caller passes a negative 16-bit value sign-extended: taken as
    // the 16-bit value; upper bits that are no sign extension are refused.
    void signExtendedAttributeValues_data() {
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<ViStatus>("status");
        // VI_TRIG_SW is -1. Widened to a 64-bit attribute value it has all bits set, and that must
        // count as the same value as 0xFFFF in the next row.
        QTest::newRow("-1 sign-extended")
            << qulonglong(ViAttrState(ViInt16(VI_TRIG_SW))) << ViStatus(VI_SUCCESS);
        QTest::newRow("-1 in 16 bits") << 0xFFFFull << ViStatus(VI_SUCCESS);
        // Bit 16 is set but the bits above are not, so this is neither a plain 16-bit value nor a
        // sign extension.
        QTest::newRow("a bit beyond 16") << 0x1FFFFull << ViStatus(VI_ERROR_NSUP_ATTR_STATE);
        // The upper half is all ones while bits 16 to 31 are zero. Looking only at the upper half,
        // or only at the lower 16 bits, would let it through.
        QTest::newRow("upper half without sign")
            << 0xFFFFFFFF0000FFFFull << ViStatus(VI_ERROR_NSUP_ATTR_STATE);
    }
    // The attribute must read as VI_TRIG_SW after every row: the accepted ones set it, and the
    // refused ones leave the value it had before.
    void signExtendedAttributeValues() {
        QFETCH(qulonglong, value);
        QFETCH(ViStatus, status);
        ViSession vi = open(kDmm);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TRIG_ID, ViAttrState(value)), status);
        unsigned char buf[8];
        std::memset(buf, 0xAA, sizeof buf);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_TRIG_ID, buf), VI_SUCCESS);
        ViInt16 got = 0;
        std::memcpy(&got, buf, sizeof got);
        QCOMPARE(got, ViInt16(VI_TRIG_SW));
        // The byte after the 16-bit result is untouched, so the value was written back in its own
        // width and not as the wide one passed in.
        QCOMPARE(int(buf[2]), 0xAA);
        m_lib.viClose(vi);
    }

    void userData() {
        // The 32-bit and the 64-bit value are separate attributes of their own width.
        ViSession vi = open(kDmm);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_USER_DATA_64, 0x1122334455667788ull), VI_SUCCESS);
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_USER_DATA_32, 0xCAFEF00Dull), VI_SUCCESS);
        // One more than 32 bits can hold. It has to be refused, because cutting it would store 0;
        // the read below still finds the value set before.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_USER_DATA_32, 0x100000000ull),
                 VI_ERROR_NSUP_ATTR_STATE);
        ViUInt64 wide = 0;
        // The second element is a guard: writing 64 bits for the 32-bit attribute would change it.
        ViUInt32 narrow[2] = {0, 0xAAAAAAAA};
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_USER_DATA_64, &wide), VI_SUCCESS);
        QCOMPARE(wide, 0x1122334455667788ull);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_USER_DATA_32, narrow), VI_SUCCESS);
        QCOMPARE(narrow[0], 0xCAFEF00Du);
        QCOMPARE(narrow[1], 0xAAAAAAAAu);
        // The name without a width stands for the one that fits a pointer, so that clients can
        // keep a pointer in it.
        QCOMPARE(ViAttr(VI_ATTR_USER_DATA),
                 ViAttr(sizeof(void *) == 8 ? VI_ATTR_USER_DATA_64 : VI_ATTR_USER_DATA_32));
        QCOMPARE(sizeof(ViAttrState), sizeof(void *));
        m_lib.viClose(vi);
    }

    // String attributes have no length argument; VISA callers provide 256 bytes. The 8 bytes
    // behind that are a guard.
    void stringAttributes() {
        ViSession vi = open("dmm");
        char buf[256 + 8];
        std::memset(buf, 'Z', sizeof buf);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_NAME, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("GPIB0::12::INSTR"));
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_CLASS, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("INSTR"));
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("GPIB0 (simulated)"));
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_MANF_NAME, buf), VI_SUCCESS);
        QVERIFY(std::strlen(buf) < 256);
        // Checked once after four strings were written to the same buffer, so it covers them
        // together.
        for (size_t i = 256; i < sizeof buf; ++i)
            QCOMPARE(buf[i], 'Z');
        m_lib.viClose(vi);

        // The name a client used to open is not the name the session reports.
        vi = open("GPIB0::12::0::INSTR");
        // open() only warns on failure, so this checks that the other spelling was accepted before
        // its attributes are read.
        QVERIFY(vi != VI_NULL);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_NAME, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("GPIB0::12::INSTR"));
        m_lib.viClose(vi);
        vi = open(kScope);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_MODEL_NAME, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("OS-1104"));
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_USB_SERIAL_NUM, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("SN1"));
        m_lib.viClose(vi);
        vi = open(kSupply);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, buf), VI_SUCCESS);
        QCOMPARE(QByteArray(buf), QByteArray("COM1 (simulated RS-232 port)"));
        m_lib.viClose(vi);
    }

    void longStringAttribute() {
        // 300 characters: cut to 255 and the terminating zero, nothing past 256 bytes.
        reloadRm(kInstruments + ":" + PARLANTO_SOURCE_DIR "/tests/visa/long_strings.yaml");
        ViSession vi = open("ASRL9::INSTR");
        QVERIFY(vi != VI_NULL);
        QByteArray buf(300, 'Z');
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, buf.data()), VI_SUCCESS);
        QCOMPARE(buf[255], '\0');
        // The text starts with the 16 characters of "Bench rack port ", so 239 x's fill it up to
        // 255.
        QCOMPARE(QByteArray(buf.constData()),
                 QByteArray("Bench rack port ") + QByteArray(255 - 16, 'x'));
        // The buffer has 300 bytes, so 44 lie beyond the 256 that the runtime may use.
        QCOMPARE(buf.mid(256), QByteArray(44, 'Z'));
        m_lib.viClose(vi);
        reloadRm(kInstruments);
    }

    // Each row tries to set one attribute and names the status. For the same value the answer can
    // depend on the interface or on the attribute, so neighbouring rows often differ in just one
    // of these.
    void attributeValidation_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<ViAttr>("attr");
        QTest::addColumn<qulonglong>("value");
        QTest::addColumn<ViStatus>("status");
        auto row = [](const char *name, const char *rsrc, ViAttr a, qulonglong v, ViStatus s) {
            QTest::newRow(name) << QByteArray(rsrc) << a << v << s;
        };
        // The largest 32-bit value is a legal time-out. It is the one that means waiting without
        // end.
        row("tmo max", kDmm, VI_ATTR_TMO_VALUE, 0xFFFFFFFFull, VI_SUCCESS);
        row("tmo too wide", kDmm, VI_ATTR_TMO_VALUE, 0x100000000ull, VI_ERROR_NSUP_ATTR_STATE);
        row("termchar 256", kDmm, VI_ATTR_TERMCHAR, 256, VI_ERROR_NSUP_ATTR_STATE);
        row("bool 2", kDmm, VI_ATTR_TERMCHAR_EN, 2, VI_ERROR_NSUP_ATTR_STATE);
        // Refused on GPIB and accepted on serial in a later row, because this protocol replaces
        // signals that only a serial line lacks.
        row("gpib 488.2 strings", kDmm, VI_ATTR_IO_PROT, VI_PROT_4882_STRS,
            VI_ERROR_NSUP_ATTR_STATE);
        row("serial 488.2 strings", kSupply, VI_ATTR_IO_PROT, VI_PROT_4882_STRS, VI_SUCCESS);
        row("baud on gpib", kDmm, VI_ATTR_ASRL_BAUD, 9600, VI_ERROR_NSUP_ATTR);
        row("baud supported", kSupply, VI_ATTR_ASRL_BAUD, 115200, VI_SUCCESS);
        // This port takes 115200 but not 57600, so a value is checked against the rates the port
        // supports and not against a simple upper limit.
        row("baud unsupported", kSupply, VI_ATTR_ASRL_BAUD, 57600, VI_ERROR_NSUP_ATTR_STATE);
        row("data bits 9", kSupply, VI_ATTR_ASRL_DATA_BITS, 9, VI_ERROR_NSUP_ATTR_STATE);
        row("parity 5", kSupply, VI_ATTR_ASRL_PARITY, 5, VI_ERROR_NSUP_ATTR_STATE);
        // Stop bits are counted in tenths: 15 means one and a half. 12 has no meaning and is
        // refused.
        row("stop bits 15", kSupply, VI_ATTR_ASRL_STOP_BITS, 15, VI_SUCCESS);
        row("stop bits 12", kSupply, VI_ATTR_ASRL_STOP_BITS, 12, VI_ERROR_NSUP_ATTR_STATE);
        row("flow rts/cts", kSupply, VI_ATTR_ASRL_FLOW_CNTRL, 2, VI_SUCCESS);
        row("flow 8", kSupply, VI_ATTR_ASRL_FLOW_CNTRL, 8, VI_ERROR_NSUP_ATTR_STATE);
        // A break can end what is sent but not what is received, so the same value 3 is refused
        // here and accepted for END out.
        row("end in break", kSupply, VI_ATTR_ASRL_END_IN, 3, VI_ERROR_NSUP_ATTR_STATE);
        row("end out break", kSupply, VI_ATTR_ASRL_END_OUT, 3, VI_SUCCESS);
        row("xoff 0x13", kSupply, VI_ATTR_ASRL_XOFF_CHAR, 0x13, VI_SUCCESS);
        row("replace 0x1FF", kSupply, VI_ATTR_ASRL_REPLACE_CHAR, 0x1FF, VI_ERROR_NSUP_ATTR_STATE);
        row("dtr 2", kSupply, VI_ATTR_ASRL_DTR_STATE, 2, VI_ERROR_NSUP_ATTR_STATE);
        // 16 bits signed: in range after the cut to 16 bits, yet beyond the
        // width or its sign extension.
        row("break length 1 past 16 bits", kSupply, VI_ATTR_ASRL_BREAK_LEN, 0x10001,
            VI_ERROR_NSUP_ATTR_STATE);
        // The low 16 bits hold 1, whose sign bit is clear, while the bits above are ones. That is
        // no sign extension of 1.
        row("break length 1 below the sign extension", kSupply, VI_ATTR_ASRL_BREAK_LEN,
            0xFFFFFFFFFFFF0001ull, VI_ERROR_NSUP_ATTR_STATE);
        row("break length 500", kSupply, VI_ATTR_ASRL_BREAK_LEN, 500, VI_SUCCESS);
        // The low 16 bits are -1, but bit 16 is clear where a sign extension would have a one.
        row("trigger id -1 below the sign extension", kDmm, VI_ATTR_TRIG_ID, 0xFFFFFFFFFFFEFFFFull,
            VI_ERROR_NSUP_ATTR_STATE);
        // Read and write buffers accept different modes: reading may be set to flush on access or
        // not at all, writing to flush on access or when full. The rows test all three modes for
        // both.
        row("read buf flush on access", kDmm, VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS,
            VI_SUCCESS);
        row("read buf flush disable", kDmm, VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_DISABLE, VI_SUCCESS);
        row("read buf flush when full", kDmm, VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL,
            VI_ERROR_NSUP_ATTR_STATE);
        row("write buf flush on access", kDmm, VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS,
            VI_SUCCESS);
        row("write buf flush when full", kDmm, VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL,
            VI_SUCCESS);
        row("write buf flush disable", kDmm, VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_DISABLE,
            VI_ERROR_NSUP_ATTR_STATE);
        row("name read-only", kDmm, VI_ATTR_RSRC_NAME, 0, VI_ERROR_ATTR_READONLY);
        row("intf type read-only", kDmm, VI_ATTR_INTF_TYPE, 1, VI_ERROR_ATTR_READONLY);
        row("unknown attribute", kDmm, 0x3FFF0FFF, 0, VI_ERROR_NSUP_ATTR);
    }
    // Reads the attribute before and after setting it. A refusal must leave the old value in
    // place, and an accepted value must be read back unchanged.
    void attributeValidation() {
        QFETCH(QByteArray, resource);
        QFETCH(ViAttr, attr);
        QFETCH(qulonglong, value);
        QFETCH(ViStatus, status);
        ViSession vi = open(resource.constData());
        // Room for any attribute: string attributes fill up to 256 bytes.
        QByteArray before(256, '\0'), after(256, '\0');
        // Some rows name attributes that the interface does not have, so there is nothing to
        // compare for them. The status remembers that.
        ViStatus readable = m_lib.viGetAttribute(vi, attr, before.data());
        QCOMPARE(m_lib.viSetAttribute(vi, attr, value), status);
        m_lib.viGetAttribute(vi, attr, after.data());
        if (status < VI_SUCCESS && readable == VI_SUCCESS) {
            QCOMPARE(after, before);  // a rejected value leaves the old one
        } else if (status == VI_SUCCESS) {
            qulonglong got = 0;
            // Takes 8 bytes whatever the width of the attribute. The buffer was zeroed and the
            // values accepted in the table are not negative, so the bytes beyond the width are
            // zero and match the expected value. The low byte has to come first in memory.
            std::memcpy(&got, after.constData(), sizeof got);
            QCOMPARE(got, value);
        }
        m_lib.viClose(vi);
    }

    // Goes through instruments whose definitions simulate trouble: address 7 is locked exclusively
    // by someone else, address 9 is locked shared, and address 15 is busy.
    void failureInjection() {
        ViSession vi = VI_NULL;
        ViUInt32 state = 0xAAAA;
        // Locked exclusively by another program: opens, reports the lock, refuses I/O.
        QCOMPARE(m_lib.viOpen(m_rm, "GPIB0::7::INSTR", VI_LOAD_CONFIG, 0, &vi), VI_SUCCESS);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        QCOMPARE(state, ViUInt32(VI_EXCLUSIVE_LOCK));
        QCOMPARE(write(vi, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
        m_lib.viClose(vi);
        Clock::time_point t = Clock::now();
        // Asking for the lock while opening waits for the given 100 ms and then fails. Opening
        // without a lock, as above, succeeds because only the I/O is refused.
        QCOMPARE(m_lib.viOpen(m_rm, "GPIB0::7::INSTR", VI_EXCLUSIVE_LOCK, 100, &vi),
                 VI_ERROR_RSRC_LOCKED);
        QVERIFY(msSince(t) >= 90);
        QCOMPARE(vi, ViSession(VI_NULL));
        // A shared lock held elsewhere.
        QCOMPARE(m_lib.viOpen(m_rm, "GPIB0::9::INSTR", VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        QCOMPARE(state, ViUInt32(VI_SHARED_LOCK));
        m_lib.viClose(vi);
        // An open that fails.
        vi = 0x1234;
        QCOMPARE(m_lib.viOpen(m_rm, "GPIB0::15::INSTR", VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_BUSY);
        QCOMPARE(vi, ViSession(VI_NULL));
        // No interface instance name: the session works, the attribute is not there.
        char name[256];
        for (const char *noName :
             {"USB0::0x1111::0x3333::NOIFN::INSTR",
              // Clients such as PyVISA add interface number 0 to a name listed without one.
              "USB0::0x1111::0x3333::NOIFN::0::INSTR"}) {
            vi = VI_NULL;
            QCOMPARE(m_lib.viOpen(m_rm, noName, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
            QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, name), VI_ERROR_NSUP_ATTR);
            QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_RSRC_NAME, name), VI_SUCCESS);
            // Both spellings lead to the name as it is listed, without an interface number.
            QCOMPARE(QByteArray(name), QByteArray("USB0::0x1111::0x3333::NOIFN::INSTR"));
            QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        }
        // Not a resource at all.
        QCOMPARE(m_lib.viOpen(m_rm, "GPIB0::30::INSTR", VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
        // The resource exists, so the refusal comes from the access mode alone: 8 is none of the
        // defined ones.
        QCOMPARE(m_lib.viOpen(m_rm, kDmm, 8, 0, &vi), VI_ERROR_INV_ACC_MODE);
    }

    // Follows one exclusive lock between two sessions on the same instrument in one thread. open()
    // is called for both before locking, since a session without the lock cannot use the device.
    void locksBetweenSessions() {
        auto lock = extra<decltype(&viLock)>("viLock");
        auto unlock = extra<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        ViSession a = open(kDmm), b = open(kDmm);
        QCOMPARE(lock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        // The holder may lock again. Each success adds a level, and it takes as many unlocks to
        // release the lock.
        QCOMPARE(lock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
        QCOMPARE(write(b, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
        // Another session waits for 50 ms and then gets a time-out here, while the write above is
        // refused at once with the "locked" status.
        QCOMPARE(lock(b, VI_EXCLUSIVE_LOCK, 50, nullptr, nullptr), VI_ERROR_TMO);
        ViUInt32 state = 0;
        m_lib.viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state);
        QCOMPARE(state, ViUInt32(VI_EXCLUSIVE_LOCK));
        QCOMPARE(write(a, "*IDN?\n"), VI_SUCCESS);
        QVERIFY(read(a, 256).startsWith("Ostvale"));
        // Two locks need two unlocks: the first reports that a level is still held, the second
        // releases the lock, and the third finds nothing to release.
        QCOMPARE(unlock(a), VI_SUCCESS_NESTED_EXCLUSIVE);
        QCOMPARE(unlock(a), VI_SUCCESS);
        QCOMPARE(unlock(a), VI_ERROR_SESN_NLOCKED);
        QCOMPARE(write(b, "*IDN?\n"), VI_SUCCESS);
        // Closing a session gives its lock back.
        QCOMPARE(lock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        // Closed without an unlock. If the lock stayed with the closed handle, no other session
        // could use the instrument any more.
        m_lib.viClose(a);
        QCOMPARE(write(b, "*IDN?\n"), VI_SUCCESS);
        m_lib.viClose(b);
    }

    // Who gets a lock: exclusive and shared, the same key or another, in the
    // same session (nested) or another, and held by another program.
    void lockAccessKeys_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<int>("firstMode");  // VI_NO_LOCK: none taken here
        QTest::addColumn<QByteArray>("firstKey");
        QTest::addColumn<bool>("sameSession");
        QTest::addColumn<int>("secondMode");
        QTest::addColumn<QByteArray>("secondKey");  // "granted": the key the first got
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<ViStatus>("secondWrite");
        // A null array, which lockAccessKeys() passes on as a null pointer. This is different from
        // an empty key.
        const QByteArray none;
        auto row = [](const char *name, const char *rsrc, int first, const QByteArray &firstKey,
                      bool same, int second, const QByteArray &secondKey, ViStatus status,
                      ViStatus write) {
            QTest::newRow(name) << QByteArray(rsrc) << first << firstKey << same << second
                                << secondKey << status << write;
        };
        const int ex = VI_EXCLUSIVE_LOCK, sh = VI_SHARED_LOCK;
        const ViStatus ok = VI_SUCCESS, tmo = VI_ERROR_TMO, locked = VI_ERROR_RSRC_LOCKED;
        row("exclusive, other session exclusive", kDmm, ex, none, false, ex, none, tmo, locked);
        row("exclusive, other session shared", kDmm, ex, none, false, sh, "key1", tmo, locked);
        row("exclusive, nested", kDmm, ex, none, true, ex, none, VI_SUCCESS_NESTED_EXCLUSIVE, ok);
        // Exclusive and shared locks are counted separately, so the first shared one is a plain
        // success and not a nested one. The write works because the session holds the exclusive
        // lock as well.
        row("exclusive, then shared in the same session", kDmm, ex, none, true, sh, "key1", ok, ok);
        row("shared, other session same key", kDmm, sh, "key1", false, sh, "key1", ok, ok);
        // A shared lock is shared only among those who know its key. Another key, no key or an
        // exclusive request must wait.
        row("shared, other session other key", kDmm, sh, "key1", false, sh, "key2", tmo, locked);
        row("shared, other session without key", kDmm, sh, "key1", false, sh, none, tmo, locked);
        row("shared, other session exclusive", kDmm, sh, "key1", false, ex, none, tmo, locked);
        // Without a key the runtime makes one up and returns it. The word "granted" is replaced by
        // that key when the row runs, so this row passes it on to the second session.
        row("shared without key, other session with the key given", kDmm, sh, none, false, sh,
            "granted", ok, ok);
        // Each request without a key stands for a new key of its own, so two of them do not share.
        row("shared without key, other session without key", kDmm, sh, none, false, sh, none, tmo,
            locked);
        row("shared, nested with the same key", kDmm, sh, "key1", true, sh, "key1",
            VI_SUCCESS_NESTED_SHARED, ok);
        row("shared, then exclusive in the same session", kDmm, sh, "key1", true, ex, none, ok, ok);
        // The `lock:` extension: another program holds it, whatever the key.
        row("exclusive elsewhere, exclusive", "GPIB0::7::INSTR", VI_NO_LOCK, none, true, ex, none,
            tmo, locked);
        row("exclusive elsewhere, shared", "GPIB0::7::INSTR", VI_NO_LOCK, none, true, sh, "key1",
            tmo, locked);
        row("shared elsewhere, shared", "GPIB0::9::INSTR", VI_NO_LOCK, none, true, sh, "key1", tmo,
            locked);
        row("shared elsewhere, exclusive", "GPIB0::9::INSTR", VI_NO_LOCK, none, true, ex, none, tmo,
            locked);
    }
    // Up to three sessions take part: the first holder, the second requester, which may be the
    // same session, and a bystander that holds nothing. The result of the second lock, its effect
    // on writing and the view of the bystander are all checked.
    void lockAccessKeys() {
        QFETCH(QByteArray, resource);
        QFETCH(int, firstMode);
        QFETCH(QByteArray, firstKey);
        QFETCH(bool, sameSession);
        QFETCH(int, secondMode);
        QFETCH(QByteArray, secondKey);
        QFETCH(ViStatus, status);
        QFETCH(ViStatus, secondWrite);
        auto lock = extra<decltype(&viLock)>("viLock");
        auto unlock = extra<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        ViSession a = open(resource.constData());
        ViSession b = sameSession ? a : open(resource.constData());
        ViSession bystander = open(resource.constData());
        // Closed however the row ends, so no lock outlives it.
        std::shared_ptr<void> closer(nullptr, [&](void *) {
            // When both roles share one session, the handle is closed twice. The second call only
            // returns VI_ERROR_INV_OBJECT. The deleter runs at the end of the scope even though
            // the pointer it guards is null.
            for (ViSession vi : {bystander, b, a})
                m_lib.viClose(vi);
        });
        char granted[256] = {};
        // The wait is 0 for both locks, so a conflict shows as a time-out at once.
        if (firstMode != VI_NO_LOCK) {
            QCOMPARE(lock(a, ViAccessMode(firstMode), 0,
                          firstKey.isNull() ? nullptr : firstKey.constData(), granted),
                     VI_SUCCESS);
            if (firstMode == VI_SHARED_LOCK && !firstKey.isNull())
                QCOMPARE(QByteArray(granted), firstKey);  // the key asked for
            if (firstMode == VI_SHARED_LOCK)
                QVERIFY(granted[0] != '\0');  // else one made up
        }
        const QByteArray key = secondKey == "granted" ? QByteArray(granted) : secondKey;
        char secondGranted[256] = {};
        QCOMPARE(lock(b, ViAccessMode(secondMode), 0, key.isNull() ? nullptr : key.constData(),
                      secondGranted),
                 status);
        // When both sides hold a shared lock, the second must be told the same key as the first,
        // whether it was chosen or made up.
        if (status >= VI_SUCCESS && secondMode == VI_SHARED_LOCK && firstMode == VI_SHARED_LOCK)
            QCOMPARE(QByteArray(secondGranted), QByteArray(granted));
        QCOMPARE(write(b, "*IDN?\n"), secondWrite);
        // A session without a lock never talks while one is held.
        QCOMPARE(write(bystander, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
        ViUInt32 state = 0;
        QCOMPARE(m_lib.viGetAttribute(bystander, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        // Only that some lock is held is compared, since the kind differs from row to row.
        QVERIFY(state != VI_NO_LOCK);
    }

    // A lock can be released by unlocking or by closing its session. Both ways must wake a thread
    // that waits for it.
    void lockHandedBetweenThreads_data() {
        QTest::addColumn<bool>("closeHolder");
        QTest::newRow("holder unlocks") << false;
        QTest::newRow("holder closes") << true;
    }
    void lockHandedBetweenThreads() {
        QFETCH(bool, closeHolder);
        auto lock = extra<decltype(&viLock)>("viLock");
        auto unlock = extra<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        ViSession a = open(kDmm), b = open(kDmm);
        QCOMPARE(lock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        // Starts as an error, so the success compared after the join can only come from the lock
        // call itself.
        std::atomic<ViStatus> waited{VI_ERROR_SYSTEM_ERROR};
        std::atomic<bool> returned{false};
        std::atomic<pid_t> waiterTid{0};
        // No time-out: a release that wakes nobody leaves the waiter asleep
        // for good, and the test fails on its time limit.
        std::thread waiter([&] {
            // Published before the lock call, so the main thread knows which thread to watch. Zero
            // means that the waiter has not started yet.
            waiterTid = currentThreadId();
            waited = lock(b, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
            returned = true;
        });
        // Proven blocked before the release: the waiter sleeps in the kernel
        // and its lock call has not returned.
        QTRY_VERIFY(waiterTid != 0 && threadSleeping(waiterTid));
        QVERIFY(!returned);
        if (closeHolder)
            QCOMPARE(m_lib.viClose(a), VI_SUCCESS);
        else
            QCOMPARE(unlock(a), VI_SUCCESS);
        waiter.join();
        QCOMPARE(waited.load(), VI_SUCCESS);
        ViUInt32 state = 0;
        QCOMPARE(m_lib.viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        QCOMPARE(state, ViUInt32(VI_EXCLUSIVE_LOCK));
        // Only a session that is still open can be tried again. The roles have changed: the first
        // session is now refused and times out.
        if (!closeHolder) {
            QCOMPARE(write(a, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
            QCOMPARE(lock(a, VI_EXCLUSIVE_LOCK, 50, nullptr, nullptr), VI_ERROR_TMO);
            m_lib.viClose(a);
        }
        // A third session that took no part in the hand-over. It is refused while the second
        // session holds the lock and works after the unlock, so the lock was really moved and then
        // freed.
        ViSession c = open(kDmm);
        QCOMPARE(write(c, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
        QCOMPARE(write(b, "*IDN?\n"), VI_SUCCESS);
        QVERIFY(read(b, 256).startsWith("Ostvale"));
        QCOMPARE(unlock(b), VI_SUCCESS);
        QCOMPARE(write(c, "*IDN?\n"), VI_SUCCESS);
        m_lib.viClose(c);
        m_lib.viClose(b);
    }

    // Closes a session that is waiting for a lock. The wait must end with an error, and the lock
    // must not be handed to the closed session afterwards.
    void lockNotGrantedToClosedWaiter() {
        auto lock = extra<decltype(&viLock)>("viLock");
        auto unlock = extra<decltype(&viUnlock)>("viUnlock");
        QVERIFY(lock && unlock);
        ViSession a = open(kDmm), b = open(kDmm);
        QCOMPARE(lock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
        std::atomic<ViStatus> waited{VI_ERROR_SYSTEM_ERROR};
        std::atomic<pid_t> waiterTid{0};
        std::thread waiter([&] {
            waiterTid = currentThreadId();
            waited = lock(b, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
        });
        // Waiting, not yet arrived: the close must end the wait.
        waitUntilSleeping(waiterTid, [] { return true; });
        QCOMPARE(m_lib.viClose(b), VI_SUCCESS);
        waiter.join();  // an infinite wait ends with its session
        QCOMPARE(waited.load(), VI_ERROR_INV_OBJECT);
        // Released only after the waiter is gone. If the closed session were still in the queue,
        // it would get the lock now, and nobody could release it.
        QCOMPARE(unlock(a), VI_SUCCESS);
        // Nobody holds the lock now: every other session may talk.
        ViSession c = open(kDmm);
        // Preset to a number that is no lock state, so "no lock" has to be written by the call.
        ViUInt32 state = 99;
        QCOMPARE(m_lib.viGetAttribute(c, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
        QCOMPARE(state, ViUInt32(VI_NO_LOCK));
        QCOMPARE(write(c, "*IDN?\n"), VI_SUCCESS);
        QVERIFY(read(c, 256).startsWith("Ostvale"));
        m_lib.viClose(c);
        m_lib.viClose(a);
    }

    // Both ways to interrupt a read from outside. They give the reader the same status and differ
    // in whether the session can be used afterwards.
    void blockedReadEndedFromAnotherThread_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("viClose") << true;
        QTest::newRow("viTerminate") << false;
    }
    void blockedReadEndedFromAnotherThread() {
        QFETCH(bool, close);
        auto terminate = extra<decltype(&viTerminate)>("viTerminate");
        QVERIFY(terminate);
        ViSession vi = open(kDmm);
        // The helper ends the waiting read by one of the two calls and returns the status that the
        // read got.
        QCOMPARE(endBlockedRead(m_lib, vi, close, terminate), VI_ERROR_ABORT);
        if (close) {
            QCOMPARE(m_lib.viClose(vi), VI_ERROR_INV_OBJECT);  // closed once
            return;
        }
        // The session goes on working.
        QCOMPARE(m_lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000), VI_SUCCESS);
        QCOMPARE(query(vi, "*IDN?").left(7), QByteArray("Ostvale"));
        m_lib.viClose(vi);
    }

    // Every call must recognise a handle that is not valid, whether it belonged to a closed
    // session or is a made-up number, and return an error before it does anything else.
    void badHandles() {
        ViSession vi = open(kDmm);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256];
        QCOMPARE(m_lib.viFindRsrc(m_rm, "?*", &list, &count, desc), VI_SUCCESS);
        QCOMPARE(m_lib.viClose(vi), VI_SUCCESS);
        QCOMPARE(m_lib.viClose(list), VI_SUCCESS);
        ViUInt16 stb = 0;
        ViUInt32 value = 0;
        char buf[16];
        // Not zero, so the check in the loop shows that a failed read reports no bytes.
        ViUInt32 got = 7;
        // The list holds copies of the handles. This matters because viOpen in the loop gets the
        // address of vi and may change it while the loop runs.
        for (ViSession bad : {vi, ViSession(0xDEADBEEF)}) {
            QCOMPARE(m_lib.viClose(bad), VI_ERROR_INV_OBJECT);
            QCOMPARE(write(bad, "x"), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viRead(bad, reinterpret_cast<ViPBuf>(buf), 16, &got),
                     VI_ERROR_INV_OBJECT);
            QCOMPARE(got, 0u);
            QCOMPARE(m_lib.viGetAttribute(bad, VI_ATTR_TMO_VALUE, &value), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viSetAttribute(bad, VI_ATTR_TMO_VALUE, 1), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viReadSTB(bad, &stb), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viAssertTrigger(bad, 0), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viClear(bad), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viFlush(bad, VI_IO_OUT_BUF), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viGpibControlREN(bad, 1), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viOpen(bad, kDmm, 0, 0, &vi), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viFindRsrc(bad, "?*", &list, &count, desc), VI_ERROR_INV_OBJECT);
            QCOMPARE(m_lib.viStatusDesc(bad, VI_ERROR_TMO, desc), VI_ERROR_INV_OBJECT);
        }
        QCOMPARE(m_lib.viFindNext(list, desc), VI_ERROR_INV_OBJECT);
        // Closing the null handle gives a warning and not an error, so clean-up code may close
        // handles that were not opened.
        QCOMPARE(m_lib.viClose(VI_NULL), VI_WARN_NULL_OBJECT);
        // A session is no resource manager, an RM no instrument.
        vi = open(kDmm);
        // The handle is valid but of the wrong kind: an instrument session cannot search, and the
        // resource manager cannot be written to.
        QCOMPARE(m_lib.viFindRsrc(vi, "?*", &list, &count, desc), VI_ERROR_INV_OBJECT);
        QCOMPARE(write(m_rm, "x"), VI_ERROR_INV_OBJECT);
        // Operations with no meaning here answer honestly.
        auto peekIn = extra<decltype(&viIn8)>("viIn8");
        ViUInt8 b8 = 0;
        // The operation is not supported on this session, but the next call with a bad handle
        // reports the handle. So the handle is checked first.
        QCOMPARE(peekIn(vi, VI_A16_SPACE, 0, &b8), VI_ERROR_NSUP_OPER);
        QCOMPARE(peekIn(0xDEADBEEF, VI_A16_SPACE, 0, &b8), VI_ERROR_INV_OBJECT);
        m_lib.viClose(vi);
    }

    // Checks the names that other programs look up, then calls the functions for memory access to
    // see that they refuse properly.
    void exportedFunctions() {
        // Every standard function is reachable by name; the internals are not.
        const char *names[] = {
            "viOpenDefaultRM", "viFindRsrc",    "viOpen",        "viRead",         "viWrite",
            "viLock",          "viIn8Ex",       "viMoveIn8",     "viMoveIn8Ex",    "viMoveOut8Ex",
            "viMoveIn16Ex",    "viMoveOut16Ex", "viMoveIn32Ex",  "viMoveOut32Ex",  "viMoveIn64Ex",
            "viMoveOut64Ex",   "viMoveEx",      "viMoveAsyncEx", "viMapAddressEx", "viMemAllocEx",
            "viMemFreeEx",     "viUsbControlIn"};
        void *h = dlopen(PARLANTO_VISA_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(h);
        // Has to come before the calls further down: they use the result of extra() without a
        // check, and this loop has shown that those names resolve.
        for (const char *name : names)
            QVERIFY2(dlsym(h, name), name);
        // A C++ symbol from inside the library. It has to stay hidden, so that it cannot clash
        // with a symbol of the same name in the program.
        QVERIFY(!dlsym(h, "_ZN5pvisa7Runtime8instanceEv"));

        // None of our interfaces maps memory: they answer honestly and clear their outputs.
        ViSession vi = open(kDmm);
        const ViBusAddress64 high = 0x100000000ull;  // beyond 32 bits
        // The same calls are made with a good and a bad handle. Only the status differs; the
        // outputs must be cleared in both cases.
        for (ViSession s : {vi, ViSession(0xDEADBEEF)}) {
            const ViStatus want = s == vi ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
            // The buffers are not filled because only the status of the transfers is compared.
            // Their element types fit the width in the function names.
            ViUInt8 b8[4];
            ViUInt16 b16[4];
            ViUInt32 b32[4];
            ViUInt64 b64[4];
            QCOMPARE(extra<decltype(&viMoveIn8Ex)>("viMoveIn8Ex")(s, VI_A32_SPACE, high, 4, b8),
                     want);
            QCOMPARE(extra<decltype(&viMoveOut8Ex)>("viMoveOut8Ex")(s, VI_A32_SPACE, high, 4, b8),
                     want);
            QCOMPARE(extra<decltype(&viMoveIn16Ex)>("viMoveIn16Ex")(s, VI_A32_SPACE, high, 4, b16),
                     want);
            QCOMPARE(
                extra<decltype(&viMoveOut16Ex)>("viMoveOut16Ex")(s, VI_A32_SPACE, high, 4, b16),
                want);
            QCOMPARE(extra<decltype(&viMoveIn32Ex)>("viMoveIn32Ex")(s, VI_A32_SPACE, high, 4, b32),
                     want);
            QCOMPARE(
                extra<decltype(&viMoveOut32Ex)>("viMoveOut32Ex")(s, VI_A32_SPACE, high, 4, b32),
                want);
            QCOMPARE(extra<decltype(&viMoveIn64Ex)>("viMoveIn64Ex")(s, VI_A32_SPACE, high, 4, b64),
                     want);
            QCOMPARE(
                extra<decltype(&viMoveOut64Ex)>("viMoveOut64Ex")(s, VI_A32_SPACE, high, 4, b64),
                want);
            QCOMPARE(extra<decltype(&viMoveEx)>("viMoveEx")(s, VI_A32_SPACE, high, VI_WIDTH_8,
                                                            VI_A32_SPACE, high + 4, VI_WIDTH_8, 4),
                     want);
            // Preset, so that a job number left in place would be noticed. A caller might
            // otherwise wait for a job that was not started.
            ViJobId job = 0x5555;
            QCOMPARE(
                extra<decltype(&viMoveAsyncEx)>("viMoveAsyncEx")(
                    s, VI_A32_SPACE, high, VI_WIDTH_8, VI_A32_SPACE, high + 4, VI_WIDTH_8, 4, &job),
                want);
            QCOMPARE(job, ViJobId(VI_NULL));
            // Points at some valid object, only so that it is not null before the call.
            ViAddr mapped = &job;
            QCOMPARE(extra<decltype(&viMapAddressEx)>("viMapAddressEx")(s, VI_A32_SPACE, high, 16,
                                                                        VI_FALSE, VI_NULL, &mapped),
                     want);
            QCOMPARE(mapped, ViAddr(nullptr));
            ViBusAddress64 offset = 0x5555;
            QCOMPARE(extra<decltype(&viMemAllocEx)>("viMemAllocEx")(s, 16, &offset), want);
            QCOMPARE(offset, ViBusAddress64(0));
            QCOMPARE(extra<decltype(&viMemFreeEx)>("viMemFreeEx")(s, high), want);
        }
        m_lib.viClose(vi);
    }

    // Closes a second resource manager and checks that its session and its search list went with
    // it, while a session of the other resource manager to the same instrument goes on working.
    void closingRmClosesItsSessions() {
        ViSession rm2 = VI_NULL, vi = VI_NULL;
        ViFindList list = VI_NULL;
        char desc[256];
        QCOMPARE(m_lib.viOpenDefaultRM(&rm2), VI_SUCCESS);
        QCOMPARE(m_lib.viOpen(rm2, kScope, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        QCOMPARE(m_lib.viFindRsrc(rm2, "?*", &list, nullptr, desc), VI_SUCCESS);
        ViSession mine = open(kScope);
        QCOMPARE(m_lib.viClose(rm2), VI_SUCCESS);
        ViUInt32 tmo = 0;
        QCOMPARE(m_lib.viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_ERROR_INV_OBJECT);
        QCOMPARE(m_lib.viFindNext(list, desc), VI_ERROR_INV_OBJECT);
        QCOMPARE(m_lib.viGetAttribute(mine, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
        m_lib.viClose(mine);
    }

    // Each description must begin with the symbolic name of the status. The success row includes
    // the colon, because "VI_SUCCESS" alone would also match the longer names that start with it.
    void statusDescriptions_data() {
        QTest::addColumn<ViStatus>("status");
        QTest::addColumn<QByteArray>("symbol");
        QTest::newRow("success") << ViStatus(VI_SUCCESS) << QByteArray("VI_SUCCESS:");
        QTest::newRow("max cnt") << ViStatus(VI_SUCCESS_MAX_CNT)
                                 << QByteArray("VI_SUCCESS_MAX_CNT");
        QTest::newRow("term char")
            << ViStatus(VI_SUCCESS_TERM_CHAR) << QByteArray("VI_SUCCESS_TERM_CHAR");
        QTest::newRow("tmo") << ViStatus(VI_ERROR_TMO) << QByteArray("VI_ERROR_TMO");
        QTest::newRow("inv object")
            << ViStatus(VI_ERROR_INV_OBJECT) << QByteArray("VI_ERROR_INV_OBJECT");
        QTest::newRow("rsrc nfound")
            << ViStatus(VI_ERROR_RSRC_NFOUND) << QByteArray("VI_ERROR_RSRC_NFOUND");
        QTest::newRow("inv expr") << ViStatus(VI_ERROR_INV_EXPR) << QByteArray("VI_ERROR_INV_EXPR");
        QTest::newRow("nsup oper")
            << ViStatus(VI_ERROR_NSUP_OPER) << QByteArray("VI_ERROR_NSUP_OPER");
        QTest::newRow("nsup state")
            << ViStatus(VI_ERROR_NSUP_ATTR_STATE) << QByteArray("VI_ERROR_NSUP_ATTR_STATE");
        QTest::newRow("locked") << ViStatus(VI_ERROR_RSRC_LOCKED)
                                << QByteArray("VI_ERROR_RSRC_LOCKED");
        QTest::newRow("busy") << ViStatus(VI_ERROR_RSRC_BUSY) << QByteArray("VI_ERROR_RSRC_BUSY");
        QTest::newRow("library") << ViStatus(VI_ERROR_LIBRARY_NFOUND)
                                 << QByteArray("VI_ERROR_LIBRARY_NFOUND");
    }
    void statusDescriptions() {
        QFETCH(ViStatus, status);
        QFETCH(QByteArray, symbol);
        char desc[256];
        QCOMPARE(m_lib.viStatusDesc(m_rm, status, desc), VI_SUCCESS);
        QVERIFY(QByteArray(desc).startsWith(symbol));
        // The null handle is accepted here, unlike the bad handles in badHandles(). A program
        // whose first open failed has no session but still needs the text.
        QCOMPARE(m_lib.viStatusDesc(VI_NULL, status, desc), VI_SUCCESS);
    }
    // For a status it does not know, the call returns a warning and a text with the number as
    // eight hexadecimal digits: 0x12345 appears as 00012345.
    void unknownStatus() {
        char desc[256];
        QCOMPARE(m_lib.viStatusDesc(m_rm, 0x12345, desc), VI_WARN_UNKNOWN_STATUS);
        QVERIFY(QByteArray(desc).contains("00012345"));
    }

    // Runs 300 queries in each of two threads at the same time, each with its own session and
    // instrument. A reply that went to the wrong session or was mixed up would differ from the
    // expected text.
    void twoThreadsTwoSessions() {
        ViSession a = open(kDmm), b = open(kScope);
        // The threads only count; the result is compared in the main thread after both have ended.
        std::atomic<int> failures{0};
        auto run = [&](ViSession vi, QByteArray expected) {
            for (int i = 0; i < 300; ++i) {
                ViUInt32 got = 0;
                char buf[128];
                // The conditions are tried in order, so a read is made only after its write
                // succeeded, and the reply is compared only after a successful read. Any failure
                // counts once for the round.
                if (m_lib.viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, nullptr) !=
                        VI_SUCCESS ||
                    m_lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got) !=
                        VI_SUCCESS ||
                    QByteArray(buf, int(got)) != expected)
                    ++failures;
            }
        };
        std::thread t1(run, a, QByteArray("Ostvale Instruments,DM-3065,OV000123,1.02\n"));
        std::thread t2(run, b, QByteArray("Ostvale Instruments,OS-1104,OV004711,2.10\n"));
        t1.join();
        t2.join();
        QCOMPARE(failures.load(), 0);
        m_lib.viClose(a);
        m_lib.viClose(b);
    }

    void simDefinitionsReload() {
        // A broken file: the resource manager still opens, with no sim
        // instruments (the machine's serial ports may still be listed).
        QFile broken(m_dir.filePath("broken.yaml"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The list is opened and not closed, so the file is no valid YAML at all, unlike the files
        // in definitionLimits(), which can be parsed but ask for too much.
        broken.write("devices: [unclosed\n");
        broken.close();
        reloadRm(broken.fileName().toUtf8());
        ViFindList list = VI_NULL;
        char desc[256];
        // The expression leaves out serial resources, so real ports of the machine cannot disturb
        // the result.
        QCOMPARE(m_lib.viFindRsrc(m_rm, "(GPIB|USB|TCPIP)?*", &list, nullptr, desc),
                 VI_ERROR_RSRC_NFOUND);
        // Two files side by side.
        reloadRm(kInstruments + ":" + PARLANTO_SOURCE_DIR "/visa/examples/demo.yaml");
        ViUInt32 count = 0;
        // Address 22 is looked up for the second file and address 12 for the first. Finding both
        // shows that the second file adds to the first and does not replace it.
        QCOMPARE(m_lib.viFindRsrc(m_rm, "GPIB0::22::INSTR", &list, &count, desc), VI_SUCCESS);
        m_lib.viClose(list);
        QCOMPARE(m_lib.viFindRsrc(m_rm, "GPIB0::12::INSTR", &list, &count, desc), VI_SUCCESS);
        m_lib.viClose(list);
        reloadRm(kInstruments);
    }
};

// Supplies a main function with a core application and no user interface, so the tests run without
// a display.
QTEST_GUILESS_MAIN(TestVisaRuntime)
#include "tst_visa_runtime.moc"
