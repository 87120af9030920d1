// The setup-file format: the exact written bytes, the tolerant reading of
// hand-edited files with its stop-at-first-failure status, bad input of every
// kind, and the atomic replacement of a file on disk.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <functional>
#include <random>

#include "FileSizeLimit.h"
#include "RecordingUiServices.h"
#include "SetupFile.h"

using namespace parlanto;

// Must stand at global scope and before the first addColumn or QFETCH of this type, because QTest
// carries column values as QVariant.
Q_DECLARE_METATYPE(parlanto::ConnectionSettings)

namespace {

// Every entry gets its own CR LF, the last one too, so an empty entry turns into a blank line and
// an empty list into empty text.
QByteArray crlfLines(const QList<QByteArray> &lines) {
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + "\r\n";
    return text;
}

// Text that does not fit is cut. strncpy writes no terminator once the text fills its limit, so
// the last byte of each array has to be zero from SessionState's own initialisation.
SessionState instrument(const char *pattern, const char *resource, uint16_t type) {
    SessionState s;
    std::strncpy(s.pattern, pattern, sizeof s.pattern - 1);
    std::strncpy(s.resource, resource, sizeof s.resource - 1);
    s.type = type;
    return s;
}

// Everything but autoquery stays at its default. The "usb" row compares this with kUsbLines, so a
// changed default in ConnectionSettings makes that row fail.
ConnectionSettings usbExample() {
    ConnectionSettings s;
    s.autoquery = 1;
    return s;
}

ConnectionSettings gpibExample() {
    ConnectionSettings s;
    s.tmo_value = 5000;
    s.gtl_on_disconnect = 1;
    return s;
}

// termchar_en, xon_char, xoff_char and gtl_on_disconnect stay at their defaults, which
// kSerialLines must show as True, 17, 19 and False.
ConnectionSettings serialExample() {
    ConnectionSettings s;
    s.tmo_value = 3000;
    s.io_prot = 4;
    s.termchar = 13;
    s.send_end_en = 0;
    s.suppress_end_en = 0;
    s.autoquery = 1;
    s.baud = 115200;
    s.data_bits = 7;
    s.parity = 2;
    s.stop_bits = 20;
    s.flow_cntrl = 2;
    s.end_in = 2;
    s.end_out = 2;
    // The file shows this byte as a signed number, so 0xFF appears in kSerialLines as
    // "replace_char = -1".
    s.replace_char = 0xFF;
    s.dtr_state = 1;
    return s;
}

// writtenForm_data changes copies of this list by index (1 to 3, 6, 14 and 15), so a line added or
// moved here shifts those edits. The closing empty entry is the blank line that ends the last
// section.
const QList<QByteArray> kUsbLines = {
    "[Instrument Attributes]",
    "pattern = \"USB?*INSTR\"",
    "resource = \"USB0::0x1234::0x5678::M00123456::INSTR\"",
    "type = 7",
    "",
    "[Generic Connection Attributes]",
    "tmo_value = 2000",
    "io_prot = 1",
    "termchar = 10",
    "termchar_en = True",
    "send_end_en = True",
    "suppress_end_en = True",
    "",
    "[User Interface Attributes]",
    "autoquery = True",
    "gtl_on_disconnect = False",
    "",
    "[ASRL Interface Attributes]",
    "baud = 9600",
    "data_bits = 8",
    "parity = 0",
    "stop_bits = 10",
    "flow_cntrl = 0",
    "end_in = 0",
    "end_out = 0",
    "xon_char = 17",
    "xoff_char = 19",
    "replace_char = 0",
    "dtr_state = 0",
    "",
};

// serialWith finds lines here by their exact text, and settingsOnly cuts off the first five
// entries as the instrument section. Both depend on the wording and order staying as they are.
const QList<QByteArray> kSerialLines = {
    "[Instrument Attributes]",
    "pattern = \"ASRL?*INSTR\"",
    "resource = \"ASRL3::INSTR\"",
    "type = 4",
    "",
    "[Generic Connection Attributes]",
    "tmo_value = 3000",
    "io_prot = 4",
    "termchar = 13",
    "termchar_en = True",
    "send_end_en = False",
    "suppress_end_en = False",
    "",
    "[User Interface Attributes]",
    "autoquery = True",
    "gtl_on_disconnect = False",
    "",
    "[ASRL Interface Attributes]",
    "baud = 115200",
    "data_bits = 7",
    "parity = 2",
    "stop_bits = 20",
    "flow_cntrl = 2",
    "end_in = 2",
    "end_out = 2",
    "xon_char = 17",
    "xoff_char = 19",
    "replace_char = -1",
    "dtr_state = 1",
    "",
};

// The serial example with one line replaced (or dropped when `with` is null).
QByteArray serialWith(const QByteArray &line, const char *with) {
    QList<QByteArray> lines = kSerialLines;
    // The match is exact and takes the first hit.
    const qsizetype at = lines.indexOf(line);
    // A misspelt line stops the whole run; otherwise the row would test the unchanged file and
    // could pass for the wrong reason.
    if (at < 0)
        qFatal("no line %s", line.constData());
    // The replacement may hold inner "\r\n" and so stand for several lines; its last line needs
    // none, since crlfLines adds it.
    if (with)
        lines[at] = with;
    else
        lines.removeAt(at);
    return crlfLines(lines);
}

// What a read starts from, so that every assignment (and its absence) shows.
ConnectionSettings before() {
    ConnectionSettings s;
    // Set to 1 because the serial example has 0: a reader that leaves an absent gtl_on_disconnect
    // alone, instead of turning it off, is then noticed.
    s.gtl_on_disconnect = 1;
    return s;
}

// Holds copies of what a read left behind, whether it succeeded or not, so that a test can also
// check the fields set before a failure.
struct ReadResult {
    int status = 0;
    QByteArray pattern;
    QByteArray resource;
    int type = 0;
    ConnectionSettings settings;
};

// The outputs start as "before", "before" and 99, so a test can tell an item that was not assigned
// from one that was read. With instrumentItems false the three instrument pointers keep their
// defaults and the read is asked for the settings alone.
ReadResult readText(const QByteArray &text, bool instrumentItems = true) {
    ReadResult r;
    SessionState s = instrument("before", "before", 99);
    r.settings = before();
    SetupOutputs out;
    // SetupOutputs holds bare pointers, so r and s must outlive the read.
    out.settings = &r.settings;
    if (instrumentItems) {
        out.pattern = s.pattern;
        out.resource = s.resource;
        out.type = &s.type;
    }
    // The length is passed explicitly so that zero bytes inside the text reach the parser instead
    // of ending it.
    r.status = read_setup_text(std::string_view(text.constData(), size_t(text.size())), out);
    // Copies up to the terminator, so the result stays valid after the local SessionState is gone.
    r.pattern = s.pattern;
    r.resource = s.resource;
    r.type = s.type;
    return r;
}

// Works on a copy, so one base such as serialExample's result can serve many rows without one row
// affecting another.
ConnectionSettings changed(ConnectionSettings s,
                           const std::function<void(ConnectionSettings &)> &f) {
    f(s);
    return s;
}

// Hidden entries are included so that a leftover temporary file with a leading dot is seen, and
// sorting by name gives the lists a fixed order. A link whose target does not exist is not listed
// without QDir::System, so tests look at such links through QFileInfo.
QStringList entriesOf(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

// A file that cannot be opened gives a marker text rather than empty bytes, so it cannot pass for
// an empty file.
QByteArray contentsOf(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// Truncates an existing file and writes in place, so the file keeps its mode. A short write counts
// as failure.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Root passes every permission check; for the length of a test this thread
// gives up the capabilities that allow it, so read-only folders and files
// hold as they do for a user.
class WithoutOverridingPermissions {
public:
    // A failed capget or capset leaves m_active false and the capabilities as they were; the
    // caller has to ask active() before relying on the reduced state.
    WithoutOverridingPermissions() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        // Zero means the calling thread; other threads keep their capabilities.
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        // Version 3 of the interface passes 64 capability bits as two 32-bit halves, hence the
        // array of two.
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_saved, sizeof reduced);
        // The three capabilities are bits 1, 2 and 3, so the first half holds them all and the
        // mask clears 0xE. The permitted set is left alone, because the destructor can raise the
        // effective bits again only while they are still permitted.
        reduced[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        m_active = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    // Restores the saved sets just when the constructor changed them; after a failed capget
    // m_saved holds nothing but zeros.
    ~WithoutOverridingPermissions() {
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }
    bool active() const { return m_active; }

private:
    // Kept as a member because the destructor needs the same version and thread for its capset
    // call.
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

using test::FileSizeLimit;

}  // namespace

// QTest runs the private slots in the order declared. A slot named X_data runs before X and fills
// the table, and X then runs once per row.
class TestSetupFile : public QObject {
    Q_OBJECT

private slots:
    void writtenForm_data();
    void writtenForm();
    void longTexts_data();
    void longTexts();
    void valuesRoundTrip();
    void handEdited_data();
    void handEdited();
    void settingsOnly();
    void noCrashOnAnyBytes();
    void fileOutcomes_data();
    void fileOutcomes();
    void sizeLimit();
    void replacesFile();
    void writeRefused_data();
    void writeRefused();
    void danglingLinkWrittenThrough_data();
    void danglingLinkWrittenThrough();
    void writeOnFullDisk();
};

void TestSetupFile::writtenForm_data() {
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<int>("type");
    QTest::addColumn<ConnectionSettings>("settings");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("usb") << QByteArray("USB?*INSTR")
                         << QByteArray("USB0::0x1234::0x5678::M00123456::INSTR") << 7
                         << usbExample() << crlfLines(kUsbLines);
    // The indexes are positions in kUsbLines: 1 to 3 are pattern, resource and type, 6 is
    // tmo_value, and 14 and 15 are the two user interface items. The values must agree with
    // gpibExample.
    QList<QByteArray> gpib = kUsbLines;
    gpib[1] = "pattern = \"GPIB?*INSTR\"";
    gpib[2] = "resource = \"GPIB0::5::INSTR\"";
    gpib[3] = "type = 1";
    gpib[6] = "tmo_value = 5000";
    gpib[14] = "autoquery = False";
    gpib[15] = "gtl_on_disconnect = True";
    QTest::newRow("gpib") << QByteArray("GPIB?*INSTR") << QByteArray("GPIB0::5::INSTR") << 1
                          << gpibExample() << crlfLines(gpib);
    QTest::newRow("serial") << QByteArray("ASRL?*INSTR") << QByteArray("ASRL3::INSTR") << 4
                            << serialExample() << crlfLines(kSerialLines);
    // LAN instruments: the same four sections, type 6.
    QList<QByteArray> socket = kUsbLines;
    socket[1] = "pattern = \"TCPIP?*SOCKET\"";
    socket[2] = "resource = \"TCPIP0::192.0.2.7::5025::SOCKET\"";
    socket[3] = "type = 6";
    QTest::newRow("LAN socket") << QByteArray("TCPIP?*SOCKET")
                                << QByteArray("TCPIP0::192.0.2.7::5025::SOCKET") << 6
                                << usbExample() << crlfLines(socket);
    // Starts from the GPIB lines, not the USB ones, because this row is written with gpibExample:
    // timeout 5000, autoquery off and gtl_on_disconnect on.
    QList<QByteArray> hislip = gpib;
    hislip[1] = "pattern = \"TCPIP?*\"";
    // Brackets, a percent sign, colons and a comma stand unescaped inside the quotes.
    hislip[2] = "resource = \"TCPIP0::[fe80::1%eth0]::hislip0,4881::INSTR\"";
    hislip[3] = "type = 6";
    QTest::newRow("LAN HiSLIP") << QByteArray("TCPIP?*")
                                << QByteArray("TCPIP0::[fe80::1%eth0]::hislip0,4881::INSTR") << 6
                                << gpibExample() << crlfLines(hislip);
}

void TestSetupFile::writtenForm() {
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, resource);
    QFETCH(int, type);
    QFETCH(ConnectionSettings, settings);
    QFETCH(QByteArray, expected);

    const SessionState state = instrument(pattern, resource, uint16_t(type));
    QTemporaryDir dir;
    const QString path = dir.filePath("example.cfg");
    QCOMPARE(write_setup_file(path.toStdString(), state, settings), 0);
    // The comparison is byte for byte, so order, spacing, line ends and the closing blank line are
    // all part of the format.
    QCOMPARE(contentsOf(path), expected);
    // A temporary file left behind by the write would show up here as a second entry.
    QCOMPARE(entriesOf(dir.path()), QStringList{"example.cfg"});

    // And it reads back as it was written.
    const ReadResult back = readText(expected);
    QCOMPARE(back.status, 0);
    QCOMPARE(back.pattern, pattern);
    QCOMPARE(back.resource, resource);
    QCOMPARE(back.type, type);
    QCOMPARE(back.settings, settings);
}

// A text of n characters needs n / 80 lines, rounded up: 100 gives 2, 81 gives 2, 255 gives 4
// (three of 80 and one of 15) and 511 gives 7 (six of 80 and one of 31). A text that fits one line
// keeps the plain item name without a "Line" number.
void TestSetupFile::longTexts_data() {
    QTest::addColumn<int>("patternLength");
    QTest::addColumn<int>("resourceLength");
    QTest::addColumn<QList<QByteArray>>("itemNames");

    QTest::newRow("resource of 100: two lines")
        << 5 << 100 << QList<QByteArray>{"pattern", "resource Line0001", "resource Line0002"};
    QTest::newRow("exactly 80: one line") << 80 << 80 << QList<QByteArray>{"pattern", "resource"};
    QTest::newRow("81: the last line takes one")
        << 81 << 3 << QList<QByteArray>{"pattern Line0001", "pattern Line0002", "resource"};
    QTest::newRow("longest pattern and resource")
        << 511 << 255
        << QList<QByteArray>{"pattern Line0001",  "pattern Line0002",  "pattern Line0003",
                             "pattern Line0004",  "pattern Line0005",  "pattern Line0006",
                             "pattern Line0007",  "resource Line0001", "resource Line0002",
                             "resource Line0003", "resource Line0004"};
}

void TestSetupFile::longTexts() {
    QFETCH(int, patternLength);
    QFETCH(int, resourceLength);
    QFETCH(QList<QByteArray>, itemNames);

    QByteArray pattern, resource;
    // Letters for the pattern and digits for the resource make text under the wrong name visible.
    // As 80 is 3 * 26 + 2, successive pattern pieces start with a, c, e and so on, so pieces in
    // the wrong order show as well.
    for (int i = 0; i < patternLength; ++i)
        pattern += char('a' + i % 26);
    for (int i = 0; i < resourceLength; ++i)
        resource += char('0' + i % 10);
    const QByteArray text =
        QByteArray::fromStdString(format_setup_text(instrument(pattern, resource, 4), {}));

    // The instrument section's item lines, in order; each text piece is quoted
    // and at most 80 long, the last one taking the rest.
    const QList<QByteArray> lines = text.split('\n');
    QList<QByteArray> names;
    QByteArray joinedPattern, joinedResource;
    // Skips the section header. Splitting at LF leaves the CR on each line, to be chopped below.
    for (const QByteArray &raw : lines.mid(1)) {
        const QByteArray line = raw.chopped(1);  // the CR
        // The blank line ends the instrument section. Stopping here also keeps the loop from the
        // empty piece after the final LF, which has no CR to chop.
        if (line.isEmpty())
            break;
        // The first " = " separates name and value, and adding 3 steps over it.
        const qsizetype eq = line.indexOf(" = ");
        const QByteArray name = line.left(eq);
        const QByteArray value = line.mid(eq + 3);
        // The type is a bare number without quotes and is never split, so the checks below do not
        // apply to it.
        if (name == "type")
            continue;
        names << name;
        QVERIFY(value.startsWith('"') && value.endsWith('"'));
        // The limit of 80 counts the text without its two quotes.
        QVERIFY(value.size() - 2 <= 80);
        (name.startsWith("pattern") ? joinedPattern : joinedResource) += value.mid(1).chopped(1);
    }
    QCOMPARE(names, itemNames);
    QCOMPARE(joinedPattern, pattern);
    QCOMPARE(joinedResource, resource);
    // Pins the exact cut for one row: 80 characters on the first line and the other 20 on the
    // second, with nothing added at the joint.
    if (resourceLength == 100) {
        QVERIFY(text.contains("resource Line0001 = \"" + resource.left(80) + "\"\r\n"));
        QVERIFY(text.contains("resource Line0002 = \"" + resource.mid(80) + "\"\r\n"));
    }

    // The reader must join the numbered pieces again into the same text.
    const ReadResult back = readText(text);
    QCOMPARE(back.status, 0);
    QCOMPARE(back.pattern, pattern);
    QCOMPARE(back.resource, resource);
}

void TestSetupFile::valuesRoundTrip() {
    // The widest values of each field, through text and back.
    ConnectionSettings s;
    s.tmo_value = 4294967295u;
    // The lowest signed 16-bit value; with tmo_value at the top of the unsigned 32-bit range, it
    // shows that each field keeps its own width and sign.
    s.io_prot = -32768;
    // termchar is written as an unsigned byte, so 0xFF becomes 255, while the same byte in
    // replace_char becomes -1.
    s.termchar = 0xFF;
    s.termchar_en = 0;
    s.baud = 0;
    s.data_bits = 65535;
    // Written as a signed byte: 0x80 is 128 - 256 = -128, whereas 0x7F in xoff_char is still 127.
    s.xon_char = 0x80;
    s.xoff_char = 0x7F;
    s.replace_char = 0xFF;
    s.dtr_state = 32767;
    // Characters outside ASCII and quotes are kept as bytes.
    const SessionState state = instrument("\xB5*\"x\"", "ASRL/dev/ttyS\xE9::INSTR", 65535);

    const QByteArray text = QByteArray::fromStdString(format_setup_text(state, s));
    // The line ends on both sides tie each search to a whole line, so extra digits or a longer
    // item name would not match.
    QVERIFY(text.contains("\r\ntmo_value = 4294967295\r\n"));
    QVERIFY(text.contains("\r\nio_prot = -32768\r\n"));
    QVERIFY(text.contains("\r\ntermchar = 255\r\n"));
    QVERIFY(text.contains("\r\nxon_char = -128\r\n"));
    QVERIFY(text.contains("\r\nxoff_char = 127\r\n"));
    QVERIFY(text.contains("\r\nreplace_char = -1\r\n"));
    // Inner quotes are not escaped, so the line ends in two quotes. The reader has to strip just
    // the outer pair to get the pattern back.
    QVERIFY(text.contains("\r\npattern = \"\xB5*\"x\"\"\r\n"));

    const ReadResult back = readText(text);
    QCOMPARE(back.status, 0);
    QCOMPARE(back.settings, s);
    QCOMPARE(back.pattern, QByteArray(state.pattern));
    QCOMPARE(back.resource, QByteArray(state.resource));
    QCOMPARE(back.type, 65535);
}

void TestSetupFile::handEdited_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<int>("type");
    QTest::addColumn<ConnectionSettings>("settings");

    const QByteArray file = crlfLines(kSerialLines);
    const ConnectionSettings all = serialExample();
    const QByteArray pattern = "ASRL?*INSTR";
    const QByteArray resource = "ASRL3::INSTR";
    // Adds a row that must succeed with the serial example's pattern, resource and type; just the
    // text and the expected settings vary.
    auto ok = [&](const char *name, const QByteArray &text, const ConnectionSettings &s) {
        QTest::newRow(name) << text << 0 << pattern << resource << 4 << s;
    };
    auto tmo = [&](uint32_t v) { return changed(all, [v](auto &s) { s.tmo_value = v; }); };

    ok("as written", file, all);
    ok("capitals, no spaces", serialWith("tmo_value = 3000", "TMO_VALUE=5000"), tmo(5000));
    ok("extra spaces", serialWith("tmo_value = 3000", " \t tmo_value   =   5000  \t"), tmo(5000));
    ok("plus sign and leading zeros", serialWith("tmo_value = 3000", "tmo_value = +0005000"),
       tmo(5000));
    ok("number in quotes", serialWith("tmo_value = 3000", "tmo_value = \" 5000 \""), tmo(5000));
    ok("largest unsigned", serialWith("tmo_value = 3000", "tmo_value = 4294967295"),
       tmo(4294967295u));
    // 266 is 256 + 10, so the low byte is 10.
    ok("266 keeps its low 8 bits", serialWith("termchar = 13", "termchar = 266"),
       changed(all, [](auto &s) { s.termchar = 10; }));
    ok("signed byte from 255", serialWith("xon_char = 17", "xon_char = 255"),
       changed(all, [](auto &s) { s.xon_char = 0xFF; }));
    ok("no range check", serialWith("parity = 2", "parity = 9"),
       changed(all, [](auto &s) { s.parity = 9; }));
    // The number is read as signed 32 bits, of which this is the lowest value, 0x80000000. Its low
    // 16 bits are all zero, so io_prot becomes 0.
    ok("signed low 16 bits", serialWith("io_prot = 4", "io_prot = -2147483648"),
       changed(all, [](auto &s) { s.io_prot = 0; }));
    ok("booleans in any case", serialWith("termchar_en = True", "termchar_en = fALSE"),
       changed(all, [](auto &s) { s.termchar_en = 0; }));
    // This item is optional: the read starts with 1, succeeds without the item and must leave 0,
    // which is the value in the serial example.
    ok("gtl_on_disconnect absent is off", serialWith("gtl_on_disconnect = False", nullptr), all);
    // Differs from termchar_en, where a 1 in place of True or False stops the read as invalid.
    ok("gtl_on_disconnect not a boolean is off",
       serialWith("gtl_on_disconnect = False", "gtl_on_disconnect = 1"), all);
    ok("gtl_on_disconnect on", serialWith("gtl_on_disconnect = False", "gtl_on_disconnect = TRUE"),
       changed(all, [](auto &s) { s.gtl_on_disconnect = 1; }));
    // The lines go in just before the [Generic header. A semicolon marks a comment even after
    // leading spaces.
    ok("comments", QByteArray(file).replace("[Generic", "; tmo_value = 1\r\n  ;x\r\n[Generic"),
       all);
    ok("LF only", QByteArray(file).replace("\r\n", "\n"), all);
    ok("CR only", QByteArray(file).replace("\r\n", "\r"), all);
    ok("LF CR", QByteArray(file).replace("\r\n", "\n\r"), all);
    // The length is given because a plain "\0" literal would make an empty byte array, and the
    // lines would then run together.
    ok("zero bytes", QByteArray(file).replace("\r\n", QByteArray("\0", 1)), all);
    // The first occurrence wins, so the timeout stays 3000.
    ok("second occurrence ignored",
       serialWith("tmo_value = 3000", "tmo_value = 3000\r\ntmo_value = 7000"), all);
    ok("item before the first header ignored", "tmo_value = 7000\r\n" + file, all);
    ok("names of another case and spacing",
       serialWith("[Generic Connection Attributes]", "  [ generic CONNECTION attributes ]  "), all);
    // The lines sit in the middle of the generic section: a name alone, a value without a name, a
    // name without a value, an empty header and an unclosed one. Had either header opened a
    // section, termchar and the items after it would be missing and the read would fail.
    ok("lines that count for nothing",
       serialWith("io_prot = 4", "io_prot = 4\r\nbaud\r\n = 5\r\nbaud = \r\n[]\r\n[ASRL"), all);
    ok("a second section of the same name is ignored",
       file + "[Generic Connection Attributes]\r\ntmo_value = 9\r\n", all);
    {
        // Only the first 255 bytes of a line count: the value loses its last digit.
        const QByteArray padded = "tmo_value =" + QByteArray(241, ' ') + "5000";
        QCOMPARE(padded.size(), 255 + 1);
        ok("long line cut at 255 bytes", serialWith("tmo_value = 3000", padded), tmo(500));
    }
    {
        // An empty or absent pattern is no error: the read goes on with "?*".
        QTest::newRow("empty quoted pattern")
            << serialWith("pattern = \"ASRL?*INSTR\"", "pattern = \"\"") << 0 << QByteArray("?*")
            << resource << 4 << all;
        QTest::newRow("no pattern") << serialWith("pattern = \"ASRL?*INSTR\"", nullptr) << 0
                                    << QByteArray("?*") << resource << 4 << all;
        // One quote is no pair, so nothing is stripped and the quote itself is the value.
        QTest::newRow("quote kept when alone")
            << serialWith("pattern = \"ASRL?*INSTR\"", "pattern = \"") << 0 << QByteArray("\"")
            << resource << 4 << all;
    }

    // A run of "Line" items is one value; it must start at 1.
    auto run = [&](const char *lines) { return serialWith("resource = \"ASRL3::INSTR\"", lines); };
    // After the piece numbered 1, neither the number nor the name before "Line" has to match: 1, 2
    // and 7 join to ABCDEF, though the third piece is named "x".
    QTest::newRow("line run") << run("resource Line0001 = \"AB\"\r\nResource line2 = \"CD\"\r\n"
                                     "x Line0007 = \"EF\"")
                              << 0 << pattern << QByteArray("ABCDEF") << 4 << all;
    // A second piece numbered 1 starts a new run, so EF is not added.
    QTest::newRow("line run that repeats 1")
        << run("resource Line0001 = \"AB\"\r\nresource Line0002 = \"CD\"\r\n"
               "resource Line0001 = \"EF\"")
        << 0 << pattern << QByteArray("ABCD") << 4 << all;
    // The item in between ends the run, so the piece numbered 2 after it is not joined.
    QTest::newRow("line run ended by another item")
        << run("resource Line0001 = \"AB\"\r\nother = 1\r\nresource Line0002 = \"CD\"") << 0
        << pattern << QByteArray("AB") << 4 << all;
    // 200 a's and 200 b's make 400 characters, of which the first 255 stay: all the a's and 55
    // b's.
    QTest::newRow("resource longer than 255 is cut")
        << run(QByteArray("resource Line1 = \"" + QByteArray(200, 'a') +
                          "\"\r\nresource Line2 = \"" + QByteArray(200, 'b') + "\"")
                   .constData())
        << 0 << pattern << QByteArray(200, 'a') + QByteArray(55, 'b') << 4 << all;

    // Absent items: "corrupted", fields before them hold the file's values.
    const ConnectionSettings start = before();
    // A type of 99 or a resource of "before" in a row means that the read stopped before assigning
    // it.
    auto corrupted = [&](const char *name, const QByteArray &text, const QByteArray &res, int type,
                         const ConnectionSettings &s, const QByteArray &pat = "ASRL?*INSTR") {
        QTest::newRow(name) << text << int(kSetupCorrupted) << pat << res << type << s;
    };
    // The pattern has been read by then, while resource and type keep their starting values.
    corrupted("line run that starts at 2",
              run("resource Line0002 = \"AB\"\r\nresource Line0003 = \"CD\""), "before", 99, start);
    corrupted("no type", serialWith("type = 4", nullptr), resource, 99, start);
    // dtr_state is the last item read, so every other field already holds the file's value.
    corrupted("dtr_state absent", serialWith("dtr_state = 1", nullptr), resource, 4,
              changed(all, [](auto &s) { s.dtr_state = 0; }));
    // The file's values up to the serial section, whose fields keep theirs.
    const ConnectionSettings upToSerial = changed(all, [&](auto &s) {
        s.baud = start.baud;
        s.data_bits = start.data_bits;
        s.parity = start.parity;
        s.stop_bits = start.stop_bits;
        s.flow_cntrl = start.flow_cntrl;
        s.end_in = start.end_in;
        s.end_out = start.end_out;
        s.replace_char = start.replace_char;
        s.dtr_state = start.dtr_state;
    });
    // Quotes around blanks count as an absent item and not as a bad number, so the status is
    // "corrupted" rather than "invalid value".
    corrupted("number of white space only", serialWith("baud = 115200", "baud = \"  \""), resource,
              4, upToSerial);
    // That header counts for nothing: its items fall into the section before.
    corrupted("header with text after it",
              serialWith("[ASRL Interface Attributes]", "[ASRL Interface Attributes] x"), resource,
              4, upToSerial);
    corrupted(
        "item only in a second section of that name",
        serialWith("dtr_state = 1", nullptr) + "[asrl interface attributes]\r\ndtr_state = 1\r\n",
        resource, 4, changed(all, [](auto &s) { s.dtr_state = 0; }));
    // The pattern falls back to "?*" before the missing resource stops the read, which is why it
    // differs from the other two instrument fields.
    corrupted("empty", "", "before", 99, start, "?*");
    corrupted("only comments", ";[Instrument Attributes]\n;resource = \"x\"\n", "before", 99, start,
              "?*");
    {
        // Here 11 + 250 = 261 bytes come before the first digit. The cut at 255 leaves blanks
        // alone, so the item counts as absent; compare the row above where one digit is lost.
        const QByteArray cut = "tmo_value =" + QByteArray(250, ' ') + "5000";
        corrupted("value beyond 255 bytes", serialWith("tmo_value = 3000", cut.constData()),
                  resource, 4, start);
    }

    // Invalid values: a silent failure, fields before them hold the file's values.
    auto invalid = [&](const char *name, const char *line, const char *with,
                       const ConnectionSettings &s) {
        QTest::newRow(name) << serialWith(line, with) << int(kSetupInvalidValue) << pattern
                            << resource << 4 << s;
    };
    // 0xBB8 would be 3000, the very value it replaces, but numbers are read as decimal digits
    // alone.
    invalid("hexadecimal", "tmo_value = 3000", "tmo_value = 0xBB8", start);
    invalid("fraction", "tmo_value = 3000", "tmo_value = 3000.5", start);
    invalid("trailing letters", "tmo_value = 3000", "tmo_value = 3000ms", start);
    invalid("two signs", "tmo_value = 3000", "tmo_value = +-3", start);
    invalid("sign alone", "tmo_value = 3000", "tmo_value = +", start);
    // A minus sign is refused for an unsigned item even when the value is zero.
    invalid("minus on unsigned", "tmo_value = 3000", "tmo_value = -0", start);
    // One more than the largest unsigned 32-bit value. The row below it also exceeds 64 bits, so a
    // sum that wraps around while digits are added would be noticed.
    invalid("above 32 bits", "tmo_value = 3000", "tmo_value = 4294967296", start);
    invalid("far above 32 bits", "tmo_value = 3000", "tmo_value = 99999999999999999999999", start);
    // This is 2 to the power 31, one above the signed 32-bit range. tmo_value is read before
    // io_prot and therefore already holds the file's 3000.
    invalid("signed above range", "io_prot = 4", "io_prot = 2147483648",
            changed(start, [&](auto &s) { s.tmo_value = all.tmo_value; }));
    invalid("space inside the number", "tmo_value = 3000", "tmo_value = 30 00", start);
    // termchar_en is the fourth generic item, so the three before it are assigned and the rest
    // keep their starting values.
    invalid("boolean as digit", "termchar_en = True", "termchar_en = 1",
            changed(start, [&](auto &s) {
                s.tmo_value = all.tmo_value;
                s.io_prot = all.io_prot;
                s.termchar = all.termchar;
            }));
    QTest::newRow("invalid type") << serialWith("type = 4", "type = seven")
                                  << int(kSetupInvalidValue) << pattern << resource << 99 << start;
}

void TestSetupFile::handEdited() {
    QFETCH(QByteArray, text);
    QFETCH(int, status);
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, resource);
    QFETCH(int, type);
    QFETCH(ConnectionSettings, settings);

