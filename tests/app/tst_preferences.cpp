// Preferences: exact keys, value names, types and widths in the hive files,
// the read rules for missing, mistyped and oversized values, and files that
// are damaged or shared with other programs.
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <thread>

#include "Preferences.h"

using namespace parlanto;
using prefstore::Hive;

namespace {

// Ends with the blank line that separates the header from the first key. damagedHive compares
// saved files against these bytes, so it is expected output as well as input.
const QByteArray kHeader = "REGEDIT4\r\n\r\n";
// Ends in a backslash so that a key name can be appended directly. Hive text spells out the root
// name; lookups through Registry leave it out, as in "Software\\Other Maker\\Tool".
const QByteArray kUserRoot = "HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\";

// A user hive holding one key with the given value lines.
QByteArray userHive(const char *key, const QByteArray &lines) {
    // Nothing is escaped or terminated here: the caller's lines bring their own CRLF and are
    // already in file syntax. The last CRLF adds the blank line after the key.
    return kHeader + "[" + kUserRoot + key + "]\r\n" + lines + "\r\n";
}

// Goes by count(), so slots behind the end of the history stay out of the comparison. Index 0, the
// newest command, comes first.
QStringList commandEntries(const CommandHistory &h) {
    QStringList out;
    for (int i = 0; i < h.count(); ++i)
        out << h.entry(i);
    return out;
}

// Slots are plain char buffers, so they are turned into QString as Latin-1, matching the
// toLatin1() with which searchRules_data writes its patterns.
QStringList searchEntries(const SearchHistory &s) {
    QStringList out;
    for (int i = 0; i < s.count(); ++i)
        out << QString::fromLatin1(s.slot(i));
    return out;
}

}  // namespace

// Tests run load_preferences and save_preferences against real files in a temporary folder, to
// which two environment variables point. Reading tests write hive text by hand, call load() and
// compare the result. Writing tests save, look at the stored types and bytes through
// userRegistry(), then load() again to see what the next start would get. Qt Test calls init()
// before each test function and each data row, so no hive file carries over from one to the next.
class TestPreferences : public QObject {
    Q_OBJECT

    QScopedPointer<QTemporaryDir> m_dir;
    // Handed to the code under test through PARLANTO_USER_HIVE and used directly by the helpers
    // below, so both sides work on the same file.
    QString m_userHive;
    // init() does not create this file's folder. installationRecord therefore also shows that the
    // store makes a missing folder itself.
    QString m_machineHive;

    // The four targets of load_preferences in one object, so that a test can keep two results side
    // by side, as damagedHive does.
    struct Loaded {
        WindowGeometry geometry;
        CommandHistory commands;
        SearchHistory searches;
        ConnectionSettings settings;
    };

