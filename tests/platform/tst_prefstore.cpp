/*
 * Exercises a store of typed values kept as REGEDIT4 text, from the text form up to files shared
 * between processes. The first tests stay in memory: a Registry is parsed or filled, serialized
 * and parsed again, and the outcome is compared as exact bytes. The later ones work on hive files
 * in temporary folders, where a Transaction collects values and commit() merges them into what the
 * file holds, then a fresh load checks the result. Tests that need refused access or rival writers
 * fork child processes and judge them by exit status.
 */
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "prefstore.h"

using namespace prefstore;

namespace {

// Key paths carry no root: the Hive passed to Registry or Transaction supplies it, so this path
// lands under HKEY_CURRENT_USER for Hive::User and under HKEY_LOCAL_MACHINE for Hive::Machine.
const char *const kPanel = "Software\\Ostvale GmbH\\Instrument Parlanto\\Panel";

// Copies the whole data including a final zero, so a string that lost or gained its terminator
// compares unequal.
QByteArray bytesOf(const Value &v) {
    return QByteArray(reinterpret_cast<const char *>(v.data.data()), qsizetype(v.data.size()));
}

// Takes type and bytes as given, with no terminator added and no length check, so rows can build
// odd values such as a dword of two bytes.
Value valueOf(uint32_t type, const QByteArray &bytes) {
    Value v;
    v.type = type;
    v.data.assign(bytes.begin(), bytes.end());
    return v;
}

// The body passes through QString and comes back as UTF-8, so it must be plain ASCII here. Rows
// with high or random bytes build a QByteArray instead.
std::string hiveText(const QString &body) {
    return ("REGEDIT4\n\n" + body).toStdString();
}

// A file that cannot be opened and an empty one both give an empty array, so callers compare with
// the content they expect.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed check returns from this helper alone: the running test is marked as failed but goes on.
// The file is closed on return, so a load right after it sees the full data.
void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// Runs `body` in a forked child; returns its exit status (or -1 when it did not exit).
int runInChild(const std::function<int()> &body) {
    // The child leaves through _exit, which runs no destructors or exit handlers. Otherwise it
    // could delete the QTemporaryDir the parent still uses, or go on running the remaining tests
    // as a second copy.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // An exit status keeps just the low 8 bits, so a body must return 0 to 255. A child ended by a
    // signal gives -1, which matches no status the callers expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Permission bits do not stop root: a child that must be refused becomes "nobody".
bool dropRoot() {
    // An ordinary user is already bound by permission bits, so nothing has to change.
    if (geteuid() != 0)
        return true;
    const passwd *nobody = getpwnam("nobody");
    // The group must be changed first: after setuid the process no longer has the right to change
    // its group. A system without this user gives a null entry and so false, which callers turn
    // into a skipped test.
    return nobody && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

}  // namespace

// Qt Test runs the private slots in the order declared here and fills a test's rows from the slot
// of the same name with _data appended. The class has no fields: a test makes its own registries
// and folders, so tests do not depend on one another.
class TestPrefstore : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void canonicalTextIsKeptByteExact();
    void typedReads_data();
    void typedReads();
    void readFailureKeepsTarget();
    void namesIgnoreCase();
    void continuationLines();
    void malformedInput_data();
    void malformedInput();
    void foreignLinesAreKept_data();
    void foreignLinesAreKept();
    void onlyHexListsContinue_data();
    void onlyHexListsContinue();
    void missingFileReadsEmpty();
    void commitKeepsForeignContent();
    void commitCreatesFolderAndLeavesNoTemporaries();
    void concurrentCommitsLoseNothing();
    void noWriteAccess();
    void pathUnderRegularFile();
    void unreadableHiveIsNotReplaced();
    void unusableHives_data();
    void unusableHives();
    void staleTemporariesAreRemoved();
    void symbolicLinksStay_data();
    void symbolicLinksStay();
    void hivePaths();
};

// The rows fix which text form a value gets. A string is quoted when it ends in a zero and holds
// nothing that would break the line, four bytes of dword type become dword:, binary becomes hex:,
// and the rest fall back to hex(type):, which can hold any bytes.
void TestPrefstore::roundTrip_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("line");  // expected start of the value's line

    // Nine bytes with the final zero. Backslashes and quotes get a backslash before them in the
    // text, while the zero is implied by the closing quote and not written.
    QTest::newRow("string") << "Path" << uint(kString) << QByteArray("C:\\x \"q\"\0", 9)
                            << QByteArray(R"("Path"="C:\\x \"q\"")");
    QTest::newRow("empty string") << "cmd_3" << uint(kString) << QByteArray(1, '\0')
                                  << QByteArray(R"("cmd_3"="")");
    // A raw line break inside quotes would end the line early, so the string is written as a hex
    // list of type 1.
    QTest::newRow("string with line break") << "s" << uint(kString) << QByteArray("a\nb\0", 4)
                                            << QByteArray(R"("s"=hex(1):61,0a,62,00)");
    // The quoted form implies a final zero, so quoting these two bytes would read back as three.
    // The hex list keeps them exact.
    QTest::newRow("string without zero")
        << "s" << uint(kString) << QByteArray("ab") << QByteArray(R"("s"=hex(1):61,62)");
    // Bytes above 0x7f go into the quotes unchanged, with no conversion to UTF-8, which would turn
    // one byte into two.
    QTest::newRow("high bytes") << "s" << uint(kString) << QByteArray("\xe4\xff\0", 3)
                                << QByteArray("\"s\"=\"\xe4\xff\"");
    // The data is little endian and the text is a plain hex number: 5e 01 00 00 is 0x0000015e, or
    // 350.
    QTest::newRow("dword") << "Height" << uint(kDword) << QByteArray("\x5e\x01\0\0", 4)
                           << QByteArray(R"("Height"=dword:0000015e)");
    // The dword: form stands for exactly four bytes, so any other length is written as a list of
    // type 4.
    QTest::newRow("dword short") << "d" << uint(kDword) << QByteArray("\x01\x02", 2)
                                 << QByteArray(R"("d"=hex(4):01,02)");
    QTest::newRow("binary") << "baud" << uint(kBinary) << QByteArray("\xd0\x07\0\0", 4)
                            << QByteArray(R"("baud"=hex:d0,07,00,00)");
    QTest::newRow("empty binary") << "b" << uint(kBinary) << QByteArray()
                                  << QByteArray(R"("b"=hex:)");
    QTest::newRow("expandable") << "e" << uint(kExpandString) << QByteArray("%HOME%\0", 7)
                                << QByteArray(R"("e"=hex(2):25,48,4f,4d,45,25,00)");
    // The bytes are listed in stored order and not swapped, unlike the dword: form.
    QTest::newRow("big endian") << "be" << uint(kDwordBigEndian) << QByteArray("\0\0\x01\x5e", 4)
                                << QByteArray(R"("be"=hex(5):00,00,01,5e)");
    QTest::newRow("multi string") << "m" << 7u << QByteArray("a\0b\0\0", 5)
                                  << QByteArray(R"("m"=hex(7):61,00,62,00,00)");
    // The type number is itself written in hex, so 11 becomes b. The expected text is just the
    // beginning of the list.
    QTest::newRow("type 11") << "q" << 11u << QByteArray(8, '\x7f')
                             << QByteArray(R"("q"=hex(b):7f,7f,)");
    QTest::newRow("type none") << "n" << uint(kNone) << QByteArray("\x01", 1)
                               << QByteArray(R"("n"=hex(0):01)");
    // An empty name stands for the key's default value, which the format writes as @ without
    // quotes.
    QTest::newRow("default value")
        << "" << uint(kString) << QByteArray("d\0", 2) << QByteArray(R"(@="d")");
    // 300 bytes force continuation lines; the values start again at 00 after ff, as a char holds 8
    // bits.
    QByteArray longData;
    for (int i = 0; i < 300; ++i)
        longData.append(char(i));
    // The first line holds 22 bytes: 11 characters of name and prefix, 22 times 3 for the items
    // and a backslash make 78. One more byte would make 81 and pass the limit of 80 that the test
    // checks.
    QTest::newRow("long binary")
        << "long" << uint(kBinary) << longData
        << QByteArray(
               R"("long"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\)");
}

