/*
 * Calls the command-line parser and its three describing functions directly, without starting a
 * program. A test fills a table of ArgRecord entries whose destinations are its own variables,
 * hands it to parse(), and then compares both the returned Outcome and what was stored in those
 * variables. Where a _data function exists, its rows feed the test of the same name. Error marks
 * count columns of the line that the parser joins from the arguments: the default program name and
 * a blank take columns 0 to 8, so the first argument starts at 9.
 */
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <vector>

#include "args.h"

using namespace tollgate;

namespace {

// Holds copies of the three output buffers, taken after the call, so that an Outcome stays valid
// when the next parse() reuses them.
struct Outcome {
    bool ok = false;
    QByteArray line;
    QByteArray error;
    // Blanks up to the faulty place and carets under it; empty when there is nothing to point at.
    QByteArray mark;
};

Outcome parse(const QStringList &args, ArgRecord *table, int count,
              const QByteArray &program = "tollgate") {
    // All arguments are stored before the first pointer is taken, and storage outlives the call,
    // so the pointers in argv stay valid.
    std::vector<QByteArray> storage{program};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<const char *> argv;
    for (const QByteArray &a : storage)
        argv.push_back(a.constData());
    // Being static, error and mark still hold the text of the previous call, while line is
    // refilled with x. An output the parser did not empty would therefore reach the next
    // comparison.
    static char line[8192], error[256], mark[8192];
    std::memset(line, 'x', sizeof line);  // the outputs must be emptied, not appended to
    Outcome o;
    o.ok = parse_command_line(int(argv.size()), argv.data(), table, count, line, sizeof line, error,
                              sizeof error, mark, sizeof mark) == 1;
    o.line = line;
    o.error = error;
    o.mark = mark;
    return o;
}

// Column -1 stands for no mark at all. markAt(9, 4) is nine blanks and "^^^^".
QByteArray markAt(int column, int carets) {
    return column < 0 ? QByteArray() : QByteArray(column, ' ') + QByteArray(carets, '^');
}

// The version checker's option table.
struct TollgateOptions {
    // Each buffer holds one character less than its size, for the terminating zero: 79, 255 and
    // 1023.
    char version[80] = {};
    char title[256] = {};
    char message[1024] = {};
    // The entries point into this very object. A copy would carry pointers to the original's
    // buffers, so the struct has to be used in place and not copied.
    ArgRecord table[3] = {
        {"-version", nullptr, arg_str, version, "0", "\trequired VISA version", sizeof version},
        {"-title", nullptr, arg_str, title, "DODO Ruzovov Edizari", "\tmessage box title",
         sizeof title},
        {"-message", nullptr, arg_str, message, "", "\tdescriptive message", sizeof message},
    };
};

// One option of every type and an untagged file name.
struct MixedOptions {
    // Starting values that no default in the table produces, so an entry the parser did not fill
    // stands out.
    int32_t number = -1;
    double ratio = -1;
    int32_t flag = -1;
    int32_t verbose = -1;
    char file[32] = {};
    // Fields in order: tag, name, type, destination, default text, description and buffer size. A
    // null default makes an argument required, as the file is here; entries that are not strings
    // pass 0 as size.
    ArgRecord table[5] = {
        {"-n", nullptr, arg_int, &number, "0x10", "\tcount", 0},
        {"-r", "<ratio>", arg_dbl, &ratio, "1.5", nullptr, 0},
        {"-b", nullptr, arg_bool, &flag, "no", nullptr, 0},
        {"-v", nullptr, arg_lit, &verbose, "0", "\tverbose", 0},
        {nullptr, "<file>", arg_str, file, nullptr, "\tinput file", sizeof file},
    };
};

}  // namespace

class TestTollgateArgs : public QObject {
    Q_OBJECT

private slots:
    void tollgateTable_data();
    void tollgateTable();
    void mixedTable_data();
    void mixedTable();
    void booleanWords_data();
    void booleanWords();
    void tableErrors_data();
    void tableErrors();
    void numberDefaults_data();
    void numberDefaults();
    void requiredArguments();
    void untaggedWithDefault();
    void taggedLiteralWithName_data();
    void taggedLiteralWithName();
    void lineCopyAndProgramName();
    void outputsAreBounded();
    void syntax();
    void glossary();
    void dump();
};