    // A failing QVERIFY records the failure but leaves just this helper, not the calling test. The
    // file is closed, and so flushed, when f goes out of scope, which has to happen before load()
    // reads it.
    void writeUserHive(const QByteArray &content) {
        QFile f(m_userHive);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    // A file that cannot be opened gives an empty array, the same as an empty file.
    QByteArray readFile(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Parses the file afresh on each call and bypasses the rules of load_preferences, so a test
    // sees the type and bytes as stored, even of values that loading would skip.
    prefstore::Registry userRegistry() {
        return prefstore::Registry::load(Hive::User, m_userHive.toStdString());
    }
    // Starts from new objects each time, so a second call shows what the file holds and nothing
    // remembered from the first.
    std::unique_ptr<Loaded> load() {
        auto l = std::make_unique<Loaded>();
        // Garbage in the targets shows that loading sets every default itself.
        l->geometry = {1, 2, 3, 4, 5};
        l->settings.tmo_value = 1;
        // With no hive present, firstStartDefaults expects no commands and the single search "?*",
        // so this text has to be cleared or overwritten by loading.
        std::strcpy(l->commands.slot(0), "old");
        std::strcpy(l->searches.slot(0), "old");
        load_preferences(l->geometry, l->commands, l->searches, l->settings);
        return l;
    }

private slots:
    void init() {
        // The new folder is created before the old one is deleted; deleting it removes the hives
        // of the previous test or row.
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_userHive = m_dir->filePath("user/user.reg");
        m_machineHive = m_dir->filePath("machine/machine.reg");
        // The environment belongs to the whole process and is not restored afterwards. Setting
        // both variables here on each run also undoes the redirect made by
        // installationRecordWithoutWriteAccess.
        qputenv("PARLANTO_USER_HIVE", m_userHive.toLocal8Bit());
        qputenv("PARLANTO_MACHINE_HIVE", m_machineHive.toLocal8Bit());
        // writeUserHive opens its file with QFile, which does not create missing folders.
        QDir().mkpath(m_dir->filePath("user"));
    }

    void firstStartDefaults() {
        const auto l = load();
        QCOMPARE(l->geometry, WindowGeometry{});
        // Spelled out because comparing with WindowGeometry{} alone would accept whatever the
        // initialisers say. 0x80000000 as a signed 32-bit number is -2147483648, the lowest value.
        QCOMPARE(l->geometry.Top, int32_t(0x80000000));
        QCOMPARE(l->geometry.Left, int32_t(0x80000000));
        QCOMPARE(l->geometry.Width, 550);
        QCOMPARE(l->geometry.Height, 350);
        QCOMPARE(l->geometry.Zoom, 0);
        QCOMPARE(l->commands.count(), 0);
        QCOMPARE(searchEntries(l->searches), QStringList{"?*"});
        // The documented first-start values, not whatever the record's initialisers say.
        const ConnectionSettings &s = l->settings;
        QCOMPARE(s.tmo_value, uint32_t(2000));
        QCOMPARE(s.io_prot, int16_t(1));
        QCOMPARE(s.termchar, uint8_t(0x0A));
        QCOMPARE(s.termchar_en, uint16_t(1));
        QCOMPARE(s.send_end_en, uint16_t(1));
        QCOMPARE(s.suppress_end_en, uint16_t(1));
        QCOMPARE(s.autoquery, uint16_t(0));
        QCOMPARE(s.gtl_on_disconnect, uint16_t(0));
        QCOMPARE(s.baud, uint32_t(9600));
        QCOMPARE(s.data_bits, uint16_t(8));
        QCOMPARE(s.parity, uint16_t(0));
        QCOMPARE(s.stop_bits, uint16_t(10));
        QCOMPARE(s.flow_cntrl, uint16_t(0));
        QCOMPARE(s.end_in, uint16_t(0));
        QCOMPARE(s.end_out, uint16_t(0));
        QCOMPARE(s.xon_char, uint8_t(0x11));
        QCOMPARE(s.xoff_char, uint8_t(0x13));
        QCOMPARE(s.replace_char, uint8_t(0x00));
        QCOMPARE(s.dtr_state, int16_t(0));
        QVERIFY(!QFile::exists(m_userHive));  // reading writes nothing
    }

    // Checks a save from two sides: first the stored types and bytes, then what loading makes of
    // them. A mistake made alike in writing and reading would pass the second check but not the
    // first.
    void roundTripKeepsValuesAndTypes() {
        // Zoom has to be 0 here: with 1 or 2 the position and size are not written, see
        // zoomAtExit. The negative Top tests the sign.
        WindowGeometry g{-20, 30, 400, 640, 0};
        // The command remembered last becomes entry 0, so "*IDN?" is expected in cmd_0 and "*RST"
        // behind it.
        CommandHistory commands;
        commands.remember_command("*RST");
        commands.remember_command("*IDN?");
        SearchHistory searches;
        std::strcpy(searches.slot(0), "GPIB?*INSTR");
        // With "?*" already in the list, loading has nothing to append and the two entries come
        // back unchanged.
        std::strcpy(searches.slot(1), "?*");
        ConnectionSettings s;
        // Four different bytes, so a wrong byte order or a lost byte shows: 0x00012345 is stored
        // as 45 23 01 00.
        s.tmo_value = 0x00012345;
        s.io_prot = 4;
        s.termchar = 0xFE;
        s.baud = 115200;
        s.stop_bits = 15;
        s.flow_cntrl = 6;
        s.xon_char = 0x91;
        s.dtr_state = -1;
        s.autoquery = 1;
        QCOMPARE(save_preferences(g, commands, searches, s), 0);

        const prefstore::Registry reg = userRegistry();
        const prefstore::Value *v = reg.find(prefkeys::kPanel, "Top");
        QVERIFY(v);
        QCOMPARE(v->type, uint32_t(prefstore::kDword));
        // -20 is 0xFFFFFFEC in two's complement, stored lowest byte first.
        QCOMPARE(v->data, (std::vector<uint8_t>{0xEC, 0xFF, 0xFF, 0xFF}));
        v = reg.find(prefkeys::kCommandLine, "cmd_0");
        QVERIFY(v);
        QCOMPARE(v->type, uint32_t(prefstore::kString));
        // The terminating NUL is part of the stored data: five characters make six bytes.
        QCOMPARE(v->data, (std::vector<uint8_t>{'*', 'I', 'D', 'N', '?', 0}));
        // Every connection field is raw bytes of its width, lowest byte first.
        const struct {
            // Comparing the vectors also compares their lengths, so each row fixes the width of
            // its field: {4, 0} is a two-byte field, {0xFE} a one-byte one. For baud, 115200 is
            // 0x0001C200 and gives 00 C2 01 00.
            const char *name;
            std::vector<uint8_t> bytes;
        } fields[] = {
            {"tmo_value", {0x45, 0x23, 0x01, 0x00}},
            {"io_prot", {4, 0}},
            {"termchar", {0xFE}},
            {"termchar_en", {1, 0}},
            {"send_end_en", {1, 0}},
            {"suppress_end_en", {1, 0}},
            {"autoquery", {1, 0}},
            {"gtl_on_disconnect", {0, 0}},
            {"baud", {0x00, 0xC2, 0x01, 0x00}},
            {"data_bits", {8, 0}},
            {"parity", {0, 0}},
            {"stop_bits", {15, 0}},
            {"flow_cntrl", {6, 0}},
            {"end_in", {0, 0}},
            {"end_out", {0, 0}},
            {"xon_char", {0x91}},
            {"xoff_char", {0x13}},
            {"replace_char", {0x00}},
            {"dtr_state", {0xFF, 0xFF}},
        };
        for (const auto &f : fields) {
            v = reg.find(prefkeys::kConnection, f.name);
            // Stops before v is dereferenced and names the field, since all rows of the loop would
            // otherwise fail with the same message.
            QVERIFY2(v, f.name);
            QCOMPARE(v->type, uint32_t(prefstore::kBinary));
            QCOMPARE(v->data, f.bytes);
        }

        const auto l = load();
        QCOMPARE(l->geometry, g);
        QCOMPARE(commandEntries(l->commands), (QStringList{"*IDN?", "*RST"}));
        QCOMPARE(searchEntries(l->searches), (QStringList{"GPIB?*INSTR", "?*"}));
        QVERIFY(l->settings == s);
    }

    // Each row: one value line in a key; what loading makes of it.
    void readRules_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("field");
        // 64 bits hold both the unsigned 32-bit settings and the negative positions without a
        // change of value.
        QTest::addColumn<qint64>("expected");

        QTest::newRow("number read")
            << QByteArray("Panel") << QByteArray("\"Height\"=dword:000001f4\r\n") << "Height"
            << qint64(500);
        // An ignored value shows as the default, so the stored number must differ from it: here
        // 500 against 350.
        QTest::newRow("number as string ignored")
            << QByteArray("Panel") << QByteArray("\"Height\"=\"500\"\r\n") << "Height"
            << qint64(350);
        // hex(5) is the registry's big-endian number type. The bytes 00,00,01,f4 would be 500 if
        // that type were accepted.
        QTest::newRow("big-endian number ignored")
            << QByteArray("Panel") << QByteArray("\"Height\"=hex(5):00,00,01,f4\r\n") << "Height"
            << qint64(350);
        // These are the bytes of a little-endian 500. The type decides, not the content, so Width
        // stays 550.
        QTest::newRow("number as raw bytes ignored")
            << QByteArray("Panel") << QByteArray("\"Width\"=hex:f4,01,00,00\r\n") << "Width"
            << qint64(550);
        // 0xfffffff6 is read as signed: -10.
        QTest::newRow("negative position")
            << QByteArray("Panel") << QByteArray("\"Left\"=dword:fffffff6\r\n") << "Left"
            << qint64(-10);
        // Both the key and the value name are spelled differently from what saving writes.
        QTest::newRow("names ignore letter case")
            << QByteArray("panel") << QByteArray("\"ZOOM\"=dword:00000002\r\n") << "Zoom"
            << qint64(2);
        // Lowest byte first: 10,27,00,00 is 0x2710, which is 10000.
        QTest::newRow("raw bytes of full width")
            << QByteArray("Connection") << QByteArray("\"tmo_value\"=hex:10,27,00,00\r\n")
            << "tmo_value" << qint64(10000);
        // Stored bytes are laid over the default, not over zero: 9600 is 0x2580, and replacing its
        // lowest byte with 00 leaves 0x2500, which is 9472.
        QTest::newRow("shorter raw bytes replace the low bytes")
            << QByteArray("Connection") << QByteArray("\"baud\"=hex:00\r\n") << "baud"
            << qint64(0x2500);
        QTest::newRow("empty raw bytes change nothing")
            << QByteArray("Connection") << QByteArray("\"baud\"=hex:\r\n") << "baud"
            << qint64(9600);
        // Data wider than the field is dropped as a whole, not cut to fit; cutting it would give
        // 7.
        QTest::newRow("longer raw bytes ignored")
            << QByteArray("Connection") << QByteArray("\"data_bits\"=hex:07,00,00\r\n")
            << "data_bits" << qint64(8);
        // The reverse of the Panel rows: connection fields take raw bytes, so a number of 13
        // leaves the default 10.
        QTest::newRow("raw bytes as number ignored")
            << QByteArray("Connection") << QByteArray("\"termchar\"=dword:0000000d\r\n")
            << "termchar" << qint64(0x0A);
        QTest::newRow("one-byte field")
            << QByteArray("Connection") << QByteArray("\"termchar\"=hex:0d\r\n") << "termchar"
            << qint64(0x0D);
        // One odd digit makes the whole value unusable. Taken as 80,02 it would set the two low
        // bytes and give 0x0280, which is 640.
        QTest::newRow("cut raw bytes ignored")
            << QByteArray("Connection") << QByteArray("\"baud\"=hex:80,2\r\n") << "baud"
            << qint64(9600);
        QTest::newRow("raw bytes with a trailing comma ignored")
            << QByteArray("Connection") << QByteArray("\"baud\"=hex:80,\r\n") << "baud"
            << qint64(9600);
        // A backslash at the line end continues the value, and the indent of the next line is
        // skipped. The joined bytes 88,13,00,00 are 0x1388, which is 5000.
        QTest::newRow("raw bytes continued on the next line")
            << QByteArray("Connection") << QByteArray("\"tmo_value\"=hex:88,13,\\\r\n  00,00\r\n")
            << "tmo_value" << qint64(5000);
        QTest::newRow("signed field")
            << QByteArray("Connection") << QByteArray("\"dtr_state\"=hex:01,00\r\n") << "dtr_state"
            << qint64(1);
    }
    void readRules() {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, lines);
        QFETCH(QString, field);
        QFETCH(qint64, expected);
        writeUserHive(userHive(key, lines));
        const auto l = load();
        // Holds the fields that the rows name; a row for another field needs an entry here too.
        const QHash<QString, qint64> values{
            {"Height", l->geometry.Height},       {"Width", l->geometry.Width},
            {"Left", l->geometry.Left},           {"Zoom", l->geometry.Zoom},
            {"tmo_value", l->settings.tmo_value}, {"baud", l->settings.baud},
            {"data_bits", l->settings.data_bits}, {"termchar", l->settings.termchar},
            {"dtr_state", l->settings.dtr_state},
        };
        // QHash::value() gives 0 for an unknown key, so a misspelt field name could otherwise pass
        // for a stored 0.
        QVERIFY(values.contains(field));
        QCOMPARE(values.value(field), expected);
    }