// Writes one value, checks its line, then parses the text and expects the same type and bytes.
// Serializing the parsed copy must give the same text, so loading and saving cannot drift.
void TestPrefstore::roundTrip() {
    QFETCH(QString, name);
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, line);

    Registry reg(Hive::User);
    reg.set(kPanel, name.toStdString(), valueOf(type, bytes));
    const std::string text = reg.serialize();
    const QByteArray bytes8(text.data(), qsizetype(text.size()));
    // The leading line break ties the match to the start of a line. The row's text may be a mere
    // beginning, so what follows it is covered by the reading back below.
    QVERIFY2(bytes8.contains("\n" + line), bytes8.constData());
    for (const QByteArray &l : bytes8.split('\n'))
        QVERIFY2(l.size() <= 80, l.constData());

    Registry back = Registry::parse(Hive::User, text);
    const Value *v = back.find(kPanel, name.toStdString());
    QVERIFY(v);
    QCOMPARE(v->type, type);
    QCOMPARE(bytesOf(*v), bytes);
    QCOMPARE(back.serialize(), text);
}

// Text already in the form the writer produces must survive parse and serialize unchanged,
// including keys of other programs and of the other root.
void TestPrefstore::canonicalTextIsKeptByteExact() {
    const std::string text = hiveText(
        "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\n"
        "\"Height\"=dword:0000015e\n"
        "\"Top\"=dword:80000000\n"
        "@=\"default\"\n"
        "\n"
        "[HKEY_CURRENT_USER\\Software\\Other Vendor\\Tool]\n"
        "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
        "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
        "  2f,30\n"
        "\"Expand\"=hex(2):25,00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Elsewhere]\n"
        "\"x\"=\"a\\\\b\"\n"
        "\n");
    Registry reg = Registry::parse(Hive::User, text);
    QCOMPARE(reg.serialize(), text);
    const Value *blob = reg.find("Software\\Other Vendor\\Tool", "Blob");
    QVERIFY(blob);
    // The lines hold 22, 25 and 2 bytes, together 49 or 0x31. As the bytes count up from 00, the
    // one at index 0x30 must be 0x30, which shows that the continuation lines were joined in
    // order.
    QCOMPARE(blob->data.size(), size_t(0x31));
    QCOMPARE(int(blob->data[0x30]), 0x30);
    // A key under the other root is kept but not visible through this hive.
    QVERIFY(!reg.hasKey("SOFTWARE\\Elsewhere"));
    // The same text read as the machine hive does show that key, so the root filters what is
    // visible and not what is kept.
    QVERIFY(Registry::parse(Hive::Machine, text).hasKey("SOFTWARE\\Elsewhere"));
}

