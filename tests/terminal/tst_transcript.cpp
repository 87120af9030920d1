#include <atomic>
#include <cstdlib>
#include <new>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "Transcript.h"

using parlanto::EntryKind;
using parlanto::kDisplayLimit;
using parlanto::Transcript;
using parlanto::TranscriptModel;

namespace {

// Bytes asked of the global allocator while counting is on. A store that
// copies itself on every append asks for the square of its size, so the
// total shows the fault without measuring time.
std::atomic<bool> countingAllocations{false};
std::atomic<size_t> allocatedBytes{0};

}  // namespace

void *operator new(size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed)) {
        allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace {

QByteArray escaped(const QByteArray &bytes, int limit = kDisplayLimit) {
    std::vector<char> out(size_t(limit) + 1, '\x7f');
    const int n = parlanto::escape_for_display(bytes.constData(), out.data(), limit);
    if (out[size_t(n)] != '\0') {
        qWarning("escape_for_display did not end its text at the returned length");
    }
    return QByteArray(out.data(), n);
}

QByteArray text(const TranscriptModel &model, int row) {
    const std::string_view t = model.text(row);
    return QByteArray(t.data(), qsizetype(t.size()));
}

}  // namespace

class TestTranscript : public QObject {
    Q_OBJECT

private slots:
    void escape_data();
    void escape();
    void escapeCutsNonPrintableReplyAtLimit();
    void escapeShiftsPlainTailAfterPrintableStart();
    void escapeCutsPrintableText();

    void modelKeepsTextsAcrossChunks();
    void modelGrowsWithItsTexts();
    void modelRoles();
    void modelClear();

    void appendFocusesCommandLineAndShowsNewestRow();
    void appendEscapesIntoDisplay();
    void burstOfAppendsKeepsNewestInView();
};

void TestTranscript::escape_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("printable") << QByteArray("*IDN? ~ok") << kDisplayLimit
                               << QByteArray("*IDN? ~ok");
    QTest::newRow("CR LF") << QByteArray("1.234E+00\r\n") << kDisplayLimit
                           << QByteArray("1.234E+00<CR><LF>");
    QTest::newRow("tab") << QByteArray("a\tb") << kDisplayLimit << QByteArray("a<09>b");
    QTest::newRow("0xB0") << QByteArray(
                                 "25\xB0"
                                 "C")
                          << kDisplayLimit << QByteArray("25<B0>C");
    QTest::newRow("DEL and 0xFF") << QByteArray("\x7f\xff") << kDisplayLimit
                                  << QByteArray("<7F><FF>");
    QTest::newRow("space and tilde are printable")
        << QByteArray(" ~") << kDisplayLimit << QByteArray(" ~");
    QTest::newRow("0x1F is not") << QByteArray("\x1f") << kDisplayLimit << QByteArray("<1F>");
    QTest::newRow("zero in the middle")
        << QByteArray("AB\0CD\r", 6) << kDisplayLimit << QByteArray("AB");
    QTest::newRow("empty") << QByteArray() << kDisplayLimit << QByteArray();
    QTest::newRow("small limit: plain tail")
        << QByteArray("\x01\x02\x03\x04") << 8 << QByteArray("<01>\x02\x03\x04");
    QTest::newRow("limit 1: nothing") << QByteArray("abc") << 1 << QByteArray();
    // At the transcript's limit: an escape that starts five positions before
    // the end still fits; one that would fill the last four does not.
    const QByteArray head(kDisplayLimit - 6, 'a');
    QTest::newRow("escape five before the limit") << head + "z" << kDisplayLimit << head + "<01>z";
    QTest::newRow("no escape in the last four") << head + "bz" << kDisplayLimit << head + "bz";
}

void TestTranscript::escape() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, limit);
    QFETCH(QByteArray, expected);
    QCOMPARE(escaped(bytes, limit), expected);
}