// Values are listed for failing rows too: the buffers keep what was stored before the error, and
// the defaults elsewhere.
void TestTollgateArgs::tollgateTable_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<int>("markColumn");
    QTest::addColumn<int>("carets");

    const QByteArray dodo = "DODO Ruzovov Edizari";
    QTest::newRow("no options") << QStringList() << true << QByteArray("0") << dodo << QByteArray()
                                << QByteArray() << -1 << 0;
    QTest::newRow("any order") << QStringList{"-message", "hi",       "-title",
                                              "Setup",    "-version", "4.6"}
                               << true << QByteArray("4.6") << QByteArray("Setup")
                               << QByteArray("hi") << QByteArray() << -1 << 0;
    // Arguments with whitespace are put in quotes when the line is joined, which keeps double
    // blanks and tabs.
    QTest::newRow("arguments with whitespace kept whole")
        << QStringList{"-title", "My Setup", "-message", "Install  it\tfirst"} << true
        << QByteArray("0") << QByteArray("My Setup") << QByteArray("Install  it\tfirst")
        << QByteArray() << -1 << 0;
    // "tollgate -message 'it's here' ": the value ends at the quote, "s here'" is left.
    QTest::newRow("quote and space in a value")
        << QStringList{"-message", "it's here"} << false << QByteArray("0") << dodo
        << QByteArray("it") << QByteArray("unexpected argument") << 22 << 1;
    // "tollgate -message 'see -version doc' -version 4.1 ": the first -version is taken.
    QTest::newRow("tag inside a value")
        << QStringList{"-message", "see -version doc", "-version", "4.1"} << false
        << QByteArray("doc'") << dodo << QByteArray() << QByteArray("repeat tag") << 37 << 8;
    // In "tollgate -version 1 -version 2 " the second tag starts at 9 + 8 + 1 + 1 + 1 = 20 and is
    // 8 long. The first value has been stored already.
    QTest::newRow("tag twice") << QStringList{"-version", "1", "-version", "2"} << false
                               << QByteArray("1") << dodo << QByteArray()
                               << QByteArray("repeat tag") << 20 << 8;
    // A missing value is marked with a single caret right behind its tag, 9 + 8 = 17; a version
    // that does not fit is marked at the same spot.
    QTest::newRow("tag followed by nothing")
        << QStringList{"-version"} << false << QByteArray("0") << dodo << QByteArray()
        << QByteArray("invalid -version<string> argument") << 17 << 1;
    QTest::newRow("unknown option") << QStringList{"-foo", "x"} << false << QByteArray("0") << dodo
                                    << QByteArray() << QByteArray("unexpected argument") << 9 << 4;
    // Without whitespace the argument is not quoted, so its own quote opens the value, which runs
    // to the end of the line and takes the closing blank: "abc ". The word is reported as
    // unexpected all the same, at 9 + 6 + 1 = 16.
    QTest::newRow("unterminated quote")
        << QStringList{"-title", "'abc"} << false << QByteArray("0") << QByteArray("abc ")
        << QByteArray() << QByteArray("unexpected argument") << 16 << 4;

    // Values that do not fit their buffer are rejected, never cut.
    const QString v79(79, '9'), v80(80, '9');
    QTest::newRow("version of 79") << QStringList{"-version", v79} << true << v79.toLatin1() << dodo
                                   << QByteArray() << QByteArray() << -1 << 0;
    QTest::newRow("version of 80")
        << QStringList{"-version", v80} << false << QByteArray("0") << dodo << QByteArray()
        << QByteArray("invalid -version<string> argument") << 17 << 1;
    const QString t255(255, 't'), t256(256, 't');
    QTest::newRow("title of 255") << QStringList{"-title", t255} << true << QByteArray("0")
                                  << t255.toLatin1() << QByteArray() << QByteArray() << -1 << 0;
    QTest::newRow("title of 256") << QStringList{"-title", t256} << false << QByteArray("0") << dodo
                                  << QByteArray() << QByteArray("invalid -title<string> argument")
                                  << 15 << 1;
    // 205 times 5 characters are 1025, cut to 1023, the most the message buffer takes. The cut
    // falls inside a word, so the value does not end in a blank.
    const QString m1023 = QString("word ").repeated(205).left(1023);
    const QString m1024 = m1023 + "x";
    QTest::newRow("message of 1023 with spaces")
        << QStringList{"-message", m1023} << true << QByteArray("0") << dodo << m1023.toLatin1()
        << QByteArray() << -1 << 0;
    QTest::newRow("message of 1024 with spaces")
        << QStringList{"-message", m1024} << false << QByteArray("0") << dodo << QByteArray()
        << QByteArray("invalid -message<string> argument") << 17 << 1;
    // Without blanks the value goes into the line unquoted; the limit is the same.
    QTest::newRow("word of 1024") << QStringList{"-message", QString(1024, 'w')} << false
                                  << QByteArray("0") << dodo << QByteArray()
                                  << QByteArray("invalid -message<string> argument") << 17 << 1;
}