    // The outputs are compared for failing rows too, since how far a read got is part of what is
    // being tested.
    const ReadResult r = readText(text);
    QCOMPARE(r.status, status);
    QCOMPARE(r.pattern, pattern);
    QCOMPARE(r.resource, resource);
    QCOMPARE(r.type, type);
    QCOMPARE(r.settings, settings);
}

void TestSetupFile::settingsOnly() {
    // The three settings sections alone: enough for the settings, "corrupted"
    // once the instrument is asked for.
    QList<QByteArray> lines = kSerialLines.mid(5);
    const QByteArray text = crlfLines(lines);
    const ReadResult settings = readText(text, false);
    QCOMPARE(settings.status, 0);
    QCOMPARE(settings.settings, serialExample());

    // With the instrument asked for, the absent pattern becomes "?*" and the absent resource then
    // stops the read, before any setting is assigned.
    const ReadResult all = readText(text, true);
    QCOMPARE(all.status, int(kSetupCorrupted));
    QCOMPARE(all.pattern, QByteArray("?*"));
    QCOMPARE(all.settings, before());
}

void TestSetupFile::noCrashOnAnyBytes() {
    // Random bytes and random damage to a good file: always one of the outcomes.
    std::mt19937 random(20261216);
    const QByteArray good = crlfLines(kSerialLines);
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes;
        // Even rounds read 0 to 1999 random bytes. Odd rounds overwrite 1 to 8 bytes of a good
        // file, since n counts down from 0..7 to 0 inclusive; such text gets much further into the
        // parser than pure noise.
        if (round % 2 == 0) {
            bytes.resize(qsizetype(random() % 2000));
            for (char &c : bytes)
                c = char(random());
        } else {
            bytes = good;
            for (int n = int(random() % 8); n >= 0; --n)
                bytes[qsizetype(random() % bytes.size())] = char(random());
        }
        const int status = readText(bytes).status;
        QVERIFY2(status == 0 || status == kSetupCorrupted || status == kSetupInvalidValue,
                 qPrintable(QString::number(round)));
    }
}