void TestTranscript::escapeCutsNonPrintableReplyAtLimit() {
    // 204800 non-printable bytes, none of them zero, all different from
    // their neighbours so that the copied tail can be told apart.
    QByteArray reply(kDisplayLimit, '\0');
    for (int i = 0; i < reply.size(); ++i) {
        reply[i] = char(0x80 + i % 0x7f);
    }
    const QByteArray shown = escaped(reply);
    QCOMPARE(shown.size(), 204799);
    for (int i = 0; i < 51199; ++i) {
        const QByteArray expected = "<" + QByteArray::number(0x80 + i % 0x7f, 16).toUpper() + ">";
        if (shown.mid(i * 4, 4) != expected) {
            QFAIL(qPrintable(QStringLiteral("escape %1 is wrong").arg(i)));
        }
    }
    QCOMPARE(shown.mid(204796), reply.mid(51199, 3));
}

void TestTranscript::escapeShiftsPlainTailAfterPrintableStart() {
    // One printable byte first: the escapes end at 204797, so only two bytes
    // fit unescaped before the limit.
    QByteArray reply(kDisplayLimit, '\x01');
    reply[0] = 'x';
    const QByteArray shown = escaped(reply);
    QCOMPARE(shown.size(), 204799);
    QCOMPARE(shown.left(5), QByteArray("x<01>"));
    QCOMPARE(shown.mid(204793), QByteArray("<01>\x01\x01"));
}

void TestTranscript::escapeCutsPrintableText() {
    const QByteArray reply(300000, 'a');
    QCOMPARE(escaped(reply), QByteArray(204799, 'a'));
}

void TestTranscript::modelKeepsTextsAcrossChunks() {
    TranscriptModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Long texts fill several arena chunks; empty texts fall on both sides of
    // a chunk change.
    QList<QByteArray> texts;
    for (int i = 0; i < 12; ++i) {
        texts << QByteArray(204799, char('A' + i));
        texts << QByteArray();
    }
    texts << QByteArray("tail");
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(model.append(EntryKind(i % 4), {texts[i].constData(), size_t(texts[i].size())}),
                 i);
    }
    QCOMPARE(inserted.size(), texts.size());
    QCOMPARE(model.count(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(text(model, i), texts[i]);
        QCOMPARE(model.kind(i), EntryKind(i % 4));
    }
}

void TestTranscript::modelGrowsWithItsTexts() {
    // 200,000 lines of 40 characters: what the store asks for and what it
    // keeps stay close to the texts plus a few bytes per entry, and texts
    // already stored never move.
    constexpr size_t kEntries = 200000;
    constexpr size_t kLength = 40;
    constexpr size_t kChunk = 1 << 20;  // at most one partly filled arena chunk
    const std::string line(kLength, 'x');
    TranscriptModel model;
    model.append(EntryKind::CTL, "Connect");
    const char *first = model.text(0).data();

    // Checked as it grows, so a store that copies itself fails at once
    // instead of after copying some 100 GB.
    const size_t texts = kEntries * kLength;
    const size_t budget = 2 * texts + 40 * kEntries + kChunk;
    allocatedBytes = 0;
    countingAllocations = true;
    size_t appended = 0;
    while (appended < kEntries && allocatedBytes <= budget) {
        model.append(EntryKind(appended % 4), line);
        ++appended;
    }
    countingAllocations = false;
    QVERIFY2(
        appended == kEntries && allocatedBytes <= budget,
        qPrintable(
            QStringLiteral("%1 bytes allocated for %2 entries").arg(allocatedBytes).arg(appended)));
    QVERIFY(model.memoryUsed() >= texts);
    QVERIFY2(model.memoryUsed() <= texts + 20 * kEntries + kChunk,
             qPrintable(QStringLiteral("%1 bytes used").arg(model.memoryUsed())));
    QCOMPARE(model.text(0).data(), first);
    QCOMPARE(text(model, 0), QByteArray("Connect"));
    QCOMPARE(model.count(), int(kEntries) + 1);
    QCOMPARE(model.text(int(kEntries)), std::string_view(line));
}

