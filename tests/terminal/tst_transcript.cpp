#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

#include "ContextMenu.h"
#include "Transcript.h"
#include "TranscriptDelegate.h"
#include "TranscriptEntryViewer.h"

using parlanto::EntryKind;
using parlanto::kDisplayLimit;
using parlanto::Transcript;
using parlanto::TranscriptModel;
using parlanto::test::chooseFromContextMenu;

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

// The display rules one byte at a time, as a second opinion on the escaping,
// which takes printable text eight bytes at a time.
QByteArray displayRules(const QByteArray &bytes, int limit) {
    QByteArray out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (out.size() >= limit - 1) {
            break;
        }
        if (out.size() >= limit - 5) {
            if (c == 0) {
                break;
            }
            out += ch;
        } else if (c >= 0x20 && c <= 0x7e) {
            out += ch;
        } else if (c == '\n') {
            out += "<LF>";
        } else if (c == '\r') {
            out += "<CR>";
        } else {
            out += '<' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0') + '>';
        }
    }
    return out;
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
    void escapeFollowsByteRules();

    void modelKeepsTextsAcrossChunks();
    void modelGrowsWithItsTexts();
    void modelRoles();
    void modelKeepsBytesBesideText_data();
    void modelKeepsBytesBesideText();
    void modelClear();
    void modelKeepsTimeOfEachEntry();
    void modelKeepsNewestBytesWithinBound();

    void appendFocusesCommandLineAndShowsNewestRow();
    void appendEscapesIntoDisplay();
    void burstOfAppendsKeepsNewestInView();
    void copySelectedEntriesAsSavedLog();
    void viewerShowsWholeEntry_data();
    void viewerShowsWholeEntry();
    void contextMenuCopiesAndViews();

    void longRowsLayOutOnlyWhatShows();
    void longRowsLookAsWhenTheViewCutsThem();
    void mediumRowScrollsSidewaysAsBefore();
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

// Printable runs of every length next to escapes, at every distance from the
// limit: the word-at-a-time copy must never pass an escape or the point where
// escapes stop fitting.
void TestTranscript::escapeFollowsByteRules() {
    std::srand(23);
    const char kBytes[] = {'a', '~', ' ', '\x1f', '\x7f', '\n', '\r', '\x80', '\xff', '\0'};
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes;
        const int runs = 1 + std::rand() % 6;
        for (int r = 0; r < runs; ++r) {
            const int length = std::rand() % 40;
            const char byte = kBytes[std::rand() % int(sizeof kBytes)];
            bytes += QByteArray(length, byte == '\0' && r % 2 ? 'x' : byte);
        }
        const int limit = 1 + std::rand() % 200;
        std::vector<char> out(size_t(limit) + 1, '\x7f');
        const int n = parlanto::escape_bytes_for_display(bytes.constData(), size_t(bytes.size()),
                                                         out.data(), limit);
        const QByteArray expected = displayRules(bytes, limit);
        if (QByteArray(out.data(), n) != expected || out[size_t(n)] != '\0') {
            QFAIL(qPrintable(QStringLiteral("bytes %1, limit %2: \"%3\" instead of \"%4\"")
                                 .arg(QString::fromLatin1(bytes.toHex()))
                                 .arg(limit)
                                 .arg(QString::fromLatin1(QByteArray(out.data(), n)))
                                 .arg(QString::fromLatin1(expected))));
        }
        const int zero = bytes.indexOf('\0');
        QCOMPARE(escaped(bytes, limit), displayRules(zero < 0 ? bytes : bytes.left(zero), limit));
    }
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