void TestTollgateArgs::tollgateTable() {
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, error);
    QFETCH(int, markColumn);
    QFETCH(int, carets);

    TollgateOptions o;
    Outcome r = parse(args, o.table, 3);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
    QCOMPARE(r.mark, markAt(markColumn, carets));
    QCOMPARE(QByteArray(o.version), version);
    QCOMPARE(QByteArray(o.title), title);
    QCOMPARE(QByteArray(o.message), message);
}

// The defaults come out as 16, 1.5, 0 and 0; failing rows show them for options that stored
// nothing else.
void TestTollgateArgs::mixedTable_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("number");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("flag");
    QTest::addColumn<int>("verbose");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<int>("markColumn");
    QTest::addColumn<int>("carets");

    QTest::newRow("defaults") << QStringList{"in.txt"} << true << 16 << 1.5 << 0 << 0
                              << QByteArray("in.txt") << QByteArray() << -1 << 0;
    // An untagged argument is whatever remains once the tagged ones are taken, so the file may
    // stand before the options.
    QTest::newRow("all given, file first")
        << QStringList{"in.txt", "-v", "-b", "Yes", "-r", "2.25", "-n", "42"} << true << 42 << 2.25
        << 1 << 1 << QByteArray("in.txt") << QByteArray() << -1 << 0;
    // A leading 0 means octal, so 010 is 8; 0x means hexadecimal, so -0x1F in the next row is -31.
    QTest::newRow("octal") << QStringList{"-n", "010", "f"} << true << 8 << 1.5 << 0 << 0
                           << QByteArray("f") << QByteArray() << -1 << 0;
    QTest::newRow("hexadecimal, negative") << QStringList{"-n", "-0x1F", "f"} << true << -31 << 1.5
                                           << 0 << 0 << QByteArray("f") << QByteArray() << -1 << 0;
    // The number ends where its digits do: 12 goes to -n, "abc" is left and becomes the file, and
    // then the "f" at column 18 has no entry to go to.
    QTest::newRow("number glued to text")
        << QStringList{"-n", "12abc", "f"} << false << 12 << 1.5 << 0 << 0 << QByteArray("abc")
        << QByteArray("unexpected argument") << 18 << 1;
    // 4294967296 is 2^32, beyond 32 bits. The file stays empty, as the error in a tagged option
    // stops the parser before untagged arguments are read.
    QTest::newRow("number out of range")
        << QStringList{"-n", "4294967296", "f"} << false << 16 << 1.5 << 0 << 0 << QByteArray()
        << QByteArray("invalid -n<int> argument") << 11 << 1;
    QTest::newRow("exponent") << QStringList{"-r", "1e3", "f"} << true << 16 << 1000.0 << 0 << 0
                              << QByteArray("f") << QByteArray() << -1 << 0;
    // A number cut off after its prefix is no number at all, not a number and a
    // leftover word.
    for (const char *n : {"0x", "-0x", "+0X", "0xg", "0x-1"}) {
        QTest::newRow(qPrintable(QString("int %1").arg(n)))
            << QStringList{"-n", n, "f"} << false << 16 << 1.5 << 0 << 0 << QByteArray()
            << QByteArray("invalid -n<int> argument") << 11 << 1;
    }
    // For doubles the exponent needs digits as well, in the decimal form (1e+) and the hexadecimal
    // one (0x1.8p+).
    for (const char *n : {"1e", "1e+", "2.E-", "1ex", "0x", "-0X", "0x1p", "0x1.8p+"}) {
        QTest::newRow(qPrintable(QString("double %1").arg(n)))
            << QStringList{"-r", n, "f"} << false << 16 << 1.5 << 0 << 0 << QByteArray()
            << QByteArray("invalid -r<ratio> argument") << 11 << 1;
    }
    // "00" is a whole octal number; the x after it is a word of its own.
    QTest::newRow("octal 0 before x")
        << QStringList{"-n", "00x", "f"} << false << 0 << 1.5 << 0 << 0 << QByteArray("x")
        << QByteArray("unexpected argument") << 16 << 1;
    // 0x1.8 is 1.5, and p1 doubles it: 3.0.
    QTest::newRow("hexadecimal double") << QStringList{"-r", "0x1.8p1", "f"} << true << 16 << 3.0
                                        << 0 << 0 << QByteArray("f") << QByteArray() << -1 << 0;
    // Underflow loses precision only; overflow has no value to store.
    QTest::newRow("double underflow, subnormal")
        << QStringList{"-r", "1e-310", "f"} << true << 16 << 1e-310 << 0 << 0 << QByteArray("f")
        << QByteArray() << -1 << 0;
    QTest::newRow("double underflow to zero")
        << QStringList{"-r", "-1e-400", "f"} << true << 16 << -0.0 << 0 << 0 << QByteArray("f")
        << QByteArray() << -1 << 0;
    // The largest double is about 1.8e308, so 1e309 cannot be stored and the default stays.
    QTest::newRow("double overflow")
        << QStringList{"-r", "1e309", "f"} << false << 16 << 1.5 << 0 << 0 << QByteArray()
        << QByteArray("invalid -r<ratio> argument") << 11 << 1;
    QTest::newRow("negative double overflow")
        << QStringList{"-r", "-1e309", "f"} << false << 16 << 1.5 << 0 << 0 << QByteArray()
        << QByteArray("invalid -r<ratio> argument") << 11 << 1;
    QTest::newRow("smallest int") << QStringList{"-n", "-2147483648", "f"} << true << INT32_MIN
                                  << 1.5 << 0 << 0 << QByteArray("f") << QByteArray() << -1 << 0;
    QTest::newRow("int below range")
        << QStringList{"-n", "-2147483649", "f"} << false << 16 << 1.5 << 0 << 0 << QByteArray()
        << QByteArray("invalid -n<int> argument") << 11 << 1;
    QTest::newRow("not a number") << QStringList{"-r", "fast", "f"} << false << 16 << 1.5 << 0 << 0
                                  << QByteArray() << QByteArray("invalid -r<ratio> argument") << 11
                                  << 1;
    // Column 12 is the end of "tollgate -v ", where the file should have followed. -v was stored
    // before the lack of a file was noticed, hence verbose is 1.
    QTest::newRow("file missing") << QStringList{"-v"} << false << 16 << 1.5 << 0 << 1
                                  << QByteArray() << QByteArray("<file> argument expected") << 12
                                  << 1;
    // 32 characters need 33 bytes with the terminating zero, one more than the buffer has. An
    // untagged value is marked over its whole length, here 32 carets.
    QTest::newRow("file too long for its buffer")
        << QStringList{QString(32, 'f')} << false << 16 << 1.5 << 0 << 0 << QByteArray()
        << QByteArray("invalid <file> argument") << 9 << 32;
    QTest::newRow("two files") << QStringList{"a", "b"} << false << 16 << 1.5 << 0 << 0
                               << QByteArray("a") << QByteArray("unexpected argument") << 11 << 1;
}