// In these rows a message box goes with the "corrupted" status; unreadable and too large files are
// reported by status alone.
void TestSetupFile::fileOutcomes_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("message");

    QTest::newRow("good file") << "good" << 0 << false;
    QTest::newRow("only comments") << "comments" << int(kSetupCorrupted) << true;
    QTest::newRow("empty file") << "empty" << int(kSetupCorrupted) << true;
    QTest::newRow("missing file") << "missing" << int(kSetupUnreadable) << false;
    QTest::newRow("a folder") << "folder" << int(kSetupUnreadable) << false;
    // Opening a pipe for reading normally waits for a writer, so a reader that did not guard
    // against this would hang here instead of failing.
    QTest::newRow("a named pipe nobody writes") << "fifo" << int(kSetupUnreadable) << false;
    QTest::newRow("one line of 10 MB") << "huge" << int(kSetupTooLarge) << false;
    QTest::newRow("100 MB of zeros, sparse") << "sparse" << int(kSetupTooLarge) << false;
}

void TestSetupFile::fileOutcomes() {
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(bool, message);

    QTemporaryDir dir;
    const QString path = dir.filePath("setup.cfg");
    // The kind "missing" has no branch here, so nothing is created at the path.
    if (kind == "good") {
        QVERIFY(writeFile(path, crlfLines(kSerialLines)));
    } else if (kind == "comments") {
        QVERIFY(writeFile(path, "; nothing\r\n;but notes\r\n"));
    } else if (kind == "empty") {
        QVERIFY(writeFile(path, ""));
    } else if (kind == "folder") {
        QVERIFY(QDir(dir.path()).mkdir("setup.cfg"));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "huge") {
        QVERIFY(writeFile(path, "tmo_value = " + QByteArray(10 * 1000 * 1000, '7')));
    } else if (kind == "sparse") {
        // Growing the file without writing data gives it a size of 100 MB while using next to no
        // disk space.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(100 * 1000 * 1000));
    }

    test::RecordingUiServices ui;
    SessionState state;
    ConnectionSettings settings;
    SetupOutputs out{state.pattern, state.resource, &state.type, &settings};
    // The expected box has to be announced before the read that shows it; verifyAllShown then
    // tells whether it appeared.
    if (message)
        ui.expectMessageBox("Instrument Parlanto - Error", "Setup file corrupted.");
    QCOMPARE(read_setup_file(QFile::encodeName(path).toStdString(), out, ui), status);
    QVERIFY(ui.verifyAllShown());
    if (status == 0)
        QCOMPARE(settings, serialExample());
}