void TestTranscript::modelKeepsBytesBesideText_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");

    QByteArray waveform(kDisplayLimit, '\0');
    for (int i = 0; i < waveform.size(); ++i) {
        waveform[i] = char(i & 0xff);
    }
    QTest::newRow("plain text") << QByteArray("*IDN?") << QByteArray("*IDN?");
    QTest::newRow("line end") << QByteArray("1.234E+00\r\n") << QByteArray("1.234E+00<CR><LF>");
    QTest::newRow("zero inside") << QByteArray("AB\0CD", 5) << QByteArray("AB<00>CD");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("printable, longer than shown")
        << QByteArray(300000, 'a') << QByteArray(kDisplayLimit - 1, 'a');
    // A quarter of the bytes shows as escapes, three more as they are.
    QTest::newRow("waveform") << waveform << displayRules(waveform, kDisplayLimit);
}

// The text shown and saved, and the bytes it was made from, both whole for
// whoever asks the model; the view gets a bounded text.
void TestTranscript::modelKeepsBytesBesideText() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    Transcript transcript(nullptr, nullptr);
    TranscriptModel &model = *transcript.model();
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    transcript.append_log_entry(EntryKind::OUT, "before");
    QCOMPARE(transcript.append_log_entry(EntryKind::IN, bytes.constData(), size_t(bytes.size())),
             0);
    transcript.append_log_entry(EntryKind::CTL, "after");

    QCOMPARE(model.count(), 3);
    QCOMPARE(text(model, 1).size(), expected.size());
    QVERIFY(text(model, 1) == expected);
    const std::string_view stored = model.bytes(1);
    QVERIFY(QByteArray(stored.data(), qsizetype(stored.size())) == bytes);
    QCOMPARE(model.kind(1), EntryKind::IN);
    const QModelIndex index = model.index(1);
    QCOMPARE(index.data(TranscriptModel::KindRole).toInt(), int(EntryKind::IN));
    QVERIFY(index.data(TranscriptModel::FullTextRole).toString() == QString::fromLatin1(expected));
    QVERIFY(index.data(TranscriptModel::RawBytesRole).toByteArray() == bytes);
    const QString shown = index.data(Qt::DisplayRole).toString();
    if (expected.size() <= TranscriptModel::kDisplayRoleLimit) {
        QCOMPARE(shown, QString::fromLatin1(expected));
    } else {
        QCOMPARE(shown, QString::fromLatin1(expected.left(TranscriptModel::kDisplayRoleLimit)) +
                            QChar(0x2026));
    }

    // The neighbours keep their own texts, which are their bytes too.
    QCOMPARE(text(model, 0), QByteArray("before"));
    QCOMPARE(text(model, 2), QByteArray("after"));
    QCOMPARE(model.index(2).data(TranscriptModel::RawBytesRole).toByteArray(), QByteArray("after"));
    QCOMPARE(model.kind(2), EntryKind::CTL);

    // Typed text (NUL-terminated) keeps its bytes the same way.
    transcript.append_log_entry(EntryKind::OUT, "VOLT 5\\tA\t");
    QCOMPARE(text(model, 3), QByteArray("VOLT 5\\tA<09>"));
    QCOMPARE(model.index(3).data(TranscriptModel::RawBytesRole).toByteArray(),
             QByteArray("VOLT 5\\tA\t"));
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

// Each entry keeps the wall-clock time it was logged, to the millisecond.
void TestTranscript::modelKeepsTimeOfEachEntry() {
    TranscriptModel model;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    model.append(EntryKind::OUT, "*IDN?");
    model.append(EntryKind::IN, "1<LF>", "1\n");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    for (int row = 0; row < 2; ++row) {
        const QDateTime at = model.index(row).data(TranscriptModel::LoggedAtRole).toDateTime();
        QVERIFY(at.isValid());
        QVERIFY(at.toMSecsSinceEpoch() >= before && at.toMSecsSinceEpoch() <= after);
        QCOMPARE(model.loggedAt(row), at.toMSecsSinceEpoch());
    }
    QCOMPARE(model.index(1).data(TranscriptModel::ByteCountRole).toLongLong(), 2);
    QCOMPARE(model.index(0).data(TranscriptModel::ByteCountRole).toLongLong(), 5);
    QCOMPARE(text(model, 1), QByteArray("1<LF>"));
}