void TestTollgateArgs::mixedTable() {
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(int, number);
    QFETCH(double, ratio);
    QFETCH(int, flag);
    QFETCH(int, verbose);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, error);
    QFETCH(int, markColumn);
    QFETCH(int, carets);

    MixedOptions o;
    Outcome r = parse(args, o.table, 5);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
    QCOMPARE(r.mark, markAt(markColumn, carets));
    QCOMPARE(o.number, number);
    QCOMPARE(o.ratio, ratio);
    QCOMPARE(o.flag, flag);
    QCOMPARE(o.verbose, verbose);
    QCOMPARE(QByteArray(o.file), file);
}

void TestTollgateArgs::booleanWords_data() {
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("expected");  // -1: rejected

    // A word counts when it is a leading part of YES, TRUE or ON in either case, so "Ye" and "TRU"
    // will do. The next list does the same for NO, FALSE and OFF.
    for (const char *w : {"YES", "yes", "Y", "y", "Ye", "T", "true", "TRU", "ON", "On"})
        QTest::newRow(w) << QString(w) << 1;
    for (const char *w : {"NO", "no", "N", "F", "false", "FALS", "OFF", "off", "OF"})
        QTest::newRow(w) << QString(w) << 0;
    // "O" could begin ON as well as OFF, so it is refused. So are words longer than the full ones,
    // and digits.
    for (const char *w : {"O", "o", "FALSEHOOD", "YESS", "ONN", "TRUEE", "1", "0", "x"})
        QTest::newRow(w) << QString(w) << -1;
}