void TestSetupFile::sizeLimit() {
    // A good file padded with notes up to the limit reads; one byte more does not.
    QTemporaryDir dir;
    const QString path = dir.filePath("padded.cfg");
    QByteArray text = crlfLines(kSerialLines);
    // One note is 1 + 98 + 1 = 100 bytes, so the loop stops with 0 to 99 bytes left to fill.
    const QByteArray note = ";" + QByteArray(98, '-') + "\n";
    while (text.size() + note.size() <= qsizetype(kSetupFileMaxBytes))
        text += note;
    // The rest is filled with semicolons, which form one more comment line, so the text hits the
    // limit exactly and its settings stay the same.
    text += QByteArray(qsizetype(kSetupFileMaxBytes) - text.size(), ';');
    QCOMPARE(text.size(), qsizetype(kSetupFileMaxBytes));

    test::RecordingUiServices ui;
    ConnectionSettings settings;
    SetupOutputs out;
    out.settings = &settings;
    QVERIFY(writeFile(path, text));
    QCOMPARE(read_setup_file(QFile::encodeName(path).toStdString(), out, ui), 0);
    QCOMPARE(settings, serialExample());

    // The added byte only lengthens a comment, so the size alone can be the reason for the
    // refusal.
    QVERIFY(writeFile(path, text + ";"));
    QCOMPARE(read_setup_file(QFile::encodeName(path).toStdString(), out, ui), int(kSetupTooLarge));
}