// Replies of 1 MiB each: the bytes of the newest ones stay within the bound,
// older entries keep their text and byte count, entries whose bytes are their
// text lose nothing.
void TestTranscript::modelKeepsNewestBytesWithinBound() {
    TranscriptModel model;
    constexpr int kReply = 1 << 20;
    constexpr int kKept = int(parlanto::kRawBytesKept / kReply);
    model.append(EntryKind::OUT, "CURV?");
    for (int i = 0; i < kKept + 10; ++i) {
        QByteArray reply(kReply, char(i));
        reply[0] = '#';
        model.append(EntryKind::IN, "shown", {reply.constData(), size_t(reply.size())});
    }
    QVERIFY(model.memoryUsed() <= parlanto::kRawBytesKept + (size_t(4) << 20));
    QCOMPARE(model.bytes(0), std::string_view("CURV?"));
    QVERIFY(model.bytesKept(0));
    for (int row = 1; row <= 10; ++row) {
        QVERIFY(!model.bytesKept(row));
        QVERIFY(model.index(row).data(TranscriptModel::RawBytesRole).isNull());
        QCOMPARE(model.byteCount(row), size_t(kReply));
        QCOMPARE(text(model, row), QByteArray("shown"));
    }
    for (int row = 11; row < model.count(); ++row) {
        QVERIFY(model.bytesKept(row));
        const QByteArray bytes = model.index(row).data(TranscriptModel::RawBytesRole).toByteArray();
        QCOMPARE(bytes.size(), kReply);
        QCOMPARE(bytes.at(1), char(row - 1));
    }
    model.clear();
    model.append(EntryKind::IN, "x<LF>", "x\n");
    QVERIFY(model.bytesKept(0));
    QCOMPARE(model.bytes(0), std::string_view("x\n"));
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

namespace {

void clickRow(QListView *view, int row, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers,
                      view->visualRect(view->model()->index(row, 0)).center());
}

// The one open entry viewer, or null.
QDialog *openViewer() {
    QDialog *found = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *viewer = qobject_cast<parlanto::TranscriptEntryViewer *>(widget);
            viewer && viewer->isVisible()) {
            if (found) {
                return nullptr;
            }
            found = viewer;
        }
    }
    return found;
}

void closeViewers() {
    while (QDialog *viewer = openViewer()) {
        viewer->close();
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A shown transcript holding `entries`, the newest current, the clipboard empty.
struct ShownTranscript : Window {
    Transcript transcript{log, command};

    explicit ShownTranscript(std::initializer_list<std::pair<EntryKind, const char *>> entries) {
        for (const auto &[kind, text] : entries) {
            transcript.append_log_entry(kind, text);
        }
        transcript.showNewestEntry();
        QGuiApplication::clipboard()->clear();
    }
};

}  // namespace

// Several entries selected with the mouse or Ctrl+A; Ctrl+C puts them on the
// clipboard as lines of a saved log, in transcript order.
void TestTranscript::copySelectedEntriesAsSavedLog() {
    ShownTranscript w{{EntryKind::CTL, "Connect"},
                      {EntryKind::OUT, "*IDN?"},
                      {EntryKind::IN, "ACME,1\r\n"},
                      {EntryKind::ERR, "Timeout"}};
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    clickRow(w.log, 3);
    clickRow(w.log, 1, Qt::ShiftModifier);
    clickRow(w.log, 2, Qt::ControlModifier);
    QTest::keyClick(w.log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("<OUT>\t*IDN?\n<ERR>\tTimeout\n"));

    QTest::keyClick(w.log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w.log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("<CTL>\tConnect\n<OUT>\t*IDN?\n<IN> \tACME,1<CR><LF>\n"
                            "<ERR>\tTimeout\n"));
    QVERIFY(!openViewer());
}

void TestTranscript::viewerShowsWholeEntry_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<bool>("doubleClick");

    QByteArray longReply(3000, 'x');
    longReply += "\r\n";
    QTest::newRow("reply, Enter")
        << int(EntryKind::IN) << QByteArray("AB\0\xff\r\n", 6)
        << QStringLiteral("AB<00><FF><CR><LF>")
        << QStringLiteral("00000000  41 42 00 FF 0D 0A                                 AB....\n")
        << false;
    QTest::newRow("long reply, double-click")
        << int(EntryKind::IN) << longReply
        << QString(3000, QLatin1Char('x')) + QStringLiteral("<CR><LF>")
        << QStringLiteral(
               "00000BB0  78 78 78 78 78 78 78 78  0D 0A                    "
               "xxxxxxxx..\n")
        << true;
    QTest::newRow("command, Enter")
        << int(EntryKind::OUT) << QByteArray("VOLT 5\t") << QStringLiteral("VOLT 5<09>")
        << QStringLiteral("00000000  56 4F 4C 54 20 35 09                              VOLT 5.\n")
        << false;
    QTest::newRow("control event: no bytes shown")
        << int(EntryKind::CTL) << QByteArray("Connect") << QStringLiteral("Connect") << QString()
        << true;
}