    // Commands are read from cmd_0 upwards until the first one that is missing, empty, of the
    // wrong type or too long. Rows with a valid command behind that point show that reading does
    // not resume there.
    void commandRules_data() {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QStringList>("expected");
        // One character over the limit, next to a command exactly at it; the limit leaves out the
        // terminating NUL.
        const QByteArray tooLong = QByteArray(251, 'x');
        const QByteArray longest = QByteArray(250, 'y');
        QTest::newRow("in order") << QByteArray("\"cmd_0\"=\"a\"\r\n\"cmd_1\"=\"b\"\r\n")
                                  << QStringList{"a", "b"};
        QTest::newRow("gap ends the list")
            << QByteArray("\"cmd_0\"=\"a\"\r\n\"cmd_2\"=\"c\"\r\n") << QStringList{"a"};
        QTest::newRow("empty string ends the list")
            << QByteArray("\"cmd_0\"=\"a\"\r\n\"cmd_1\"=\"\"\r\n\"cmd_2\"=\"c\"\r\n")
            << QStringList{"a"};
        QTest::newRow("too long for its slot ends the list")
            << QByteArray("\"cmd_0\"=\"a\"\r\n\"cmd_1\"=\"" + tooLong + "\"\r\n\"cmd_2\"=\"c\"\r\n")
            << QStringList{"a"};
        QTest::newRow("250 characters fit")
            << QByteArray("\"cmd_0\"=\"" + longest + "\"\r\n") << QStringList{QString(longest)};
        // The bad value is the very first one, so the list is empty although cmd_1 is a valid
        // string.
        QTest::newRow("wrong type ends the list")
            << QByteArray("\"cmd_0\"=dword:00000001\r\n\"cmd_1\"=\"b\"\r\n") << QStringList{};
        // hex(2) is the registry's expandable string type, and the bytes are the text %HOME% with
        // its NUL. It counts as a string, but no variable is filled in.
        QTest::newRow("expandable string read unexpanded")
            << QByteArray("\"cmd_0\"=hex(2):25,48,4f,4d,45,25,00\r\n") << QStringList{"%HOME%"};
        QTest::newRow("quotes and backslashes")
            << QByteArray("\"cmd_0\"=\"say \\\"hi\\\"\\\\n\"\r\n") << QStringList{"say \"hi\"\\n"};
    }
    void commandRules() {
        QFETCH(QByteArray, lines);
        QFETCH(QStringList, expected);
        writeUserHive(userHive("Command Line", lines));
        const auto l = load();
        QCOMPARE(commandEntries(l->commands), expected);
    }