// The rows state the return code and the complete 8-byte target afterwards, so a read that fails
// but still writes, or writes past its value, shows up.
void TestPrefstore::typedReads_data() {
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("reader");  // dword, string or binary
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("result");  // the 8-byte target after the read

    const QByteArray untouched(8, '\xaa');
    // Lays the expected bytes over the 0xaa pattern. For a 5-byte result the last three bytes stay
    // aa, which shows the reader wrote no further than it had to.
    auto with = [&](const QByteArray &prefix) {
        QByteArray r = untouched;
        r.replace(0, prefix.size(), prefix);
        return r;
    };
    QTest::newRow("dword") << uint(kDword) << QByteArray("\x5e\x01\0\0", 4) << "dword" << 4 << 0
                           << with(QByteArray("\x5e\x01\0\0", 4));
    // The stored type decides, not the length: four bytes of binary would fit an int32_t but are
    // refused.
    QTest::newRow("dword from binary") << uint(kBinary) << QByteArray("\x5e\x01\0\0", 4) << "dword"
                                       << 4 << int(kErrWrongType) << untouched;
    QTest::newRow("dword big endian") << uint(kDwordBigEndian) << QByteArray("\0\0\x01\x5e", 4)
                                      << "dword" << 4 << int(kErrWrongType) << untouched;
    // A value of dword type with any length but four also counts as the wrong type, and no part of
    // it is delivered.
    QTest::newRow("dword of 2 bytes") << uint(kDword) << QByteArray("\x01\x02", 2) << "dword" << 4
                                      << int(kErrWrongType) << untouched;
    QTest::newRow("dword of 8 bytes")
        << uint(kDword) << QByteArray(8, '\x01') << "dword" << 4 << int(kErrWrongType) << untouched;
    // The size includes the terminator: four letters and a zero fill a buffer of 5 exactly.
    QTest::newRow("string fits exactly") << uint(kString) << QByteArray("abcd\0", 5) << "string"
                                         << 5 << 0 << with(QByteArray("abcd\0", 5));
    // Too long by one byte. The text is not shortened to fit, and the caller's default stays
    // whole.
    QTest::newRow("string one too long") << uint(kString) << QByteArray("abcde\0", 6) << "string"
                                         << 5 << int(kErrTooLarge) << untouched;
    // Just the terminator is written; the remainder of the buffer is not cleared.
    QTest::newRow("empty string") << uint(kString) << QByteArray(1, '\0') << "string" << 5 << 0
                                  << with(QByteArray(1, '\0'));
    // The reader adds the missing zero, so four stored bytes need a buffer of 5. The next row
    // stores five bytes, needs 6 and is refused.
    QTest::newRow("string without zero") << uint(kString) << QByteArray("abcd") << "string" << 5
                                         << 0 << with(QByteArray("abcd\0", 5));
    QTest::newRow("string without zero too long")
        << uint(kString) << QByteArray("abcde") << "string" << 5 << int(kErrTooLarge) << untouched;
    // The text comes back with its percent signs as stored; replacing the variable is left to the
    // caller.
    QTest::newRow("expandable not expanded")
        << uint(kExpandString) << QByteArray("%HOME%\0", 7) << "string" << 8 << 0
        << with(QByteArray("%HOME%\0", 7));
    QTest::newRow("string from dword") << uint(kDword) << QByteArray("abc\0", 4) << "string" << 8
                                       << int(kErrWrongType) << untouched;
    QTest::newRow("string from binary") << uint(kBinary) << QByteArray("abc\0", 4) << "string" << 8
                                        << int(kErrWrongType) << untouched;
    // A shorter value succeeds and fills just its own bytes. The return code does not tell the
    // length, so the bytes after it keep what the caller had there.
    QTest::newRow("binary shorter") << uint(kBinary) << QByteArray("\x01\x02", 2) << "binary" << 4
                                    << 0 << with(QByteArray("\x01\x02", 2));
    QTest::newRow("binary equal") << uint(kBinary) << QByteArray("\x01\x02\x03\x04", 4) << "binary"
                                  << 4 << 0 << with(QByteArray("\x01\x02\x03\x04", 4));
    // Binary data is not cut to the buffer either: five bytes for a target of 4 leave it
    // untouched.
    QTest::newRow("binary longer") << uint(kBinary) << QByteArray("\x01\x02\x03\x04\x05", 5)
                                   << "binary" << 4 << int(kErrTooLarge) << untouched;
    QTest::newRow("binary from string") << uint(kString) << QByteArray("\x01\0", 2) << "binary" << 4
                                        << int(kErrWrongType) << untouched;
    QTest::newRow("binary from dword") << uint(kDword) << QByteArray("\x01\0\0\0", 4) << "binary"
                                       << 4 << int(kErrWrongType) << untouched;
}

void TestPrefstore::typedReads() {
    QFETCH(uint, type);
    QFETCH(QByteArray, stored);
    QFETCH(QString, reader);
    QFETCH(int, size);
    QFETCH(int, status);
    QFETCH(QByteArray, result);

    // Through the file text, so the reads see what a stored hive holds.
    Registry written(Hive::User);
    // Unusual values are written as hex lists, which keep type and length, so the parsed copy
    // holds what the row asked for.
    written.set(kPanel, "v", valueOf(type, stored));
    Registry reg = Registry::parse(Hive::User, written.serialize());

    // The target is larger than most sizes passed on, so its tail acts as a guard area that shows
    // writes past the size.
    QByteArray target(8, '\xaa');
    int rc = 0;
    // The dword reader takes no size and fills four bytes of the target. The rows list them in
    // little endian order, as they lie in memory.
    if (reader == "dword")
        rc = read_dword(reg, kPanel, "v", reinterpret_cast<int32_t *>(target.data()));
    else if (reader == "string")
        rc = read_string(reg, kPanel, "v", target.data(), size_t(size));
    else
        rc = read_binary(reg, kPanel, "v", target.data(), size_t(size));
    QCOMPARE(rc, status);
    QCOMPARE(target.toHex(' '), result.toHex(' '));
}

// Callers preset a variable with its default and then read into it, so a value that is not there
// must leave the variable alone. A missing key and a missing value in an existing key give the
// same code.
void TestPrefstore::readFailureKeepsTarget() {
    Registry reg(Hive::User);
    int32_t number = 42;
    char text[4] = "old";
    QCOMPARE(read_dword(reg, kPanel, "Height", &number), int(kErrNotFound));
    QCOMPARE(read_string(reg, kPanel, "cmd_0", text, sizeof text), int(kErrNotFound));
    // Creates the key, so the next read fails for the missing value and no longer for the missing
    // key.
    reg.set(kPanel, "other", make_dword(1));
    QCOMPARE(read_dword(reg, kPanel, "Height", &number), int(kErrNotFound));
    QCOMPARE(number, 42);
    QCOMPARE(QByteArray(text), QByteArray("old"));
    reg.set(kPanel, "Top", make_dword(0x80000000u));
    QCOMPARE(read_dword(reg, kPanel, "Top", &number), int(kOk));
    // The stored dword is unsigned; its bits are handed over as they are, so 0x80000000 becomes
    // the smallest int32_t. It is spelled as a subtraction because 2147483648 does not fit an int.
    QCOMPARE(number, int32_t(-2147483647 - 1));
}

// Key paths, the root name and value names match in any case, as they do in the Windows registry.
void TestPrefstore::namesIgnoreCase() {
    Registry reg = Registry::parse(
        Hive::User,
        hiveText("[hkey_current_user\\SOFTWARE\\ostvale gmbh\\INSTRUMENT PARLANTO\\panel]\n"
                 "\"HEIGHT\"=dword:00000190\n\n"));
    int32_t h = 0;
    QCOMPARE(read_dword(reg, kPanel, "height", &h), int(kOk));
    QCOMPARE(h, 400);
    QVERIFY(reg.hasKey("software\\Ostvale GmbH\\Instrument Parlanto\\PANEL"));

    // Set under another spelling than the file has. Without matching by case-blind name, this
    // would add a second line or even a second key section.
    reg.set(kPanel, "Height", make_dword(500));
    const std::string text = reg.serialize();
    // Updated in place: one key, one value, the file's spelling kept.
    QCOMPARE(QString::fromStdString(text).count("Height", Qt::CaseInsensitive), 1);
    // 500 is 0x1f4. The value changes while the name keeps the capitals it had in the file.
    QVERIFY(text.find("\"HEIGHT\"=dword:000001f4") != std::string::npos);
    QVERIFY(text.find("[hkey_current_user\\SOFTWARE") != std::string::npos);
    QCOMPARE(QString::fromStdString(text).count('['), 1);
}