void TestSetupFile::replacesFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.cfg");
    QVERIFY(writeFile(path, "old contents"));
    // 0640 is neither 0600 nor 0644, the modes a newly made file commonly has, so a mode that was
    // not carried over shows.
    QCOMPARE(chmod(QFile::encodeName(path).constData(), 0640), 0);
    const SessionState state = instrument("GPIB?*INSTR", "GPIB0::5::INSTR", 1);
    QCOMPARE(write_setup_file(path.toStdString(), state, gpibExample()), 0);
    const QByteArray written = contentsOf(path);
    QVERIFY(written.startsWith("[Instrument Attributes]\r\n"));
    QCOMPARE(entriesOf(dir.path()), QStringList{"a.cfg"});
    // The replaced file keeps its permissions.
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    QCOMPARE(st.st_mode & 07777, mode_t(0640));

    // Through a link the file it names is replaced, and the link stays a link.
    QVERIFY(QFile::link(path, dir.filePath("link.cfg")));
    // serialExample differs from the settings written before, so the comparison below shows that
    // this second write reached the file.
    QCOMPARE(write_setup_file(dir.filePath("link.cfg").toStdString(), state, serialExample()), 0);
    QVERIFY(QFileInfo(dir.filePath("link.cfg")).isSymLink());
    QCOMPARE(contentsOf(path),
             QByteArray::fromStdString(format_setup_text(state, serialExample())));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(entriesOf(dir.path()), (QStringList{"a.cfg", "link.cfg"}));
}