    // `stored`: the data of search_0, search_1, ... as the file writes it.
    void searchRules_data() {
        // Whatever follows the equals sign, quotes included, so that one row can mix strings with
        // other types.
        QTest::addColumn<QByteArrayList>("stored");
        QTest::addColumn<QStringList>("expected");
        // Adds the quotes but escapes nothing, so the patterns given to it must contain no quote
        // or backslash.
        auto quoted = [](const QStringList &patterns) {
            QByteArrayList out;
            for (const QString &p : patterns)
                out << "\"" + p.toLatin1() + "\"";
            return out;
        };
        // After reading, "?*" is appended unless it was among the patterns read or all twenty
        // slots are taken. The rows below cover these cases.
        QTest::newRow("nothing stored") << QByteArrayList{} << QStringList{"?*"};
        QTest::newRow("two others then ?*")
            << quoted({"GPIB?*", "ASRL?*"}) << QStringList{"GPIB?*", "ASRL?*", "?*"};
        QTest::newRow("?* stored keeps its place")
            << quoted({"GPIB?*", "?*", "USB?*"}) << QStringList{"GPIB?*", "?*", "USB?*"};
        // The loop puts P0 to P18 into nineteen and just P19 into twenty; the line after it joins
        // them to the full twenty.
        QStringList nineteen, twenty;
        for (int i = 0; i < 20; ++i)
            (i < 19 ? nineteen : twenty) << QString("P%1?*").arg(i);
        twenty = nineteen + twenty;
        QTest::newRow("nineteen others leave room for ?*")
            << quoted(nineteen) << (nineteen + QStringList{"?*"});
        // No slot is left for "?*", and no stored pattern is pushed out to make room.
        QTest::newRow("twenty others fill the list") << quoted(twenty) << twenty;
        // A pattern that cannot be read ends the list where it stands; "?*" takes its slot.
        QTest::newRow("too long for its slot ends the list")
            << quoted({"GPIB?*", QString(600, 'x'), "USB?*"}) << QStringList{"GPIB?*", "?*"};
        // Together with the next row this fixes the limit: 511 characters and the NUL fill a slot
        // of 512 bytes.
        QTest::newRow("512 characters are one too many")
            << quoted({"GPIB?*", QString(512, 'x'), "USB?*"}) << QStringList{"GPIB?*", "?*"};
        QTest::newRow("511 characters fit") << quoted({QString(511, 'y'), "USB?*"})
                                            << QStringList{QString(511, 'y'), "USB?*", "?*"};
        QTest::newRow("wrong type ends the list")
            << QByteArrayList{"\"GPIB?*\"", "dword:00000001", "\"USB?*\""}
            << QStringList{"GPIB?*", "?*"};
        // The bytes spell "?*" with its NUL, but raw bytes are not a string. That USB?* is missing
        // shows that the list ended there; the "?*" in the result is the appended one.
        QTest::newRow("raw bytes end the list")
            << QByteArrayList{"\"GPIB?*\"", "hex:3f,2a,00", "\"USB?*\""}
            << QStringList{"GPIB?*", "?*"};
        QTest::newRow("?* seen before the end is not added again")
            << QByteArrayList{"\"?*\"", "\"GPIB?*\"", "dword:00000001"}
            << QStringList{"?*", "GPIB?*"};
    }
    void searchRules() {
        QFETCH(QByteArrayList, stored);
        QFETCH(QStringList, expected);
        QByteArray lines;
        // Numbers the values from 0 without gaps, so a row can end the list by an unreadable value
        // but not by a missing one.
        for (int i = 0; i < stored.size(); ++i)
            lines += "\"search_" + QByteArray::number(i) + "\"=" + stored[i] + "\r\n";
        writeUserHive(userHive("Search String", lines));
        const auto l = load();
        QCOMPARE(searchEntries(l->searches), expected);
    }