// Mixes CRLF and LF line ends, and continuation lines indented by spaces, by a tab or not at all.
// The joined lists must hold no trace of either.
void TestPrefstore::continuationLines() {
    const std::string text = hiveText(
        "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\r\n"
        "\"a\"=hex:01,02,\\\r\n"
        "      03,\\\n"
        "\t04\r\n"
        "\"b\"=hex(2):41,\\\n"
        "00\n"
        "\"c\"=dword:00000001\n");
    Registry reg = Registry::parse(Hive::User, text);
    const Value *a = reg.find(kPanel, "a");
    QVERIFY(a);
    QCOMPARE(bytesOf(*a), QByteArray("\x01\x02\x03\x04", 4));
    // The list 41,00 is the letter A with its terminator; the expandable type is accepted by the
    // string reader.
    char b[4] = {};
    QCOMPARE(read_string(reg, kPanel, "b", b, sizeof b), int(kOk));
    QCOMPARE(QByteArray(b), QByteArray("A"));
    // A plain value after the lists shows that the parser has found its way back to the start of a
    // line.
    int32_t c = 0;
    QCOMPARE(read_dword(reg, kPanel, "c", &c), int(kOk));
    QCOMPARE(c, 1);
}

// Damage must stay confined to the line it is in: the rows name values that still have to be read
// beside those that must not. A value read in part would be worse than none, as the caller would
// use it in place of its default.
void TestPrefstore::malformedInput_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("readable");    // names under Panel that must read
    QTest::addColumn<QStringList>("unreadable");  // names under Panel that must not

    const QByteArray key =
        "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\n";
    const QByteArray good = "\"good\"=dword:00000001\n";
    QTest::newRow("empty") << QByteArray() << QStringList() << QStringList{"good"};
    QTest::newRow("header only") << QByteArray("REGEDIT4\n") << QStringList()
                                 << QStringList{"good"};
    // Keys and values are read even without the REGEDIT4 line.
    QTest::newRow("no header") << key + good << QStringList{"good"} << QStringList();
    // The last byte lost a digit. The value is dropped as a whole and not read as the single byte
    // 0a.
    QTest::newRow("truncated mid-line") << "REGEDIT4\n\n" + key + good + "\"cut\"=hex:0a,0"
                                        << QStringList{"good"} << QStringList{"cut"};
    // An item needs exactly two digits, and a list may not begin or end with a comma. h4 promises
    // a further line but a blank one follows; h6 does so too, and the good line after it must not
    // be swallowed. ok shows what is allowed: spaces around items, capitals and an indented
    // continuation.
    QTest::newRow("cut hex lists")
        << "REGEDIT4\n\n" + key + "\"h1\"=hex:80,2\n\"h2\"=hex:80,\n\"h3\"=hex:8\n" +
               "\"h4\"=hex(2):41,\\\n\n\"h5\"=hex:801\n\"h6\"=hex:01,\\\n" + good +
               "\"h7\"=hex:, 01\n\"ok\"=hex: 0a , 0B ,\\\n  0c\n"
        << QStringList{"good", "ok"} << QStringList{"h1", "h2", "h3", "h4", "h5", "h6", "h7"};
    QTest::newRow("truncated in quotes") << "REGEDIT4\n\n" + key + good + "\"cut\"=\"abc"
                                         << QStringList{"good"} << QStringList{"cut"};
    QTest::newRow("truncated key line")
        << "REGEDIT4\n\n" + key + good + "[HKEY_CURR" << QStringList{"good"} << QStringList();
    // In turn: a character that is no hex digit, an item of three digits, a dword of nine digits,
    // a dword of letters, a type that is no number, and an empty item.
    QTest::newRow("bad hex") << "REGEDIT4\n\n" + key + "\"b1\"=hex:0g,01\n\"b2\"=hex:100\n" +
                                    "\"b3\"=dword:123456789\n\"b4\"=dword:xyz\n\"b5\"=hex(q):01\n" +
                                    "\"b6\"=hex:01,,02\n" + good
                             << QStringList{"good"}
                             << QStringList{"b1", "b2", "b3", "b4", "b5", "b6"};
    // A value above the first key line belongs to no key and must not be credited to the key that
    // follows.
    QTest::newRow("value before any key")
        << "REGEDIT4\n\n\"good\"=dword:00000002\n" + key << QStringList() << QStringList{"good"};
    // Three kinds of broken quoting: no closing quote, a name without an equals sign, and text
    // after the closing quote. The intact line after them still reads.
    QTest::newRow("unterminated quoted string")
        << "REGEDIT4\n\n" + key + "\"u\"=\"no end\n\"name only\n\"x\"=\"a\"b\"\n" + good
        << QStringList{"good"} << QStringList{"u", "x"};
    // The key line lacks its closing bracket. It still ends the section before it, so the value
    // below does not slip into Panel.
    QTest::newRow("values under a malformed key")
        << "REGEDIT4\n\n" + key + good + "[HKEY_CURRENT_USER\\Broken\n\"lost\"=dword:00000001\n"
        << QStringList{"good"} << QStringList{"lost"};
    // The explicit length of 10 carries the embedded zero into the array; without it the literal
    // would end there.
    QTest::newRow("nul bytes") << "REGEDIT4\n\n" + key + QByteArray("\"z\"=\"a\0b\"\n", 10) + good
                               << QStringList{"good"} << QStringList{"z"};

    // The fixed seed makes the same garbage in each run, so a failing row can be repeated.
    QRandomGenerator rng(20240611);
    for (int round = 0; round < 4; ++round) {
        QByteArray garbage(4096, Qt::Uninitialized);
        for (char &c : garbage)
            c = char(rng.bounded(256));
        QTest::newRow(qPrintable(QString("random bytes %1").arg(round)))
            << garbage << QStringList() << QStringList{"good"};
        // The line break closes the last garbage line, so the key line starts on a line of its own
        // and must be found after 4096 bytes of noise.
        QTest::newRow(qPrintable(QString("random bytes then key %1").arg(round)))
            << garbage + "\n" + key + good << QStringList{"good"} << QStringList();
    }
}

void TestPrefstore::malformedInput() {
    QFETCH(QByteArray, text);
    QFETCH(QStringList, readable);
    QFETCH(QStringList, unreadable);

    // The view is built with the size, since a C string would stop at the first zero byte of the
    // random and nul rows.
    Registry reg = Registry::parse(Hive::User, std::string_view(text.constData(), text.size()));
    for (const QString &name : readable)
        QVERIFY2(reg.find(kPanel, name.toStdString()), qPrintable(name));
    for (const QString &name : unreadable)
        QVERIFY2(!reg.find(kPanel, name.toStdString()), qPrintable(name));
    // Nothing is lost or changed when nothing is set: the file comes back byte for byte.
    const std::string again = reg.serialize();
    // Text with no content is the exception and comes back as a bare header. Otherwise even a
    // missing last line break stays missing, as in the truncated rows.
    if (text.trimmed().isEmpty())
        QCOMPARE(again, std::string("REGEDIT4\n\n"));
    else
        QCOMPARE(QByteArray::fromStdString(again), text);
}