void TestTollgateArgs::booleanWords() {
    QFETCH(QString, word);
    QFETCH(int, expected);

    // As a value behind a tag, whose default is the other state.
    int32_t flag = -1;
    // The default is the opposite of the expected state, so the right result can only come from
    // the argument.
    ArgRecord table[] = {
        {"-b", nullptr, arg_bool, &flag, expected == 1 ? "off" : "yes", nullptr, 0}};
    Outcome r = parse({"-b", word}, table, 1);
    QCOMPARE(r.ok, expected >= 0);
    // A refused word leaves the default in place: expected is -1 then, the default is "yes", and
    // flag must be 1.
    QCOMPARE(flag, expected >= 0 ? expected : (expected == 1 ? 0 : 1));
    if (expected < 0) {
        QCOMPARE(r.error, QByteArray("invalid -b<bool> argument"));
        QCOMPARE(r.mark, markAt(11, 1));
    }

    // As a default text.
    const QByteArray text = word.toLatin1();
    ArgRecord withDefault[] = {{"-b", nullptr, arg_bool, &flag, text.constData(), nullptr, 0}};
    flag = -1;
    r = parse({}, withDefault, 1);
    QCOMPARE(r.ok, expected >= 0);
    // A default that cannot be read is not stored, so flag keeps the -1 set above, which is also
    // the value of expected.
    QCOMPARE(flag, expected);
    if (expected < 0)
        QCOMPARE(r.error, "arg[0].defaultstr == \"" + text + "\", invalid bool");
}

// Errors name the entry as arg[1], since tableErrors() puts the faulty entry second, behind a good
// one.
void TestTollgateArgs::tableErrors_data() {
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("defaultText");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("empty tag") << QByteArray("") << int(arg_int) << QByteArray("1")
                               << QByteArray("arg[1], invalid tag \"\"");
    QTest::newRow("tag after a space") << QByteArray(" -x") << int(arg_int) << QByteArray("1")
                                       << QByteArray("arg[1], invalid tag \" -x\"");
    QTest::newRow("tag after a tab") << QByteArray("\t-x") << int(arg_str) << QByteArray("1")
                                     << QByteArray("arg[1], invalid tag \"\t-x\"");
    QTest::newRow("int with text left")
        << QByteArray("-x") << int(arg_int) << QByteArray("12abc")
        << QByteArray("arg[1].defaultstr == \"12abc\", invalid int");
    QTest::newRow("int without digits") << QByteArray("-x") << int(arg_int) << QByteArray("")
                                        << QByteArray("arg[1].defaultstr == \"\", invalid int");
    QTest::newRow("int out of range")
        << QByteArray("-x") << int(arg_int) << QByteArray("2147483648")
        << QByteArray("arg[1].defaultstr == \"2147483648\", invalid int");
    // A literal's default is read as an int, and the message calls it one.
    QTest::newRow("literal") << QByteArray("-x") << int(arg_lit) << QByteArray("on")
                             << QByteArray("arg[1].defaultstr == \"on\", invalid int");
    QTest::newRow("double") << QByteArray("-x") << int(arg_dbl) << QByteArray("1.5.2")
                            << QByteArray("arg[1].defaultstr == \"1.5.2\", invalid double");
    QTest::newRow("bool") << QByteArray("-x") << int(arg_bool) << QByteArray("maybe")
                          << QByteArray("arg[1].defaultstr == \"maybe\", invalid bool");
    // Eight characters and the zero need nine bytes; the destination has eight.
    QTest::newRow("string too long for its buffer")
        << QByteArray("-x") << int(arg_str) << QByteArray("12345678")
        << QByteArray("arg[1].defaultstr == \"12345678\", invalid string");
}

void TestTollgateArgs::tableErrors() {
    QFETCH(QByteArray, tag);
    QFETCH(int, type);
    QFETCH(QByteArray, defaultText);
    QFETCH(QByteArray, error);

    // Room for a number of any type, or a text of seven characters.
    alignas(double) char value[8] = {};
    // Three values tell how far the parser came: 0 nothing stored, 7 the default, 1 the argument.
    // Tags are checked before any default is stored, so a bad tag leaves 0; a bad default leaves
    // 7, as the entry before it was already filled.
    int32_t first = 0;
    ArgRecord table[] = {
        {"-a", nullptr, arg_int, &first, "7", nullptr, 0},
        {tag.constData(), nullptr, ArgType(type), value, defaultText.constData(), nullptr,
         sizeof value},
    };
    Outcome r = parse({"-a", "1"}, table, 2);
    QVERIFY(!r.ok);
    QCOMPARE(r.error, error);
    // A mistake in the table has no place on the command line, so nothing is marked.
    QCOMPARE(r.mark, QByteArray());
    // The table is checked before any argument is read.
    QCOMPARE(first, tag.isEmpty() || QByteArray(" \t").contains(tag.at(0)) ? 0 : 7);
}