    // Ten old commands are in the file when a history of three is saved. Saving does not delete
    // the surplus; it writes an empty string into the slot after the last command, and reading
    // stops there. Without that end mark, old3 to old9 would come back as entries.
    void shortHistoryEndsWithEmptySlotAndHidesStaleOnes() {
        QByteArray lines;
        for (int i = 0; i < 10; ++i)
            lines +=
                "\"cmd_" + QByteArray::number(i) + "\"=\"old" + QByteArray::number(i) + "\"\r\n";
        writeUserHive(userHive("Command Line", lines));

        CommandHistory commands;
        for (const char *c : {"c", "b", "a"})
            commands.remember_command(c);
        save_preferences(WindowGeometry{}, commands, SearchHistory{}, ConnectionSettings{});

        const prefstore::Registry reg = userRegistry();
        const prefstore::Value *v = reg.find(prefkeys::kCommandLine, "cmd_3");
        QVERIFY(v);
        QCOMPARE(v->type, uint32_t(prefstore::kString));
        // An empty string is stored as its NUL alone, so the data is one byte, not none.
        QCOMPARE(v->data, std::vector<uint8_t>{0});
        QVERIFY(reg.find(prefkeys::kCommandLine, "cmd_4"));  // left from the earlier run
        QCOMPARE(commandEntries(load()->commands), (QStringList{"a", "b", "c"}));
    }