// The second column is the whole text expected after two sets, so it also fixes where new lines
// go: after the last line of the section that is not blank, with the blank lines that separate
// sections left behind them.
void TestPrefstore::foreignLinesAreKept_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");  // after setting A\cmd_0 and B\new

    const QByteArray head = "REGEDIT4\n\n";
    const QByteArray a = "[HKEY_CURRENT_USER\\A]\n";
    const QByteArray b = "[HKEY_CURRENT_USER\\B]\n";
    const QByteArray cmd = "\"cmd_0\"=\"dir C:\\\\\"\n";
    const QByteArray neu = "\"new\"=dword:00000007\n";
    // Gives an expected new line the CRLF ending of its neighbours. In the row using it the key
    // lines end in a plain LF, yet the added values follow the value lines above them.
    auto crlf = [](QByteArray lines) { return lines.replace("\n", "\r\n"); };
    QTest::newRow("lines of types this reader does not know")
        << head + a + "\"q\"=qword:0000000000000001\n\"w\"=str(2):\"%PATH%\"\n\"d\"=-\n" +
               "\"u\"=HEX:01,02\n\"n\"=dword:123456789\n\n" + b + "\"y\"=\"z\"\n\n"
        << head + a + "\"q\"=qword:0000000000000001\n\"w\"=str(2):\"%PATH%\"\n\"d\"=-\n" +
               "\"u\"=HEX:01,02\n\"n\"=dword:123456789\n" + cmd + "\n" + b + "\"y\"=\"z\"\n" + neu +
               "\n";
    QTest::newRow("comments, blank lines, CRLF and a deleted key")
        << "REGEDIT4\r\n\r\n; by hand\r\n\r\n[-HKEY_CURRENT_USER\\Gone]\r\n\r\n" + a +
               "\"x\"=\"1\"\r\n\r\n\r\n; later\r\n\"y\"=\"2\"\r\n\r\n\r\n" + b +
               "  \"z\"=\"3\"  \r\n"
        << "REGEDIT4\r\n\r\n; by hand\r\n\r\n[-HKEY_CURRENT_USER\\Gone]\r\n\r\n" + a +
               "\"x\"=\"1\"\r\n\r\n\r\n; later\r\n\"y\"=\"2\"\r\n" + crlf(cmd) + "\r\n\r\n" + b +
               "  \"z\"=\"3\"  \r\n" + crlf(neu);
    // The list in A ends with a backslash and a blank line, and the new value goes right below it.
    // In B the last line has no line break, so one is added first; otherwise the new value would
    // be glued to the damaged text.
    QTest::newRow("damaged lines of other values, and a cut last line")
        << head + a + "\"s\"=\"a\x01\tb\"\n;bad\x01\n\"cut\"=hex:01,\\\n\n" + b + "garbage\n" +
               "\"z\"=\"a" + QByteArray(1, '\0') + "b\"\n\"half\"=\"no end"
        << head + a + "\"s\"=\"a\x01\tb\"\n;bad\x01\n\"cut\"=hex:01,\\\n" + cmd + "\n" + b +
               "garbage\n\"z\"=\"a" + QByteArray(1, '\0') + "b\"\n\"half\"=\"no end\n" + neu;
    // The cut key line ends section A, so the new cmd_0 goes above it and the one below it is left
    // as foreign. B does not exist yet and is added at the end after a blank line. The lines
    // before the first key stay in front, with no header put before them.
    QTest::newRow("lines under a damaged key line and before the first key")
        << "garbage\n\"v\"=dword:00000001\n" + a + "\"x\"=\"1\"\n[HKEY_CURRENT_USER\\Cut\n" +
               "\"cmd_0\"=\"lost\"\n"
        << "garbage\n\"v\"=dword:00000001\n" + a + "\"x\"=\"1\"\n" + cmd +
               "[HKEY_CURRENT_USER\\Cut\n\"cmd_0\"=\"lost\"\n\n" + b + neu + "\n";
    // Three entries spell the same name, one of them unreadable and one spread over two lines. A
    // single line remains, at the place and in the spelling of the last; the continuation line
    // goes with its list.
    QTest::newRow("the value's own lines are replaced, repeated and damaged ones dropped")
        << head + a + "\"CMD_0\"=hex:zz\n\"x\"=\"1\"\n\"cmd_0\"=hex(1):61,\\\n  62,00\n" +
               "\"Cmd_0\"=\"old\"\n\"y\"=\"2\"\n\n"
        << head + a + "\"x\"=\"1\"\n\"Cmd_0\"=\"dir C:\\\\\"\n\"y\"=\"2\"\n\n" + b + neu + "\n";
    // A appears twice, and its new value goes to the end of the second section. The first one
    // stays as it was and the two are not merged.
    QTest::newRow("a key given twice takes new values in its last section")
        << head + a + "\"x\"=\"1\"\n\n" + b + "\"y\"=\"2\"\n\n" + a + "\"z\"=\"3\"\n"
        << head + a + "\"x\"=\"1\"\n\n" + b + "\"y\"=\"2\"\n" + neu + "\n" + a + "\"z\"=\"3\"\n" +
               cmd;
    // Blank lines alone are not worth keeping: the header replaces them and both keys are created
    // in the order they were set.
    QTest::newRow("blank file") << QByteArray("\n\n") << head + a + cmd + "\n" + b + neu + "\n";
}

// Other programs share the hives: every line that is not one of the values being set
// is written back byte for byte, also those this reader cannot parse.
void TestPrefstore::foreignLinesAreKept() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    Registry reg = Registry::parse(Hive::User, std::string_view(text.constData(), text.size()));
    reg.set("A", "cmd_0", make_string("dir C:\\"));
    reg.set("B", "new", make_dword(7));
    const std::string out = reg.serialize();
    QCOMPARE(QByteArray::fromStdString(out), written);

    // What the program wrote reads back, and writing it again changes nothing.
    Registry back = Registry::parse(Hive::User, out);
    char cmd[16] = {};
    QCOMPARE(read_string(back, "A", "cmd_0", cmd, sizeof cmd), int(kOk));
    QCOMPARE(QByteArray(cmd), QByteArray("dir C:\\"));
    int32_t n = 0;
    QCOMPARE(read_dword(back, "B", "new", &n), int(kOk));
    QCOMPARE(n, 7);
    // Setting the same values again must replace the lines in place; a second copy or a moved line
    // would change the text with each save.
    back.set("A", "cmd_0", make_string("dir C:\\"));
    back.set("B", "new", make_dword(7));
    QCOMPARE(back.serialize(), out);
}