void TestSetupFile::writeRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("reason");
    QTest::newRow("new file in a read-only folder") << "readonly-folder-new" << EACCES;
    QTest::newRow("old file in a read-only folder") << "readonly-folder-old" << EACCES;
    // Replacing a file by renaming needs write permission on its folder alone, so this row holds
    // the writer to the mode of the file itself.
    QTest::newRow("read-only file") << "readonly-file" << EACCES;
    QTest::newRow("a folder of that name") << "folder" << EISDIR;
    QTest::newRow("folder missing") << "missing-folder" << ENOENT;
    QTest::newRow("link into a missing folder") << "link-missing-folder" << ENOENT;
}

void TestSetupFile::writeRefused() {
    QFETCH(QString, kind);
    QFETCH(int, reason);

    QTemporaryDir dir;
    const QString folder = dir.filePath("setups");
    QVERIFY(QDir(dir.path()).mkdir("setups"));
    QString path = folder + "/instrument.cfg";
    const QByteArray old = crlfLines(kSerialLines);
    // Kinds that later point the path elsewhere still get this file, so the folder has an entry
    // that must survive the refused write.
    if (kind != "readonly-folder-new" && kind != "folder")
        QVERIFY(writeFile(path, old));
    if (kind == "folder")
        QVERIFY(QDir(folder).mkdir("instrument.cfg"));
    if (kind == "readonly-file")
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    // The files have to exist before the folder becomes read-only. The execute bit stays, since
    // without it names inside the folder could not be looked up.
    if (kind.startsWith("readonly-folder"))
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    if (kind == "missing-folder")
        path = dir.filePath("nowhere/instrument.cfg");
    if (kind == "link-missing-folder") {
        path = folder + "/link.cfg";
        // The target is relative to the link's own folder, so it names "nowhere" beside "setups",
        // which does not exist.
        QVERIFY(QFile::link("../nowhere/instrument.cfg", path));
    }
    // Taken after the setup is complete, so any difference later comes from the write.
    const QStringList entries = entriesOf(folder);

    {
        // The inner block limits the reduced capabilities to the write itself.
        WithoutOverridingPermissions asUser;
        // Root with its override still in force would be allowed to write, so the test is skipped.
        // An ordinary user needs no reduction and goes on either way.
        if (geteuid() == 0 && !asUser.active())
            QSKIP("cannot give up root's permission override");
        int error = 0;
        const int status =
            write_setup_file(path.toStdString(), instrument("GPIB?*INSTR", "GPIB0::5::INSTR", 1),
                             gpibExample(), &error);
        QCOMPARE(status, int(kSetupUnwritable));
        QCOMPARE(error, reason);
    }
    // The folder must be writable again before QTemporaryDir can remove what is in it.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(entriesOf(folder), entries);
    if (kind == "link-missing-folder")
        QVERIFY(QFileInfo(path).isSymLink());
    // Left are the kinds where the path still names the old file: the read-only file and the old
    // file in a read-only folder.
    if (kind != "readonly-folder-new" && kind != "folder" && kind != "missing-folder" &&
        kind != "link-missing-folder")
        QCOMPARE(contentsOf(path), old);
}