// Enter or a double-click on an entry: its text whole and wrapped, its bytes
// in hexadecimal and ASCII, their count and the time it was logged.
void TestTranscript::viewerShowsWholeEntry() {
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QFETCH(bool, doubleClick);
    Window w;
    Transcript transcript(w.log, w.command);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    transcript.append_log_entry(EntryKind::CTL, "Connect");
    transcript.append_log_entry(EntryKind(kind), bytes.constData(), size_t(bytes.size()));
    transcript.append_log_entry(EntryKind::CTL, "Disconnect");
    transcript.showNewestEntry();

    if (doubleClick) {
        // A double-click as the window system delivers it: press, release,
        // then the second press as a double-click.
        const QPoint at = w.log->visualRect(transcript.model()->index(1)).center();
        QTest::mousePress(w.log->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(w.log->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(w.log->viewport(), Qt::LeftButton, {}, at);
    } else {
        clickRow(w.log, 1);
        QTest::keyClick(w.log, Qt::Key_Return);
    }
    QDialog *viewer = openViewer();
    QVERIFY(viewer);
    QCOMPARE(viewer->windowTitle(), QStringLiteral("Transcript Entry"));
    auto *shown = viewer->findChild<QPlainTextEdit *>(QStringLiteral("ENTRY_TEXT"));
    QVERIFY(shown);
    QCOMPARE(shown->toPlainText(), text);
    QCOMPARE(shown->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(viewer->findChild<QLabel *>(QStringLiteral("ENTRY_BYTES"))->text(),
             QLocale().toString(bytes.size()));
    const QDateTime logged =
        transcript.model()->index(1).data(TranscriptModel::LoggedAtRole).toDateTime();
    QCOMPARE(viewer->findChild<QLabel *>(QStringLiteral("ENTRY_TIME"))->text(),
             logged.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    auto *dump = viewer->findChild<QPlainTextEdit *>(QStringLiteral("ENTRY_HEX"));
    if (hex.isEmpty()) {
        QVERIFY(!dump);
    } else {
        QVERIFY(dump);
        QVERIFY2(dump->toPlainText().endsWith(hex), qPrintable(dump->toPlainText().right(200)));
        QCOMPARE(dump->toPlainText().count(QLatin1Char('\n')), (bytes.size() + 15) / 16);
    }
    closeViewers();
}

// The context menu on an entry: Copy takes the selection, View Entry the
// entry clicked; a right click outside the selection selects that entry.
void TestTranscript::contextMenuCopiesAndViews() {
    ShownTranscript w{
        {EntryKind::OUT, "MEAS?"}, {EntryKind::IN, "1.5\n"}, {EntryKind::OUT, "MEAS?"}};
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    clickRow(w.log, 0);
    clickRow(w.log, 1, Qt::ShiftModifier);
    chooseFromContextMenu(w.log, 1, QStringLiteral("&Copy"));
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("<OUT>\tMEAS?\n<IN> \t1.5<LF>\n"));

    chooseFromContextMenu(w.log, 2, QStringLiteral("&Copy"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("<OUT>\tMEAS?\n"));

    chooseFromContextMenu(w.log, 1, QStringLiteral("&View Entry ..."));
    QDialog *viewer = openViewer();
    QVERIFY(viewer);
    QCOMPARE(viewer->findChild<QPlainTextEdit *>(QStringLiteral("ENTRY_TEXT"))->toPlainText(),
             QStringLiteral("1.5<LF>"));
    closeViewers();
}

namespace {

// The texts the style is asked to draw and to measure for the rows.
class RecordingStyle : public QProxyStyle {
public:
    mutable QStringList drawn;
    mutable QStringList measured;

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override {
        if (const auto *item = qstyleoption_cast<const QStyleOptionViewItem *>(option);
            item && element == CE_ItemViewItem) {
            drawn << item->text;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override {
        if (const auto *item = qstyleoption_cast<const QStyleOptionViewItem *>(option);
            item && type == CT_ItemViewItem) {
            measured << item->text;
        }
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }
};

// A waveform as the oscilloscope sends it: every byte value in turn.
QByteArray waveform(int size = kDisplayLimit) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i & 0xff);
    }
    return bytes;
}

void appendBytes(Transcript &transcript, EntryKind kind, const QByteArray &bytes) {
    transcript.append_log_entry(kind, bytes.constData(), size_t(bytes.size()));
}

// The program shows the transcript in a fixed-pitch font, where every
// character is as narrow as the narrowest: cutting leaves no slack there.
void useFixedFont(QListView *view) {
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

// The view as it shows its rows, with no row current or selected.
QImage rowsImage(QListView *view) {
    view->selectionModel()->clear();
    return view->viewport()->grab().toImage();
}

}  // namespace

// Long replies are cut to what the viewport can show before the style lays
// anything out, for painting and for the row size alike, whether the long row
// is the last one (the one whose size the view uses) or not.
void TestTranscript::longRowsLayOutOnlyWhatShows() {
    Window w;
    useFixedFont(w.log);
    RecordingStyle style;
    w.log->setStyle(&style);
    Transcript transcript(w.log, w.command);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    transcript.append_log_entry(EntryKind::CTL, "Connect");
    appendBytes(transcript, EntryKind::IN, waveform());
    transcript.append_log_entry(EntryKind::OUT, "CURV?");
    appendBytes(transcript, EntryKind::IN, QByteArray(kDisplayLimit, 'a'));
    QTRY_COMPARE(w.log->currentIndex().row(), 3);

    style.drawn.clear();
    style.measured.clear();
    w.log->doItemsLayout();
    w.log->viewport()->repaint();
    QCOMPARE(style.drawn.size(), 4);
    QVERIFY(!style.measured.isEmpty());
    // Every character is at least a pixel wide.
    const int most = w.log->viewport()->width();
    for (const QString &t : style.drawn + style.measured) {
        QVERIFY2(t.size() <= most, qPrintable(QStringLiteral("%1 characters laid out in a "
                                                             "viewport %2 pixels wide")
                                                  .arg(t.size())
                                                  .arg(most)));
    }
    const TranscriptModel &model = *transcript.model();
    for (int row : {1, 3}) {
        const QString drawn = style.drawn[row];
        QVERIFY(drawn.size() > 10);
        QVERIFY(model.index(row).data(TranscriptModel::FullTextRole).toString().startsWith(drawn));
    }
    // A long last row does not make the view scroll sideways.
    QCOMPARE(w.log->horizontalScrollBar()->maximum(), 0);
    w.log->setStyle(nullptr);
}

// On screen a long row looks as it did when the style shaped all of it: cut
// with "..." at the view's edge, as it was whenever a shorter row followed.
void TestTranscript::longRowsLookAsWhenTheViewCutsThem() {
    const QByteArray wave = waveform();
    const QByteArray text(kDisplayLimit, 'a');
    Window w;
    useFixedFont(w.log);
    Transcript transcript(w.log, w.command);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    transcript.append_log_entry(EntryKind::CTL, "Connect");
    appendBytes(transcript, EntryKind::IN, wave);
    appendBytes(transcript, EntryKind::IN, text);
    QTRY_COMPARE(w.log->currentIndex().row(), 2);
    const QImage longLast = rowsImage(w.log);
    transcript.append_log_entry(EntryKind::OUT, "*IDN?");
    QTRY_COMPARE(w.log->currentIndex().row(), 3);
    const QImage shortLast = rowsImage(w.log);

    // The same rows in a plain list view, whole texts and Qt's own delegate.
    QWidget plainWindow;
    auto *plain = new QListView(&plainWindow);
    plain->setUniformItemSizes(true);
    QStandardItemModel rows;
    const TranscriptModel &model = *transcript.model();
    for (int row = 0; row < model.count(); ++row) {
        rows.appendRow(
            new QStandardItem(parlanto::entryKindIcon(model.kind(row)),
                              model.index(row).data(TranscriptModel::FullTextRole).toString()));
    }
    plain->setModel(&rows);
    plain->setFont(w.log->font());
    plainWindow.resize(w.log->size());
    plain->resize(w.log->size());
    plainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plainWindow));
    QCOMPARE(plain->viewport()->size(), w.log->viewport()->size());
    const QImage expected = rowsImage(plain);
    QCOMPARE(shortLast, expected);

    // While the long row is the last one it looks the same (the rows below
    // it are empty then).
    const int rowHeight = w.log->visualRect(model.index(0)).height();
    const QRect threeRows(0, 0, longLast.width(), 3 * rowHeight);
    QCOMPARE(longLast.copy(threeRows), expected.copy(threeRows));
}

// A row that the view can lay out cheaply still widens the view when it is
// the last one, and scrolling sideways shows the rest of it and of the long
// rows above it, as before.
void TestTranscript::mediumRowScrollsSidewaysAsBefore() {
    Window w;
    useFixedFont(w.log);
    Transcript transcript(w.log, w.command);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    appendBytes(transcript, EntryKind::IN, waveform());
    QByteArray medium;
    for (int i = 0; medium.size() < 400; ++i) {
        medium += QByteArray::number(i) + ',';
    }
    transcript.append_log_entry(EntryKind::IN, medium.constData());
    QTRY_COMPARE(w.log->currentIndex().row(), 1);
    QScrollBar *sideways = w.log->horizontalScrollBar();
    QVERIFY(sideways->maximum() > 0);
    sideways->setValue(sideways->maximum() / 2);
    const QImage scrolled = rowsImage(w.log);

    QWidget plainWindow;
    auto *plain = new QListView(&plainWindow);
    plain->setUniformItemSizes(true);
    QStandardItemModel rows;
    const TranscriptModel &model = *transcript.model();
    for (int row = 0; row < model.count(); ++row) {
        rows.appendRow(
            new QStandardItem(parlanto::entryKindIcon(model.kind(row)),
                              model.index(row).data(TranscriptModel::FullTextRole).toString()));
    }
    plain->setModel(&rows);
    plain->setFont(w.log->font());
    plainWindow.resize(w.log->size());
    plain->resize(w.log->size());
    plainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plainWindow));
    QCOMPARE(plain->horizontalScrollBar()->maximum(), sideways->maximum());
    plain->horizontalScrollBar()->setValue(sideways->value());
    QCOMPARE(scrolled, rowsImage(plain));
}

QTEST_MAIN(TestTranscript)
#include "tst_transcript.moc"