// A trailing backslash joins lines in hex lists and nowhere else. An empty value column means that
// the name must not be found.
void TestPrefstore::onlyHexListsContinue_data() {
    QTest::addColumn<QByteArray>("lines");  // under key A, before "after"="ok"
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("value");  // empty: not readable

    // Joined, the two lines would make a string with a proper closing quote, and a command with
    // rubbish in it would be accepted.
    QTest::newRow("cut string and rubbish")
        << QByteArray("\"cmd_0\"=\"dir C:\\\n#3%rubbish\"\n") << "cmd_0" << QByteArray();
    // The doubled backslash is one character and the quote after it closes the string: seven
    // characters and the zero make 8 bytes.
    QTest::newRow("string ending in an escaped backslash")
        << QByteArray("\"cmd_0\"=\"dir C:\\\\\"\n") << "cmd_0" << QByteArray("dir C:\\\0", 8);
    // Joining would give a valid 00000001, so a parser that continues dwords would be caught here.
    QTest::newRow("dword") << QByteArray("\"d\"=dword:0000\\\n0001\n") << "d" << QByteArray();
    QTest::newRow("hex list") << QByteArray("\"h\"=hex:01,\\\n  02\n") << "h"
                              << QByteArray("\x01\x02", 2);
    QTest::newRow("typed hex list")
        << QByteArray("\"h\"=hex(2):41,\\\n  00\n") << "h" << QByteArray("A\0", 2);
}

// Only hex lists continue over a trailing backslash: a damaged text line does not take
// the line after it in.
void TestPrefstore::onlyHexListsContinue() {
    QFETCH(QByteArray, lines);
    QFETCH(QString, name);
    QFETCH(QByteArray, value);
    const QByteArray text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n" + lines + "\"after\"=\"ok\"\n";
    const Registry reg = Registry::parse(Hive::User, text.toStdString());
    const Value *v = reg.find("A", name.toStdString());
    if (value.isEmpty())
        QVERIFY2(!v, v ? bytesOf(*v).constData() : "");
    else
        QVERIFY(v && bytesOf(*v) == value);
    // The intact line behind the row's lines must be found in either case, damaged or not.
    QVERIFY(reg.find("A", "after"));
}

// Loading reports no error: a first start without a hive file gives an empty registry, and so does
// a path that names a folder.
void TestPrefstore::missingFileReadsEmpty() {
    QTemporaryDir dir;
    Registry reg = Registry::load(Hive::User, (dir.path() + "/none.reg").toStdString());
    QVERIFY(!reg.hasKey(kPanel));
    reg = Registry::load(Hive::User, dir.path().toStdString());  // a folder, not a file
    QVERIFY(!reg.hasKey(kPanel));
}

void TestPrefstore::commitKeepsForeignContent() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/user.reg";
    // The last key has the same path as the one being set but the other root, so a writer that
    // ignored the root would change this Height instead of adding its own.
    const QByteArray foreign =
        "REGEDIT4\n\n"
        "; a comment someone added\n"
        "\n"
        "[HKEY_CURRENT_USER\\Software\\Other Vendor\\Tool]\n"
        "\"Setting\"=\"keep me\"\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\n"
        "\"Height\"=dword:00000001\n"
        "\n";
    // An unreadable line among them is kept as well.
    QByteArray damaged = foreign;
    damaged.replace("\"keep me\"\n", "\"keep me\"\n\"typo\"=hex:zz\n");
    writeFile(path, damaged);

    // Values are handed to the transaction first and reach the file at commit(), which reads the
    // hive, applies them and writes it back.
    Transaction t(Hive::User, path.toStdString());
    t.set(kPanel, "Height", make_dword(350));
    t.set(kPanel, "Width", make_dword(550));
    QCOMPARE(t.commit(), int(kOk));

    // 350 is 0x15e and 550 is 0x226. Both values share one new section, in the order they were
    // set.
    const QByteArray after = readFile(path);
    // The foreign part is kept byte for byte, the new key follows it.
    QCOMPARE(after, damaged +
                        "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\n"
                        "\"Height\"=dword:0000015e\n\"Width\"=dword:00000226\n\n");
    Registry reg = Registry::load(Hive::User, path.toStdString());
    int32_t h = 0;
    QCOMPARE(read_dword(reg, kPanel, "Height", &h), int(kOk));
    QCOMPARE(h, 350);
    char setting[16] = {};
    QCOMPARE(read_string(reg, "Software\\Other Vendor\\Tool", "Setting", setting, sizeof setting),
             int(kOk));
    QCOMPARE(QByteArray(setting), QByteArray("keep me"));
    // Read as the machine hive, the same file still gives 1, untouched by the 350 stored under the
    // user root.
    Registry machine = Registry::load(Hive::Machine, path.toStdString());
    QCOMPARE(read_dword(machine, kPanel, "Height", &h), int(kOk));
    QCOMPARE(h, 1);
}

// None of the three folders exists beforehand, so commit() has to create the whole path.
void TestPrefstore::commitCreatesFolderAndLeavesNoTemporaries() {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/a/b/ostvale";
    const QString path = folder + "/user.reg";
    Transaction t(Hive::User, path.toStdString());
    t.set(kPanel, "Zoom", make_dword(2));
    QCOMPARE(t.commit(), int(kOk));
    QVERIFY(readFile(path).startsWith("REGEDIT4\n\n[HKEY_CURRENT_USER\\"));
    struct stat st;
    QCOMPARE(stat(folder.toLocal8Bit().constData(), &st), 0);
    // The mask removes the file type bits. The hive's folder must be open to its owner and to
    // nobody else.
    QCOMPARE(int(st.st_mode & 0777), 0700);
    // The lock file stays after a commit; the temporary file does not. Hidden entries are listed
    // too, so a leftover with a leading dot would be seen.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"user.reg", "user.reg.lock"}));
}