    // A full history leaves no slot for the empty end mark, so saving must not write cmd_100, and
    // loading has to stop by itself after a hundred entries.
    void fullHistoryStopsAtHundredSlots() {
        CommandHistory commands;
        for (int i = 0; i < 100; ++i)
            commands.remember_command(QString("c%1").arg(i));
        save_preferences(WindowGeometry{}, commands, SearchHistory{}, ConnectionSettings{});
        const prefstore::Registry reg = userRegistry();
        QVERIFY(reg.find(prefkeys::kCommandLine, "cmd_99"));
        QVERIFY(!reg.find(prefkeys::kCommandLine, "cmd_100"));
        QCOMPARE(load()->commands.count(), 100);
    }

    // Position and size are stored just for a normal window; otherwise those of the earlier save
    // stay in the file. A minimised state is stored as normal, so the next start does not open
    // minimised.
    void zoomAtExit_data() {
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("storedZoom");
        QTest::addColumn<bool>("geometryWritten");
        QTest::newRow("normal") << 0 << 0 << true;
        QTest::newRow("minimised comes back normal") << 1 << 0 << false;
        QTest::newRow("maximised") << 2 << 2 << false;
    }
    void zoomAtExit() {
        QFETCH(int, zoom);
        QFETCH(int, storedZoom);
        QFETCH(bool, geometryWritten);
        // Saved in the normal state so that the file holds known numbers. The second save differs
        // in all four, which shows field by field whether it replaced them.
        const WindowGeometry earlier{100, 200, 300, 400, 0};
        save_preferences(earlier, CommandHistory{}, SearchHistory{}, ConnectionSettings{});
        const WindowGeometry atExit{5, 6, 700, 800, zoom};
        save_preferences(atExit, CommandHistory{}, SearchHistory{}, ConnectionSettings{});
        const auto l = load();
        QCOMPARE(l->geometry.Zoom, storedZoom);
        const WindowGeometry &expected = geometryWritten ? atExit : earlier;
        QCOMPARE(l->geometry.Top, expected.Top);
        QCOMPARE(l->geometry.Left, expected.Left);
        QCOMPARE(l->geometry.Height, expected.Height);
        QCOMPARE(l->geometry.Width, expected.Width);
    }