void TestTollgateArgs::numberDefaults_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    // A double holds any 32-bit int exactly, so one column serves both types.
    QTest::addColumn<double>("value");  // as stored, when ok

    QTest::newRow("int hexadecimal") << int(arg_int) << QByteArray("0x10") << true << 16.0;
    QTest::newRow("int octal, negative") << int(arg_int) << QByteArray("-010") << true << -8.0;
    QTest::newRow("int smallest") << int(arg_int) << QByteArray("-2147483648") << true
                                  << -2147483648.0;
    QTest::newRow("int below range") << int(arg_int) << QByteArray("-2147483649") << false << 0.0;
    QTest::newRow("int cut-off hexadecimal") << int(arg_int) << QByteArray("0x") << false << 0.0;
    QTest::newRow("literal cut-off hexadecimal")
        << int(arg_lit) << QByteArray("-0xg") << false << 0.0;
    QTest::newRow("double underflow") << int(arg_dbl) << QByteArray("1e-310") << true << 1e-310;
    QTest::newRow("double overflow") << int(arg_dbl) << QByteArray("1e309") << false << 0.0;
    QTest::newRow("double exponent without digits")
        << int(arg_dbl) << QByteArray("1e+") << false << 0.0;
    QTest::newRow("double cut-off hexadecimal") << int(arg_dbl) << QByteArray("0X") << false << 0.0;
}

void TestTollgateArgs::numberDefaults() {
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(double, value);

    int32_t number = -1;
    double real = -1;
    // The destination must match the type, since the parser gets only an untyped pointer and the
    // type tells it what to write there.
    void *destination = type == arg_dbl ? static_cast<void *>(&real) : &number;
    ArgRecord table[] = {{"-x", nullptr, ArgType(type), destination, text.constData(), nullptr, 0}};
    Outcome r = parse({}, table, 1);
    QCOMPARE(r.ok, ok);
    if (!ok) {
        QCOMPARE(r.error, "arg[0].defaultstr == \"" + text + "\", invalid " +
                              (type == arg_dbl ? "double" : "int"));
        // A refused default is not stored, so the variable keeps its starting -1.
        value = -1;
    }
    if (type == arg_dbl)
        QCOMPARE(real, value);
    else
        QCOMPARE(number, int32_t(value));
}

void TestTollgateArgs::requiredArguments() {
    int32_t count = 5;
    int32_t literal = 0;
    ArgRecord table[] = {
        {"-x", nullptr, arg_int, &count, nullptr, nullptr, 0},
        {nullptr, "go", arg_lit, &literal, nullptr, nullptr, 0},
    };
    Outcome r = parse({}, table, 2);
    QVERIFY(!r.ok);
    QCOMPARE(r.error, QByteArray("missing -x<int> argument"));
    // The line is just "tollgate " here, so the mark stands at its end, column 9.
    QCOMPARE(r.mark, markAt(9, 1));

    r = parse({"-x", "3", "stop"}, table, 2);
    QVERIFY(!r.ok);
    // An untagged literal must be its name. In "tollgate -x 3 stop " the word "stop" fills columns
    // 14 to 17; -x has been read by then, so count is 3.
    QCOMPARE(r.error, QByteArray("invalid go argument"));
    QCOMPARE(r.mark, markAt(14, 4));
    QCOMPARE(count, 3);

    r = parse({"go", "-x", "3"}, table, 2);
    QVERIFY(r.ok);
    QCOMPARE(literal, 1);
}

void TestTollgateArgs::untaggedWithDefault() {
    // An untagged value that cannot be read leaves the entry at its default, and the
    // word to the entries after it.
    int32_t count = -1;
    char file[16] = {};
    ArgRecord table[] = {
        {nullptr, "<count>", arg_int, &count, "5", nullptr, 0},
        {nullptr, "<file>", arg_str, file, nullptr, nullptr, sizeof file},
    };
    Outcome r = parse({"in.txt"}, table, 2);
    QVERIFY2(r.ok, r.error.constData());
    QCOMPARE(count, 5);
    QCOMPARE(QByteArray(file), QByteArray("in.txt"));

    r = parse({"7", "out.txt"}, table, 2);
    QVERIFY2(r.ok, r.error.constData());
    QCOMPARE(count, 7);
    QCOMPARE(QByteArray(file), QByteArray("out.txt"));

    // Alone, the unread word is what is left over.
    count = -1;
    // With a table length of 1 the file entry is out of play, and nothing can take the word.
    r = parse({"many"}, table, 1);
    QVERIFY(!r.ok);
    QCOMPARE(r.error, QByteArray("unexpected argument"));
    QCOMPARE(r.mark, markAt(9, 4));
    QCOMPARE(count, 5);
    r = parse({}, table, 1);
    QVERIFY2(r.ok, r.error.constData());
}