// Two processes commit to one file at the same time. If a commit wrote back a copy read before it
// held the lock, it would erase what the other had just stored, and some of the 300 values would
// be missing at the end.
void TestPrefstore::concurrentCommitsLoseNothing() {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/user.reg").toStdString();
    const int rounds = 150;
    auto writer = [&](const char *who) {
        return [=]() {
            for (int i = 0; i < rounds; ++i) {
                // A new transaction per round makes each commit read the file again.
                Transaction t(Hive::User, path);
                t.set(std::string("Software\\") + who, "v_" + std::to_string(i), make_dword(i));
                // Both writers also change the shared Panel key, so they meet in one section and
                // not just in one file.
                t.set(kPanel, who, make_dword(i));
                if (t.commit() != kOk)
                    return 1;
            }
            return 0;
        };
    };
    pid_t pids[2];
    const char *names[2] = {"first", "second"};
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        // The child ends here with the writer's result and does not go on to fork or to check
        // anything.
        if (pids[p] == 0)
            _exit(writer(names[p])());
        QVERIFY(pids[p] > 0);
    }
    // Both writers must have ended before the file is read, and a failed commit in either shows as
    // status 1.
    for (pid_t pid : pids) {
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    Registry reg = Registry::load(Hive::User, path);
    for (const char *who : names) {
        int32_t last = 0;
        QCOMPARE(read_dword(reg, kPanel, who, &last), int(kOk));
        QCOMPARE(last, rounds - 1);
        for (int i = 0; i < rounds; ++i) {
            // Starts at -1 because 0 is a value the first round really stores.
            int32_t v = -1;
            QCOMPARE(read_dword(reg, std::string("Software\\") + who, "v_" + std::to_string(i), &v),
                     int(kOk));
            QCOMPARE(v, i);
        }
    }
}

void TestPrefstore::noWriteAccess() {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/ro";
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + "/machine.reg";
    const QByteArray before = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Keep]\n\"a\"=\"b\"\n\n";
    writeFile(path, before);
    // Without write permission on the folder no file can be created in it or renamed over the
    // hive.
    chmod(folder.toLocal8Bit().constData(), 0555);
    // QTemporaryDir makes its folder for the owner alone, so the user dropped to could not even
    // reach the hive. The refusal has to come from the inner folder.
    chmod(dir.path().toLocal8Bit().constData(), 0755);

    auto attempt = [&]() {
        // 100 marks a child that could not give up root. The parent tells it apart from an error
        // code and skips the test.
        if (!dropRoot())
            return 100;
        Transaction t(Hive::Machine, path.toStdString());
        t.set("Software\\Ostvale GmbH\\Instrument Parlanto\\Installation", "VersionMajor",
              make_dword(1));
        // Error codes are negative and an exit status is not, so the sign is turned here and again
        // in the parent's comparison.
        return -t.commit();
    };
    const int status = runInChild(attempt);
    // Restored before any check can leave the function, so the temporary folder can be removed.
    chmod(folder.toLocal8Bit().constData(), 0755);
    if (status == 100)
        QSKIP("running as root without a user to drop to");
    QCOMPARE(status, -int(kErrAccess));
    QCOMPARE(readFile(path), before);
    // A refused save leaves neither a lock file nor a temporary one.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"machine.reg"});
}

// A regular file stands where a folder is needed, first as the direct parent and then one level
// higher, so creating the folders must fail. Any error code will do, but the file in the way must
// keep its content.
void TestPrefstore::pathUnderRegularFile() {
    QTemporaryDir dir;
    const QString blocker = dir.path() + "/ostvale";
    writeFile(blocker, "not a folder");
    Transaction t(Hive::User, (blocker + "/user.reg").toStdString());
    t.set(kPanel, "Zoom", make_dword(0));
    QVERIFY(t.commit() < 0);
    Transaction deeper(Hive::User, (blocker + "/sub/user.reg").toStdString());
    deeper.set(kPanel, "Zoom", make_dword(0));
    QVERIFY(deeper.commit() < 0);
    QCOMPARE(readFile(blocker), QByteArray("not a folder"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"ostvale"});
}

// Replacing a file needs rights on its folder, not on the file itself. If a failed read were taken
// for an empty hive, the commit would succeed and wipe out the other programs' keys.
void TestPrefstore::unreadableHiveIsNotReplaced() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/user.reg";
    const QByteArray before = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Keep]\n\"a\"=\"b\"\n\n";
    writeFile(path, before);
    chmod(path.toLocal8Bit().constData(), 0000);
    chmod(dir.path().toLocal8Bit().constData(), 0777);  // folder writable: only the read fails

    const int status = runInChild([&]() {
        if (!dropRoot())
            return 100;
        Transaction t(Hive::User, path.toStdString());
        t.set(kPanel, "Zoom", make_dword(0));
        return -t.commit();
    });
    // The parent needs the read permission back as well, to compare the content below.
    chmod(path.toLocal8Bit().constData(), 0600);
    chmod(dir.path().toLocal8Bit().constData(), 0700);
    if (status == 100)
        QSKIP("running as root without a user to drop to");
    QCOMPARE(status, -int(kErrAccess));
    QCOMPARE(readFile(path), before);
}

// An entry beginning with /dev/ is used as the path itself; the others are words telling the test
// what to set up in its folder.
void TestPrefstore::unusableHives_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("/dev/zero") << "/dev/zero";
    QTest::newRow("/dev/full") << "/dev/full";
    QTest::newRow("link to /dev/zero") << "link";
    QTest::newRow("FIFO without writer") << "fifo";
    QTest::newRow("folder") << "folder";
    QTest::newRow("larger than the bound") << "large";
}

// A hive that never ends, or is not a file at all, or is too large, reads as empty at
// once and is never written (nor is a lock file put beside it).
void TestPrefstore::unusableHives() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path = dir.path() + "/user.reg";
    const QByteArray start =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]\n"
        "\"Zoom\"=dword:00000002\n\n";
    if (kind.startsWith("/dev/")) {
        path = kind;
    } else if (kind == "link") {
        QVERIFY(QFile::link("/dev/zero", path));
    } else if (kind == "fifo") {
        // Opening a FIFO to read normally waits until somebody writes, so a plain open would hang
        // the program here.
        QCOMPARE(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir(dir.path()).mkdir("user.reg"));
    } else {
        // The file begins with a valid Panel key and is one byte over the bound. If just its first
        // part were read, the key would be found below and the test would fail.
        writeFile(path, start);
        QVERIFY(QFile::resize(path, qint64(kMaxHiveSize) + 1));  // sparse: cheap
    }
    // The System flag is needed to list FIFOs and links to devices, which QDir otherwise leaves
    // out.
    const QStringList entriesBefore =
        QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);

    const Registry reg = Registry::load(Hive::User, path.toStdString());
    QVERIFY(!reg.hasKey(kPanel));

    Transaction t(Hive::User, path.toStdString());
    t.set(kPanel, "Zoom", make_dword(0));
    // Loading is quiet about such a path, but saving reports it, so the caller learns that nothing
    // was stored.
    QCOMPARE(t.commit(), int(kErrUnusable));
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             entriesBefore);
    // For the /dev rows the lock would lie outside the temporary folder, where the listing above
    // cannot see it.
    QVERIFY(!QFile::exists(path + ".lock"));
    if (kind == "large") {
        // The size and the first bytes show that the oversized file was neither cut nor rewritten.
        QCOMPARE(QFileInfo(path).size(), qint64(kMaxHiveSize) + 1);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.read(start.size()), start);
    }
}

