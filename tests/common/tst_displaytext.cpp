// Names from the VISA library as the program shows them: UTF-8 kept, every
// byte that is not part of well-formed UTF-8 and every control character
// written as the transcript writes bytes, always one line of valid UTF-8.
#include <QTest>

#include "DisplayText.h"

using namespace parlanto;

class TestDisplayText : public QObject {
    Q_OBJECT

private slots:
    void escapes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("printable ASCII")
            << QByteArray("GPIB0::3::INSTR <dmm>") << QByteArray("GPIB0::3::INSTR <dmm>");
        // Two, three and four bytes.
        QTest::newRow("Omega") << QByteArray("\xCE\xA9mega") << QByteArray("\xCE\xA9mega");
        QTest::newRow("euro") << QByteArray("5 \xE2\x82\xAC") << QByteArray("5 \xE2\x82\xAC");
        QTest::newRow("outside the BMP")
            << QByteArray("\xF0\x9F\x94\x8C plug") << QByteArray("\xF0\x9F\x94\x8C plug");
        QTest::newRow("highest code point")
            << QByteArray("\xF4\x8F\xBF\xBF") << QByteArray("\xF4\x8F\xBF\xBF");
        // Bytes a Latin-1 name holds, alone: no UTF-8.
        QTest::newRow("Latin-1 umlaut") << QByteArray("M\xFC") << QByteArray("M<FC>");
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << QByteArray("a<80>z");
        QTest::newRow("0xFF and 0xFE") << QByteArray("\xFF\xFE") << QByteArray("<FF><FE>");
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QByteArray("<C0><AF>");
        QTest::newRow("overlong three bytes")
            << QByteArray("\xE0\x80\xAF") << QByteArray("<E0><80><AF>");
        QTest::newRow("overlong four bytes")
            << QByteArray("\xF0\x8F\xBF\xBF") << QByteArray("<F0><8F><BF><BF>");
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QByteArray("<ED><A0><80>");
        QTest::newRow("past U+10FFFF")
            << QByteArray("\xF4\x90\x80\x80") << QByteArray("<F4><90><80><80>");
        QTest::newRow("F5 lead") << QByteArray("\xF5\x80\x80\x80")
                                 << QByteArray("<F5><80><80><80>");
        // A sequence cut short, at the end and before another character.
        QTest::newRow("cut at the end") << QByteArray("ab\xE2\x82") << QByteArray("ab<E2><82>");
        QTest::newRow("cut before ASCII") << QByteArray("\xE2\x82x") << QByteArray("<E2><82>x");
        QTest::newRow("cut before a whole one")
            << QByteArray("\xCE\xCE\xA9") << QByteArray("<CE>\xCE\xA9");
        // Control characters: one line, nothing that steers the text.
        QTest::newRow("CR LF") << QByteArray("a\r\nb") << QByteArray("a<CR><LF>b");
        QTest::newRow("tab, NUL-free C0, DEL")
            << QByteArray("a\tb\x01\x1F\x7F") << QByteArray("a<09>b<01><1F><7F>");
        QTest::newRow("C1 next line") << QByteArray("a\xC2\x85z") << QByteArray("a<C2><85>z");
        QTest::newRow("line separator")
            << QByteArray("a\xE2\x80\xA8z") << QByteArray("a<E2><80><A8>z");
        QTest::newRow("paragraph separator")
            << QByteArray("\xE2\x80\xA9") << QByteArray("<E2><80><A9>");
        QTest::newRow("right-to-left override")
            << QByteArray("x\xE2\x80\xAEgnp.exe") << QByteArray("x<E2><80><AE>gnp.exe");
        QTest::newRow("right-to-left mark")
            << QByteArray("\xE2\x80\x8F") << QByteArray("<E2><80><8F>");
        QTest::newRow("isolate") << QByteArray("\xE2\x81\xA6") << QByteArray("<E2><81><A6>");
        // Not controls: the no-break space and a character beside the overrides.
        QTest::newRow("no-break space") << QByteArray("a\xC2\xA0z") << QByteArray("a\xC2\xA0z");
        QTest::newRow("narrow no-break space")
            << QByteArray("\xE2\x80\xAF") << QByteArray("\xE2\x80\xAF");
    }
    void escapes() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, shown);
        const std::string out =
            escape_name_for_display(std::string_view(bytes.constData(), size_t(bytes.size())));
        QCOMPARE(QByteArray::fromStdString(out), shown);
        // Whatever came in, what goes out decodes without loss and is one line.
        const QString text = QString::fromUtf8(out.data(), qsizetype(out.size()));
        QCOMPARE(text.toUtf8(), shown);
        for (QChar c : text)
            QVERIFY(c.category() != QChar::Other_Control && c != QChar::LineSeparator &&
                    c != QChar::ParagraphSeparator);
    }

    // The program's name buffers: the text ends at the first zero or at the
    // end of the buffer, whichever comes first.
    void fixedBuffers() {
        const char withZero[8] = {'a', '\xFF', '\0', 'x', 'y', 'z', 'w', 'v'};
        QCOMPARE(escape_name_for_display(withZero, sizeof withZero), std::string("a<FF>"));
        const char full[3] = {'a', 'b', 'c'};
        QCOMPARE(escape_name_for_display(full, sizeof full), std::string("abc"));
        // A buffer that ends inside a sequence shows the cut bytes escaped.
        const char cut[2] = {'\xCE', '\xA9'};
        QCOMPARE(escape_name_for_display(cut, 1), std::string("<CE>"));
    }
};

QTEST_APPLESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