void TestTollgateArgs::taggedLiteralWithName_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("literal");
    QTest::addColumn<int>("markColumn");  // of "invalid -vloud argument"

    QTest::newRow("left out") << QStringList() << true << 0 << -1;
    QTest::newRow("name behind the tag") << QStringList{"-v", "loud"} << true << 1 << -1;
    // The tag alone already stores 1; a failing name does not take it back.
    QTest::newRow("other word") << QStringList{"-v", "quiet"} << false << 1 << 11;
    // The name must match as a whole and in the same case, unlike the words of a bool, which may
    // be shortened and written in either case.
    QTest::newRow("name as a leading part") << QStringList{"-v", "louder"} << false << 1 << 11;
    QTest::newRow("name in other case") << QStringList{"-v", "LOUD"} << false << 1 << 11;
    // The name is looked for behind the tag only. In "tollgate loud -v " that place is column 16;
    // with the tag first it is 9 + 2 = 11.
    QTest::newRow("name before the tag") << QStringList{"loud", "-v"} << false << 1 << 16;
}

void TestTollgateArgs::taggedLiteralWithName() {
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(int, literal);
    QFETCH(int, markColumn);

    int32_t value = -1;
    ArgRecord table[] = {{"-v", "loud", arg_lit, &value, "0", nullptr, 0}};
    Outcome r = parse(args, table, 1);
    QCOMPARE(r.ok, ok);
    QCOMPARE(value, literal);
    // Tag and name run together without a blank in the message.
    QCOMPARE(r.error, ok ? QByteArray() : QByteArray("invalid -vloud argument"));
    QCOMPARE(r.mark, markAt(markColumn, 1));
}

void TestTollgateArgs::lineCopyAndProgramName() {
    TollgateOptions o;
    Outcome r = parse({"-title", "a b", "-version", "4.6"}, o.table, 3, "/opt/my tools/tollgate");
    QVERIFY2(r.ok, r.error.constData());
    // Each part is followed by a blank, also the last, and one that holds a blank is quoted, the
    // program name included.
    QCOMPARE(r.line, QByteArray("'/opt/my tools/tollgate' -title 'a b' -version 4.6 "));
    QCOMPARE(QByteArray(o.title), QByteArray("a b"));
    // A program name that holds a tag is blanked before the tags are searched.
    TollgateOptions p;
    r = parse({"-version", "5"}, p.table, 3, "/tmp/-title/tollgate");
    QVERIFY2(r.ok, r.error.constData());
    QCOMPARE(QByteArray(p.version), QByteArray("5"));
}

void TestTollgateArgs::outputsAreBounded() {
    TollgateOptions o;
    const QByteArray program = "tollgate";
    const char *argv[] = {program.constData(), "-foo", "some-long-value"};
    // The parser is told 11, 7 and 10 bytes. That leaves room for "tollgate -", "unexpe" and nine
    // blanks, each with its terminating zero; the caret at column 9 no longer fits.
    char line[12], error[8], mark[11];
    std::memset(line, '#', sizeof line);
    std::memset(error, '#', sizeof error);
    std::memset(mark, '#', sizeof mark);
    // Each buffer is passed one byte short; the last byte must stay untouched.
    QCOMPARE(parse_command_line(3, argv, o.table, 3, line, sizeof line - 1, error, sizeof error - 1,
                                mark, sizeof mark - 1),
             0);
    QCOMPARE(QByteArray(line), QByteArray("tollgate -"));
    QCOMPARE(QByteArray(error), QByteArray("unexpe"));
    QCOMPARE(QByteArray(mark), QByteArray("         "));
    // The # written beforehand is still there, so nothing was stored past the stated size.
    QCOMPARE(line[sizeof line - 1], '#');
    QCOMPARE(error[sizeof error - 1], '#');
    QCOMPARE(mark[sizeof mark - 1], '#');
    // No outputs at all.
    QCOMPARE(parse_command_line(3, argv, o.table, 3, nullptr, 0, nullptr, 0, nullptr, 0), 0);
}