// A save killed after writing its temporary file leaves it beside the hive; the next
// save removes it, and nothing that is not of that naming.
void TestPrefstore::staleTemporariesAreRemoved() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/user.reg";
    const QByteArray old = "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\n";
    writeFile(path, old);
    // The names to be removed have exactly six letters or digits after tmp-.
    const QStringList stale = {"user.reg.tmp-Ab3xYz", "user.reg.tmp-000000"};
    // Near misses that must stay: a suffix of five letters, one with an underscore, a temporary
    // file of another hive, and ordinary copies.
    const QStringList others = {"user.reg.backup", "user.reg.tmp-short", "user.reg.tmp-abc_12",
                                "other.reg.tmp-Ab3xYz", "user.reg.orig"};
    for (const QString &name : stale + others)
        writeFile(dir.path() + "/" + name, old);

    Transaction t(Hive::User, path.toStdString());
    t.set(kPanel, "Zoom", make_dword(0));
    QCOMPARE(t.commit(), int(kOk));
    // The lock file comes from the commit itself. The list is sorted because the folder is listed
    // by name.
    QStringList expected = others + QStringList{"user.reg", "user.reg.lock"};
    expected.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
}

// In a link target, @ stands for the temporary folder, whose path is not known until the test
// runs.
void TestPrefstore::symbolicLinksStay_data() {
    QTest::addColumn<QStringList>("links");  // link name -> target, in pairs, hive first
    QTest::addColumn<QString>("target");     // the file that must receive the write

    QTest::newRow("relative link") << QStringList{"user.reg", "real/user.reg"} << "real/user.reg";
    QTest::newRow("chain of links")
        << QStringList{"user.reg", "second.reg", "second.reg", "real/user.reg"} << "real/user.reg";
    QTest::newRow("absolute link") << QStringList{"user.reg", "@/real/user.reg"} << "real/user.reg";
    // The link points nowhere at first. Saving must create the file at its far end and not put a
    // regular file in place of the link.
    QTest::newRow("link to a file not there yet")
        << QStringList{"user.reg", "real/new.reg"} << "real/new.reg";
}

// A hive that is a symbolic link (to a dotfiles folder, say) stays one: the file it
// points to is replaced, beside itself.
void TestPrefstore::symbolicLinksStay() {
    QFETCH(QStringList, links);
    QFETCH(QString, target);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("real"));
    const QByteArray old = "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\n";
    // The row for the missing target gets no file, which leaves its link dangling.
    if (!target.endsWith("new.reg"))
        writeFile(dir.filePath(target), old);
    // The list is read in pairs of link and target. A relative target counts from the folder the
    // link is in, so real/user.reg works from the top folder.
    for (int i = 0; i + 1 < links.size(); i += 2) {
        QString to = links[i + 1];
        to.replace("@", dir.path());
        QVERIFY(QFile::link(to, dir.filePath(links[i])));
    }

    // The second save meets the file and the lock that the first one left, so it shows that the
    // link still leads there after a replacement.
    for (int round = 0; round < 2; ++round) {
        Transaction t(Hive::User, dir.filePath("user.reg").toStdString());
        t.set(kPanel, "Zoom", make_dword(uint32_t(round)));
        QCOMPARE(t.commit(), int(kOk));
    }
    for (int i = 0; i + 1 < links.size(); i += 2)
        QVERIFY(QFileInfo(dir.filePath(links[i])).isSymLink());
    // Loaded by the target's own path and not through the link, so a write that landed elsewhere
    // would be noticed. The value 1 comes from the second round.
    const Registry reg = Registry::load(Hive::User, dir.filePath(target).toStdString());
    int32_t zoom = -1;
    QCOMPARE(read_dword(reg, kPanel, "Zoom", &zoom), int(kOk));
    QCOMPARE(zoom, 1);
    // The lock belongs beside the real file: programs that reach the hive through different links
    // then share the same lock.
    QCOMPARE(QDir(dir.filePath("real")).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({QFileInfo(target).fileName(), QFileInfo(target).fileName() + ".lock"}));
}

// Checks the order of precedence: a PARLANTO variable names the file outright, then
// XDG_CONFIG_HOME gives the user hive's base folder, then .config under HOME. The machine hive has
// a fixed path unless its own variable is set.
void TestPrefstore::hivePaths() {
    // The environment belongs to the whole process, so the four variables are saved and put back
    // at the end.
    const QByteArray saved[] = {qgetenv("PARLANTO_USER_HIVE"), qgetenv("PARLANTO_MACHINE_HIVE"),
                                qgetenv("XDG_CONFIG_HOME"), qgetenv("HOME")};
    qunsetenv("PARLANTO_USER_HIVE");
    qunsetenv("PARLANTO_MACHINE_HIVE");
    qputenv("HOME", "/home/tester");
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(hive_path(Hive::User), std::string("/home/tester/.config/ostvale/user.reg"));
    qputenv("XDG_CONFIG_HOME", "/xdg");
    QCOMPARE(hive_path(Hive::User), std::string("/xdg/ostvale/user.reg"));
    QCOMPARE(hive_path(Hive::Machine), std::string("/etc/ostvale/machine.reg"));
    // XDG_CONFIG_HOME is still set at this point, so the result shows which of the two wins.
    qputenv("PARLANTO_USER_HIVE", "/tmp/u.reg");
    qputenv("PARLANTO_MACHINE_HIVE", "/tmp/m.reg");
    QCOMPARE(hive_path(Hive::User), std::string("/tmp/u.reg"));
    QCOMPARE(hive_path(Hive::Machine), std::string("/tmp/m.reg"));
    QCOMPARE(std::string(hive_root(Hive::Machine)), std::string("HKEY_LOCAL_MACHINE"));

    // The order must match that of the saved values, as the loop pairs them by index.
    const char *names[] = {"PARLANTO_USER_HIVE", "PARLANTO_MACHINE_HIVE", "XDG_CONFIG_HOME",
                           "HOME"};
    for (int i = 0; i < 4; ++i) {
        // qgetenv gives a null array for a variable that was not set and an empty one for a
        // variable set to nothing. Testing for null restores the two cases differently.
        if (saved[i].isNull())
            qunsetenv(names[i]);
        else
            qputenv(names[i], saved[i]);
    }
}

// Creates a QCoreApplication without a GUI, so the tests run with no display. The moc file has to
// be included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestPrefstore)
#include "tst_prefstore.moc"