// "link" is where the link is made, "linkTarget" is the text it holds, and "written" is the file
// that must receive the setup, relative to the temporary folder.
void TestSetupFile::danglingLinkWrittenThrough_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("linkTarget");
    QTest::addColumn<QString>("written");
    QTest::newRow("relative") << "link.cfg"
                              << "new.cfg"
                              << "new.cfg";
    QTest::newRow("relative, from a sub folder") << "sub/link.cfg"
                                                 << "../real/new.cfg"
                                                 << "real/new.cfg";
    // The temporary folder does not exist yet when the rows are built, so the test puts its path
    // in place of "(dir)".
    QTest::newRow("absolute") << "link.cfg"
                              << "(dir)/real/new.cfg"
                              << "real/new.cfg";
    QTest::newRow("to another dangling link") << "link.cfg"
                                              << "second.cfg"
                                              << "real/new.cfg";
}

void TestSetupFile::danglingLinkWrittenThrough() {
    QFETCH(QString, link);
    QFETCH(QString, linkTarget);
    QFETCH(QString, written);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    QVERIFY(QDir(dir.path()).mkpath("real"));
    linkTarget.replace("(dir)", dir.path());
    QVERIFY(QFile::link(linkTarget, dir.filePath(link)));
    // Makes the second link of the chain, link.cfg to second.cfg to real/new.cfg, whose last
    // target does not exist yet.
    if (linkTarget == "second.cfg")
        QVERIFY(QFile::link("real/new.cfg", dir.filePath("second.cfg")));

    const SessionState state = instrument("GPIB?*INSTR", "GPIB0::5::INSTR", 1);
    int error = -1;
    QCOMPARE(write_setup_file(dir.filePath(link).toStdString(), state, gpibExample(), &error), 0);
    // The link stays a link, and the file it names holds the setup.
    QVERIFY(QFileInfo(dir.filePath(link)).isSymLink());
    // canonicalFilePath follows the whole chain of links but gives an empty text for a file that
    // does not exist, so two missing files would compare equal; the contents are therefore
    // compared as well.
    QCOMPARE(QFileInfo(dir.filePath(link)).canonicalFilePath(),
             QFileInfo(dir.filePath(written)).canonicalFilePath());
    QCOMPARE(contentsOf(dir.filePath(written)),
             QByteArray::fromStdString(format_setup_text(state, gpibExample())));
    QCOMPARE(contentsOf(dir.filePath(link)), contentsOf(dir.filePath(written)));
    // No temporary file is left anywhere.
    for (const QString &folder : {dir.path(), dir.filePath("sub"), dir.filePath("real")})
        QCOMPARE(entriesOf(folder).filter(".tmp-"), QStringList{});
}

void TestSetupFile::writeOnFullDisk() {
    QTemporaryDir dir;
    const QString path = dir.filePath("instrument.cfg");
    const QByteArray old = "[Instrument Attributes]\r\n";
    QVERIFY(writeFile(path, old));
    const SessionState state = instrument("ASRL?*INSTR", "ASRL3::INSTR", 4);
    {
        // Room for a part of the file only: the write fails midway.
        FileSizeLimit full(100);
        QCOMPARE(write_setup_file(path.toStdString(), state, serialExample()),
                 int(kSetupUnwritable));
    }
    // The old bytes are still complete, which a write straight into the file could not ensure once
    // it failed midway.
    QCOMPARE(contentsOf(path), old);
    QCOMPARE(entriesOf(dir.path()), QStringList{"instrument.cfg"});

    // With room again the same write succeeds.
    QCOMPARE(write_setup_file(path.toStdString(), state, serialExample()), 0);
    QCOMPARE(contentsOf(path), crlfLines(kSerialLines));
}

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestSetupFile)
#include "tst_setupfile.moc"