void TestTollgateArgs::syntax() {
    TollgateOptions t;
    // Brackets mean optional, that is, with a default. An entry without a name shows its type.
    QCOMPARE(QByteArray(describe_syntax(t.table, 3)),
             QByteArray("[-version<string>] [-title<string>] [-message<string>]"));
    MixedOptions m;
    // A name such as <ratio> takes the place of the type; a literal shows its tag alone. The file
    // has no default and so no brackets.
    QCOMPARE(QByteArray(describe_syntax(m.table, 5)),
             QByteArray("[-n<int>] [-r<ratio>] [-b<bool>] [-v] <file>"));
    // Neither tag nor name: left out.
    ArgRecord anonymous[] = {{nullptr, nullptr, arg_int, nullptr, nullptr, nullptr, 0},
                             {"-q", nullptr, arg_lit, nullptr, nullptr, nullptr, 0}};
    QCOMPARE(QByteArray(describe_syntax(anonymous, 2)), QByteArray("-q"));

    // A summary longer than its buffer is cut to 1023 characters.
    std::vector<ArgRecord> many(200,
                                ArgRecord{"-option", nullptr, arg_str, nullptr, "x", nullptr, 0});
    // One entry takes 17 characters, with a blank between entries, so 200 of them would need 3599.
    const QByteArray cut = describe_syntax(many.data(), int(many.size()));
    QCOMPARE(cut.size(), 1023);
    QVERIFY(cut.startsWith("[-option<string>] [-option<string>]"));
}

void TestTollgateArgs::glossary() {
    TollgateOptions t;
    // The prefix starts each line; the tab before a description comes from the table's own text.
    QCOMPARE(QByteArray(describe_glossary(t.table, 3, "  ")),
             QByteArray("  -version<string>\trequired VISA version\n"
                        "  -title<string>\tmessage box title\n"
                        "  -message<string>\tdescriptive message\n"));
    MixedOptions m;
    // -r and -b have no description and are left out; a null prefix adds nothing.
    QCOMPARE(QByteArray(describe_glossary(m.table, 5, nullptr)),
             QByteArray("-n<int>\tcount\n-v\tverbose\n<file>\tinput file\n"));
    // 400 lines of 47 characters would be 18800, so the text is cut, to 8191.
    std::vector<ArgRecord> many(400, ArgRecord{"-option", nullptr, arg_str, nullptr, "x",
                                               "\ta description of this option", 0});
    QCOMPARE(QByteArray(describe_glossary(many.data(), int(many.size()), "  ")).size(), 8191);
}

void TestTollgateArgs::dump() {
    MixedOptions m;
    // Parsed first so that the dump shows stored values: flag and verbose come from arguments, 16
    // and 1.5 from defaults.
    QVERIFY(parse({"-v", "-b", "on", "in.txt"}, m.table, 5).ok);
    ArgRecord table[7];
    // The copied entries still point into m, which lives until the end of the test.
    std::copy(std::begin(m.table), std::end(m.table), table);
    // A null destination has no value to print and is shown as NULL.
    table[5] = {"-z", nullptr, arg_int, nullptr, nullptr, nullptr, 0};
    // No size given: the text is read up to its terminating zero.
    char preset[] = "preset";
    table[6] = {"-s", nullptr, arg_str, preset, nullptr, nullptr, 0};

    char *text = nullptr;
    size_t size = 0;
    // open_memstream() allocates the text itself; here pointer and size are read only after
    // fclose() has brought them up to date, and the caller has to free the buffer.
    std::FILE *stream = open_memstream(&text, &size);
    QVERIFY(stream);
    dump_arg_table(stream, table, 7);
    std::fclose(stream);
    const QByteArray out(text, qsizetype(size));
    std::free(text);
    QCOMPARE(
        out,
        QByteArray(
            "  0: \"-n\"            NULL               arg_int = 16         \"\tcount\"\n"
            "  1: \"-r\"            \"<ratio>\"          arg_dbl = 1.500000   NULL\n"
            "  2: \"-b\"            NULL              arg_bool = 1          NULL\n"
            "  3: \"-v\"            NULL               arg_lit = 1          \"\tverbose\"\n"
            "  4: NULL            \"<file>\"           arg_str = \"in.txt\"   \"\tinput file\"\n"
            "  5: \"-z\"            NULL               arg_int = NULL       NULL\n"
            "  6: \"-s\"            NULL               arg_str = \"preset\"   NULL\n"));
}

QTEST_GUILESS_MAIN(TestTollgateArgs)
#include "tst_tollgate_args.moc"
