// The GPIB backend's parsing, without I/O: the configuration file and what a
// "++" controller answers.
#include <QtTest>

#include "gpib_config.h"
#include "plusplus_protocol.h"

using namespace pvisa::gpib;

// Feeds fixed text to the configuration parser and the "++" protocol helpers and compares what
// comes back. For the table-driven tests Qt Test first runs the function ending in _data, then the
// test of that name once for each row. Parsed boards are flattened into one string, so that a row
// can state its whole expected result. The remaining tests call the helpers directly, and one of
// them changes the environment variables that the path lookup reads.
Q_DECLARE_METATYPE(std::string)

class TestGpibParsing : public QObject {
    Q_OBJECT

private slots:
    void configLines_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<QString>("boards");  // "board link gap baud; …"
        QTest::addColumn<QStringList>("problems");
        // Without settings a board gets the defaults, an end gap of 40 ms and 115200 baud.
        QTest::newRow("serial") << std::string("GPIB0 = ASRL/dev/ttyUSB0::INSTR\n")
                                << "0 ASRL/dev/ttyUSB0::INSTR 40 115200" << QStringList{};
        // The link is compared in its canonical form, in which TCPIP has become TCPIP0.
        QTest::newRow("socket, comment, letter case")
            << std::string("  gpib1=TCPIP::192.0.2.20::1234::SOCKET   # the rack\n")
            << "1 TCPIP0::192.0.2.20::1234::SOCKET 40 115200" << QStringList{};
        QTest::newRow("settings") << std::string("GPIB2 = ASRL3::INSTR end_gap_ms=60 baud=9600\n")
                                  << "2 ASRL3::INSTR 60 9600" << QStringList{};
        QTest::newRow("comments and blank lines")
            << std::string("# boards\n\n   \nGPIB0 = ASRL/dev/ttyACM0::INSTR # usb\n")
            << "0 ASRL/dev/ttyACM0::INSTR 40 115200" << QStringList{};
        QTest::newRow("first line of a board counts")
            << std::string("GPIB0 = ASRL/dev/ttyUSB0::INSTR\nGPIB0 = ASRL/dev/ttyUSB1::INSTR\n")
            << "0 ASRL/dev/ttyUSB0::INSTR 40 115200"
            << QStringList{"line 2: GPIB0 is configured on an earlier line"};
        QTest::newRow("bad lines skipped, good ones kept")
            << std::string(
                   "GPIB = ASRL1::INSTR\n"
                   "GPIB0 ASRL1::INSTR\n"
                   "GPIB100 = ASRL1::INSTR\n"
                   "GPIB0 = USB0::0x1::0x2::SN::INSTR\n"
                   "GPIB0 = TCPIP::host::INSTR\n"
                   "GPIB0 = ASRL1::INSTR speed=9600\n"
                   "GPIB0 = ASRL1::INSTR end_gap_ms=0\n"
                   "GPIB0 = ASRL1::INSTR baud=fast\n"
                   "GPIB3 = ASRL1::INSTR\n")
            << "3 ASRL1::INSTR 40 115200"
            << QStringList{"line 1: not of the form GPIB<board> = <adapter link>",
                           "line 2: not of the form GPIB<board> = <adapter link>",
                           "line 3: not of the form GPIB<board> = <adapter link>",
                           "line 4: 'USB0::0x1::0x2::SN::INSTR' is neither a serial "
                           "(ASRL…::INSTR) nor a socket (TCPIP::host::port::SOCKET) resource",
                           "line 5: 'TCPIP::host::INSTR' is neither a serial (ASRL…::INSTR) nor "
                           "a socket (TCPIP::host::port::SOCKET) resource",
                           "line 6: unknown setting 'speed=9600' (end_gap_ms=1…10000, "
                           "baud=50…4000000)",
                           "line 7: unknown setting 'end_gap_ms=0' (end_gap_ms=1…10000, "
                           "baud=50…4000000)",
                           "line 8: unknown setting 'baud=fast' (end_gap_ms=1…10000, "
                           "baud=50…4000000)"};
    }
    void configLines() {
        QFETCH(std::string, text);
        QFETCH(QString, boards);
        QFETCH(QStringList, problems);
        std::vector<std::string> found;
        QStringList got;
        // Good boards come back as the result, while found collects a message for each rejected
        // line.
        for (const BoardConfig &b : parseConfig(text, found))
            got << QString("%1 %2 %3 %4")
                       .arg(b.board)
                       .arg(QString::fromStdString(b.link.canonical))
                       .arg(b.endGapMs)
                       .arg(b.baud);
        QCOMPARE(got.join("; "), boards);
        QStringList gotProblems;
        for (const std::string &p : found)
            gotProblems << QString::fromStdString(p);
        // Compares the lists in order, so problems have to come in the order of the lines.
        QCOMPARE(gotProblems, problems);
    }

    void configPath() {
        qputenv("PARLANTO_VISA_GPIB", "/etc/my-gpib.conf");
        QCOMPARE(pvisa::gpib::configPath(), std::string("/etc/my-gpib.conf"));
        // Each source is removed before the next one is set, so the expected path can come only
        // from the source being checked.
        qunsetenv("PARLANTO_VISA_GPIB");
        qputenv("XDG_CONFIG_HOME", "/home/u/cfg");
        QCOMPARE(pvisa::gpib::configPath(), std::string("/home/u/cfg/ostvale/visa-gpib.conf"));
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", "/home/u");
        QCOMPARE(pvisa::gpib::configPath(), std::string("/home/u/.config/ostvale/visa-gpib.conf"));
    }

    void statusByte_data() {
        QTest::addColumn<std::string>("line");
        QTest::addColumn<int>("value");  // -1: not a status byte
        QTest::newRow("plain") << std::string("16") << 16;
        QTest::newRow("zero") << std::string("0") << 0;
        QTest::newRow("highest") << std::string("255") << 255;
        QTest::newRow("blanks") << std::string(" 81\t") << 81;
        QTest::newRow("too big") << std::string("256") << -1;
        QTest::newRow("negative") << std::string("-1") << -1;
        QTest::newRow("hex") << std::string("0x10") << -1;
        QTest::newRow("text") << std::string("Prologix") << -1;
        QTest::newRow("empty") << std::string("") << -1;
        // Four characters are refused although the value would be 16; the highest status byte,
        // 255, needs three.
        QTest::newRow("long") << std::string("0016") << -1;
    }
    void statusByte() {
        QFETCH(std::string, line);
        QFETCH(int, value);
        const auto stb = parseStatusByte(line);
        // -1 can stand for "no value" because a status byte lies between 0 and 255.
        QCOMPARE(stb ? int(*stb) : -1, value);
    }

    // Replies come in pieces, with CR LF and stray NULs; a line too long for
    // a controller reply is garbage.
    void replyLines() {
        // The literal is split because "\016" would be a single octal character. The length 4
        // counts NUL, '1', '6' and CR, which a plain C string would cut off at the NUL.
        std::string rx(
            "\0"
            "16\r",
            4);
        std::string line;
        bool overflow = false;
        // CR alone does not end a line: takeLine returns false and leaves the piece in rx for the
        // rest to be appended.
        QVERIFY(!takeLine(rx, line, overflow));
        QVERIFY(!overflow);
        // The line feed completes "16"; the NUL after it must not show up in the next line.
        rx += std::string("\n\0", 2) + "Prologix GPIB-USB Controller version 6.107\r\n";
        QVERIFY(takeLine(rx, line, overflow));
        QCOMPARE(line, std::string("16"));
        QVERIFY(takeLine(rx, line, overflow));
        QCOMPARE(line, std::string("Prologix GPIB-USB Controller version 6.107"));
        QVERIFY(rx.empty());
        // A full buffer without a line end also returns false, so overflow is what tells garbage
        // from a line still on its way.
        rx.assign(kMaxReplyLine, 'x');
        QVERIFY(!takeLine(rx, line, overflow));
        QVERIFY(overflow);
        // Unprintable bytes are dropped inside the text, and blanks are trimmed at both ends.
        QCOMPARE(printable(std::string("\x01 AR488 \xFFver\t ")), std::string("AR488 ver"));
    }

    void escaping() {
        // Ten bytes become 15: an ESC each before '+', CR, LF and ESC makes 14, and a bare line
        // feed closes the line. NUL passes as it is.
        const std::string data("+*IDN?\r\n\x1B\0", 10);
        QCOMPARE(escapeData(reinterpret_cast<const ViByte *>(data.data()), data.size()),
                 std::string("\x1B+*IDN?\x1B\r\x1B\n\x1B\x1B\0\n", 15));
        // -1 means no secondary address. Others are sent with 96 added, so 0 becomes 96 and 30
        // becomes 126.
        QCOMPARE(addressCommand(5, -1), std::string("++addr 5\n"));
        QCOMPARE(addressCommand(9, 0), std::string("++addr 9 96\n"));
        QCOMPARE(addressCommand(30, 30), std::string("++addr 30 126\n"));
    }
};

QTEST_GUILESS_MAIN(TestGpibParsing)
#include "tst_gpib_parsing.moc"