    // `content` stands between the keys of two other programs, directly before the second.
    void damagedHive_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("header only") << QByteArray("REGEDIT4");
        QTest::newRow("truncated value line")
            << QByteArray("[" + kUserRoot + "Panel]\r\n\"Height\"=dwo");
        QTest::newRow("truncated key line") << QByteArray("[" + kUserRoot.left(20));
        QTest::newRow("bad hex") << QByteArray("[" + kUserRoot +
                                               "Connection]\r\n\"baud\"=hex:zz,1\r\n");
        QTest::newRow("cut hex") << QByteArray("[" + kUserRoot +
                                               "Connection]\r\n\"baud\"=hex:80,2");
        // Replaced by the cmd_0 written.
        QTest::newRow("cut command ending in a backslash")
            << QByteArray("[" + kUserRoot + "Command Line]\r\n\"cmd_0\"=\"dir C:\\");
        QByteArray pattern(4096, '\0');
        // As 7919 is odd, each run of 256 bytes contains every byte value once, among them NUL,
        // CR, LF, quote and bracket.
        for (int i = 0; i < pattern.size(); ++i)
            pattern[i] = char((i * 7919 + 13) & 0xFF);
        QTest::newRow("binary garbage") << pattern;
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        QRandomGenerator rng(7);
        QByteArray garbage(512, Qt::Uninitialized);
        for (char &c : garbage)
            c = char(rng.bounded(256));
        QTest::newRow("512 bytes of garbage") << garbage;
        // Kept as it is, it must not swallow the next program's key line.
        QTest::newRow("garbage ending in a backslash") << garbage + "\\";
        QTest::newRow("garbage in our key")
            << QByteArray("[" + kUserRoot + "Panel]\r\n" + garbage + "\\");
    }
    // Unreadable content gives the defaults; the file written at exit keeps the
    // lines of other programs byte for byte and holds what this run stored.
    void damagedHive() {
        QFETCH(QByteArray, content);
        // The value continued over two lines must come back in that form; parsing it and writing
        // it anew on one line would fail the comparison.
        const QByteArray before =
            "[HKEY_CURRENT_USER\\Software\\Other Maker\\Tool]\r\n\"Keep\"=\"me\"\r\n"
            "\"Blob\"=hex:01,02,\\\r\n  03\r\n\r\n";
        const QByteArray after =
            "[HKEY_CURRENT_USER\\Software\\Second Maker\\App]\r\n\"Count\"=dword:00000007\r\n";
        // The CRLF ends the last line of the content. When that line ends in a backslash it looks
        // like a continued value, and the key line of the next program follows directly.
        writeUserHive(kHeader + before + content + "\r\n" + after);
        const auto l = load();
        QCOMPARE(l->geometry, WindowGeometry{});
        QCOMPARE(l->commands.count(), 0);
        QCOMPARE(searchEntries(l->searches), QStringList{"?*"});
        QVERIFY(l->settings == ConnectionSettings{});

        // Gives this run something to store. The trailing backslash has to be escaped in the file,
        // or it would take the closing quote with it.
        QCOMPARE(l->commands.remember_command("dir C:\\"), 0);
        save_preferences(l->geometry, l->commands, l->searches, l->settings);
        const QByteArray written = readFile(m_userHive);
        QVERIFY2(written.startsWith(kHeader + before), written.constData());
        // The CRLF in front makes sure that the key line still starts a line of its own and was
        // not joined to the damage before it.
        QVERIFY2(written.contains("\r\n" + after), written.constData());

        // Beyond the unchanged bytes, the other programs' values must still be found under their
        // own keys, which fails if the damage swallows a key line.
        const prefstore::Registry reg = userRegistry();
        char keep[8] = {};
        QCOMPARE(prefstore::read_string(reg, "Software\\Other Maker\\Tool", "Keep", keep, 8), 0);
        QCOMPARE(QByteArray(keep), QByteArray("me"));
        uint8_t blob[3] = {};
        QCOMPARE(prefstore::read_binary(reg, "Software\\Other Maker\\Tool", "Blob", blob, 3), 0);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(blob), 3), QByteArray("\x01\x02\x03"));
        int32_t count = 0;
        QCOMPARE(prefstore::read_dword(reg, "Software\\Second Maker\\App", "Count", &count), 0);
        QCOMPARE(count, 7);

        const auto again = load();
        QCOMPARE(again->geometry, WindowGeometry{});
        QCOMPARE(commandEntries(again->commands), QStringList{"dir C:\\"});
        QVERIFY(again->settings == ConnectionSettings{});

        // Nothing of the damage is left to change the next write.
        save_preferences(again->geometry, again->commands, again->searches, again->settings);
        // Saving what was just loaded must reproduce the file byte for byte, so repeated starts
        // and exits do not make it grow or drift.
        QCOMPARE(readFile(m_userHive), written);
    }

    // A start and an exit with hives shared with other programs (tests/data/hives): every
    // line but the program's own values stays as it was, byte for byte, also lines this
    // reader cannot parse; a damaged value of the program's own is replaced.
    void startAndExitKeepOtherProgramsLines() {
        const QString data = QStringLiteral(PARLANTO_TEST_DATA "/hives/");
        // init() creates the user folder alone, and QFile::copy does not create the one it copies
        // into.
        QVERIFY(QDir().mkpath(m_dir->filePath("machine")));
        QVERIFY(QFile::copy(data + "user-before.reg", m_userHive));
        QVERIFY(QFile::copy(data + "machine-before.reg", m_machineHive));

        const auto l = load();
        QCOMPARE(write_standard_data_to_registry("parlanto"), 0);
        QCOMPARE(commandEntries(l->commands), QStringList{"*IDN?"});
        // In decimal 32, 48, 400 and 600. The values stored next differ in all four, so each one
        // has to be replaced in the file.
        QCOMPARE(l->geometry, (WindowGeometry{0x20, 0x30, 0x190, 0x258, 0}));
        QCOMPARE(l->commands.remember_command("MEAS?"), 0);
        l->geometry = {0x28, 0x38, 0x1a0, 0x268, 0};
        save_preferences(l->geometry, l->commands, l->searches, l->settings);

        QByteArray machine = readFile(data + "machine-after.reg");
        const QString program = QDir(QCoreApplication::applicationDirPath()).filePath("parlanto");
        // The installation path depends on where the test runs, so the expected file has a
        // placeholder for it, filled in here in the local 8-bit encoding.
        machine.replace("@PROGRAM@", QDir::toNativeSeparators(program).toLocal8Bit());
        QCOMPARE(readFile(m_machineHive), machine);
        QCOMPARE(readFile(m_userHive), readFile(data + "user-after.reg"));
    }

    // Each save must read, change and replace the shared file as one step. If the two threads'
    // saves overlapped, the other program's key could be lost or the two histories mixed.
    void concurrentExitsKeepOtherKeys() {
        writeUserHive(
            kHeader +
            "[HKEY_CURRENT_USER\\Software\\Other Maker\\Tool]\r\n\"Keep\"=\"me\"\r\n\r\n");
        CommandHistory a, b;
        a.remember_command("from a");
        b.remember_command("from b");
        std::thread t1([&] {
            for (int i = 0; i < 20; ++i)
                save_preferences(WindowGeometry{}, a, SearchHistory{}, ConnectionSettings{});
        });
        std::thread t2([&] {
            for (int i = 0; i < 20; ++i)
                save_preferences(WindowGeometry{}, b, SearchHistory{}, ConnectionSettings{});
        });
        // The threads use a and b by reference, and the file has its final content only once both
        // have ended.
        t1.join();
        t2.join();
        const prefstore::Registry reg = userRegistry();
        QVERIFY(reg.find("Software\\Other Maker\\Tool", "Keep"));
        const QStringList entries = commandEntries(load()->commands);
        // Either thread may be the last to save, but its history must be there whole: one entry,
        // not both and not none.
        QVERIFY(entries == QStringList{"from a"} || entries == QStringList{"from b"});
    }

    void installationRecord() {
        QCOMPARE(write_standard_data_to_registry("parlanto"), 0);
        const prefstore::Registry reg =
            prefstore::Registry::load(Hive::Machine, m_machineHive.toStdString());
        // Large enough for the longest value read below; each call passes its own smaller or equal
        // limit.
        char text[1024];
        QCOMPARE(prefstore::read_string(reg, prefkeys::kInstallation, "ProductName", text, 256), 0);
        QCOMPARE(QByteArray(text), QByteArray("Instrument Parlanto"));
        QCOMPARE(prefstore::read_string(reg, prefkeys::kInstallation, "VersionName", text, 256), 0);
        QCOMPARE(QByteArray(text), QByteArray("1.4.0"));
        QCOMPARE(prefstore::read_string(reg, prefkeys::kInstallation, "Comment", text, 1024), 0);
        QCOMPARE(QByteArray(text), QByteArray("Tool for basic 488.2 instrument communication."));
        QCOMPARE(prefstore::read_string(reg, prefkeys::kInstallation, "Copyright", text, 256), 0);
        QVERIFY(std::strlen(text) > 0);
        QCOMPARE(
            prefstore::read_string(reg, prefkeys::kInstallation, "InstallationPath", text, 260), 0);
        // The path is made of the folder of the running program and the name passed in, so it ends
        // in "parlanto" although the test program is what runs.
        QCOMPARE(QString::fromLocal8Bit(text),
                 QDir(QCoreApplication::applicationDirPath()).filePath("parlanto"));
        int32_t number = 0;
        QCOMPARE(prefstore::read_dword(reg, prefkeys::kInstallation, "VersionMajor", &number), 0);
        QCOMPARE(number, 1);
        QCOMPARE(prefstore::read_dword(reg, prefkeys::kInstallation, "VersionMinor", &number), 0);
        QCOMPARE(number, 4);
        // The installation record belongs to the machine hive; writing it must not create a user
        // hive.
        QVERIFY(!QFile::exists(m_userHive));
    }

    void installationRecordWithoutWriteAccess() {
        // A file where the hive's folder should be: the store cannot be written.
        QFile blocker(m_dir->filePath("blocked"));
        // A plain file in place of a folder stops the write even for root, whom missing
        // permissions would not stop.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("PARLANTO_MACHINE_HIVE", m_dir->filePath("blocked/machine.reg").toLocal8Bit());
        QVERIFY(write_standard_data_to_registry("parlanto") < 0);
        InstallationInfo info;
        std::string error;
        // Called directly because it also hands back an error text, which
        // write_standard_data_to_registry does not return to its caller.
        QVERIFY(WriteAppInfoToRegistry(prefkeys::kInstallation, info, &error) < 0);
        QVERIFY(!error.empty());
    }
};

// Creates the application object that applicationDirPath() needs in the installation path checks.
QTEST_MAIN(TestPreferences)
#include "tst_preferences.moc"