void TestTranscript::modelRoles() {
    TranscriptModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.append(EntryKind::IN, "1.234E+00<CR><LF>");
    model.append(EntryKind::OUT, "*IDN?");
    model.append(EntryKind::ERR, "Timeout");
    model.append(EntryKind::CTL, "Connect");
    model.append(EntryKind::IN, "\xb0");

    QCOMPARE(model.data(model.index(1)).toString(), QStringLiteral("*IDN?"));
    QCOMPARE(model.data(model.index(4)).toString(), QString(QChar(0xb0)));
    QCOMPARE(model.data(model.index(3), TranscriptModel::KindRole).toInt(), 3);

    // Four distinct 16 x 16 icons in kind order.
    QList<QImage> images;
    for (int row = 0; row < 4; ++row) {
        const QIcon icon = model.data(model.index(row), Qt::DecorationRole).value<QIcon>();
        QVERIFY(!icon.isNull());
        const QImage image = icon.pixmap(16, 16).toImage();
        QCOMPARE(image.size(), QSize(16, 16));
        QVERIFY(!images.contains(image));
        images << image;
    }
    QCOMPARE(model.data(model.index(4), Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage(),
             images[0]);
}

void TestTranscript::modelClear() {
    TranscriptModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int i = 0; i < 100; ++i) {
        model.append(EntryKind::OUT, "line");
    }
    model.clear();
    QCOMPARE(model.count(), 0);
    QCOMPARE(model.rowCount(), 0);
    model.append(EntryKind::CTL, "again");
    QCOMPARE(text(model, 0), QByteArray("again"));
}

struct Window {
    QWidget window;
    QListView *log = new QListView;
    QComboBox *command = new QComboBox;
    QPushButton *other = new QPushButton("Write");

    Window() {
        command->setEditable(true);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(log);
        layout->addWidget(command);
        layout->addWidget(other);
        window.resize(400, 300);
        window.show();
    }
};

void TestTranscript::appendFocusesCommandLineAndShowsNewestRow() {
    Window w;
    Transcript transcript(w.log, w.command);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    w.other->setFocus();
    QCOMPARE(w.window.focusWidget(), w.other);

    QCOMPARE(transcript.append_log_entry(EntryKind::CTL, "Connect"), 0);
    QCOMPARE(w.window.focusWidget(), w.command);
    QTRY_COMPARE(w.log->currentIndex().row(), 0);

    w.log->setFocus();
    QCOMPARE(transcript.append_log_entry(EntryKind::OUT, "*IDN?"), 0);
    QCOMPARE(w.window.focusWidget(), w.command);
    QTRY_COMPARE(w.log->currentIndex().row(), 1);
    QCOMPARE(w.log->selectionModel()->selectedIndexes(), QModelIndexList{w.log->currentIndex()});
    QCOMPARE(w.log->currentIndex().data().toString(), QStringLiteral("*IDN?"));
    QVERIFY(w.log->uniformItemSizes());
}

void TestTranscript::appendEscapesIntoDisplay() {
    Transcript transcript(nullptr, nullptr);
    QCOMPARE(transcript.append_log_entry(EntryKind::IN, "1.234E+00\r\n"), 0);
    QCOMPARE(transcript.append_log_entry(EntryKind::IN, ""), 0);
    QCOMPARE(transcript.append_log_entry(EntryKind::ERR, nullptr), 0);
    const TranscriptModel &model = *transcript.model();
    QCOMPARE(model.count(), 3);
    QCOMPARE(text(model, 0), QByteArray("1.234E+00<CR><LF>"));
    QCOMPARE(text(model, 1), QByteArray());
    QCOMPARE(model.kind(2), EntryKind::ERR);
}

void TestTranscript::burstOfAppendsKeepsNewestInView() {
    Window w;
    Transcript transcript(w.log, w.command);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    for (int i = 0; i < 5000; ++i) {
        transcript.append_log_entry(EntryKind::IN, QByteArray::number(i).constData());
    }
    QTRY_COMPARE(w.log->currentIndex().row(), 4999);
    const QRect last = w.log->visualRect(w.log->currentIndex());
    QVERIFY(w.log->viewport()->rect().contains(last));

    transcript.model()->clear();
    QCOMPARE(w.log->model()->rowCount(), 0);
    transcript.append_log_entry(EntryKind::CTL, "Disconnect");
    QTRY_COMPARE(w.log->currentIndex().row(), 0);
}

QTEST_MAIN(TestTranscript)
#include "tst_transcript.moc"
