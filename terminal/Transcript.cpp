#include "Transcript.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

#include "TranscriptDelegate.h"
#include "TranscriptEntryViewer.h"

namespace parlanto {

namespace {

// Large enough that a million short lines need few chunks, small enough that
// the unused tail of the last one does not matter.
constexpr uint32_t kChunkSize = 1u << 20;

// The status a failed append reports: out of memory.
constexpr int kOutOfMemory = -12;

// Makes room for one more element, growing geometrically (a plain
// reserve(size() + 1) would copy the whole store on every append).
template <class Vector>
void growForOneMore(Vector &v) {
    if (v.size() == v.capacity()) {
        v.reserve(std::max<size_t>(64, v.capacity() * 2));
    }
}

QPixmap drawArrow(bool pointingLeft) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // Drawn pointing right; the left arrow is its mirror image.
    if (pointingLeft) {
        painter.translate(16, 0);
        painter.scale(-1, 1);
    }
    QPainterPath path;
    path.moveTo(15, 8);
    path.lineTo(8, 2);
    path.lineTo(8, 6);
    path.lineTo(1, 6);
    path.lineTo(1, 10);
    path.lineTo(8, 10);
    path.lineTo(8, 14);
    path.closeSubpath();
    painter.drawPath(path);
    return pixmap;
}

QPixmap drawMark(const QColor &fill) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(fill.darker(150), 1));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return pixmap;
}

}  // namespace

namespace {

// Each byte's display text: the byte itself (one character) when it is
// printable, else its four-character escape. Written four characters at a
// time whatever the width, so the loops below have no branch per byte; the
// characters past the width are overwritten by the next ones.
struct EscapeTable {
    char text[256][4];
    uint8_t width[256];
};

constexpr EscapeTable makeEscapeTable() {
    EscapeTable table{};
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x20 && c <= 0x7E) {
            table.text[c][0] = static_cast<char>(c);
            table.width[c] = 1;
            continue;
        }
        table.text[c][0] = '<';
        table.text[c][1] = kHex[c >> 4];
        table.text[c][2] = kHex[c & 0x0F];
        table.text[c][3] = '>';
        table.width[c] = 4;
    }
    table.text[0x0A][1] = 'L';
    table.text[0x0A][2] = 'F';
    table.text[0x0D][1] = 'C';
    table.text[0x0D][2] = 'R';
    return table;
}

constexpr EscapeTable kEscapes = makeEscapeTable();

// True when all eight bytes of `word` are printable: none below 0x20, none
// above 0x7E (the usual tests for "some byte less than n" and "some byte
// greater than n" on a 64-bit word, exact as yes/no answers).
bool allPrintable(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
    const uint64_t above = ((word + kOnes * (0x7F - 0x7E)) | word) & kHigh;
    return (below | above) == 0;
}

// Writes byte `c` at out[n] (four positions must be free) and returns the new n.
int putShown(unsigned char c, char *out, int n) {
    std::memcpy(out + n, kEscapes.text[c], 4);
    return n + kEscapes.width[c];
}

int escapeRange(const unsigned char *p, const unsigned char *end, char *out, int limit) {
    if (limit <= 0) {
        return 0;
    }
    int n = 0;
    // An escape needs four positions and the NUL one more: below this an
    // escape still fits.
    const int escapeEnd = limit - 5;
    while (p != end && n < escapeEnd) {
        // Eight bytes at a time while even eight escapes fit: printable text
        // is copied as one word.
        if (end - p >= 8 && n + 32 <= escapeEnd) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (allPrintable(word)) {
                std::memcpy(out + n, &word, 8);
                n += 8;
            } else {
                for (int i = 0; i < 8; ++i) {
                    n = putShown(p[i], out, n);
                }
            }
            p += 8;
            continue;
        }
        n = putShown(*p++, out, n);
    }
    // Near the end there is no room for an escape, so the last few bytes go
    // in as they are, except a 0x00, which would end the text for every
    // reader of it.
    while (p != end && n < limit - 1 && *p != 0) {
        out[n++] = static_cast<char>(*p++);
    }
    out[n] = '\0';
    return n;
}

}  // namespace

int escape_for_display(const char *bytes, char *out, int limit) {
    if (!bytes || limit <= 0) {
        return escape_bytes_for_display(nullptr, 0, out, limit);
    }
    // No more than limit - 1 bytes can show, one character each at least.
    const size_t length = strnlen(bytes, size_t(limit - 1));
    return escape_bytes_for_display(bytes, length, out, limit);
}

int escape_bytes_for_display(const char *bytes, size_t length, char *out, int limit) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes ? bytes : "");
    return escapeRange(p, bytes ? p + length : p, out, limit);
}

const QIcon &entryKindIcon(EntryKind kind) {
    static const QIcon icons[kEntryKindCount] = {
        QIcon(drawArrow(true)),                     // IN: towards the program
        QIcon(drawArrow(false)),                    // OUT: towards the instrument
        QIcon(drawMark(QColor(0xD0, 0x20, 0x20))),  // ERR
        QIcon(drawMark(QColor(0x20, 0x60, 0xD0))),  // CTL
    };
    return icons[static_cast<int>(kind) & 3];
}

TranscriptModel::TranscriptModel(QObject *parent) : QAbstractListModel(parent) {}

TranscriptModel::~TranscriptModel() = default;

QModelIndex TranscriptModel::index(int row, int column, const QModelIndex &parent) const {
    if (parent.isValid() || column != 0 || row < 0 || row >= count()) {
        return {};
    }
    return createIndex(row, 0);
}

int TranscriptModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const int row = index.row();
    // Escaped text is ASCII except for the few unescaped bytes at the length
    // limit; Latin-1 shows those as one character each.
    auto latin1 = [](std::string_view t) {
        return QString::fromLatin1(t.data(), static_cast<qsizetype>(t.size()));
    };
    switch (role) {
        case Qt::DisplayRole: {
            const std::string_view t = text(row);
            if (t.size() <= size_t(kDisplayRoleLimit)) {
                return latin1(t);
            }
            return latin1(t.substr(0, size_t(kDisplayRoleLimit))) + QChar(0x2026);
        }
        case Qt::DecorationRole:
            return entryKindIcon(kind(row));
        case KindRole:
            return static_cast<int>(kind(row));
        case FullTextRole:
            return latin1(text(row));
        case RawBytesRole: {
            if (!bytesKept(row)) {
                return {};
            }
            const std::string_view b = bytes(row);
            return QByteArray(b.data(), static_cast<qsizetype>(b.size()));
        }
        case LoggedAtRole:
            return QDateTime::fromMSecsSinceEpoch(loggedAt(row));
        case ByteCountRole:
            return qint64(byteCount(row));
        default:
            return {};
    }
}

int TranscriptModel::append(EntryKind kind, std::string_view text) {
    return append(kind, text, text);
}

int TranscriptModel::append(EntryKind kind, std::string_view text, std::string_view bytes) {
    const bool separate =
        bytes.size() != text.size() ||
        (!text.empty() && std::memcmp(bytes.data(), text.data(), text.size()) != 0);
    const uint64_t size =
        sizeof(int64_t) + (separate ? sizeof(uint32_t) : 0) + uint64_t(text.size());
    if (size > std::numeric_limits<uint32_t>::max() ||
        bytes.size() > std::numeric_limits<uint32_t>::max() ||
        m_kinds.size() >= size_t(std::numeric_limits<int>::max())) {
        throw std::bad_alloc();
    }
    const auto length = static_cast<uint32_t>(size);
    // Reserve everything first, so a failure leaves the store unchanged.
    growForOneMore(m_positions);
    growForOneMore(m_kinds);
    std::string kept;
    if (separate && bytes.size() <= kRawBytesKept) {
        kept.assign(bytes);
    }
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < length) {
        Chunk chunk;
        chunk.capacity = std::max(kChunkSize, length);
        chunk.data.reset(new char[chunk.capacity]);
        growForOneMore(m_chunks);
        m_chunks.push_back(std::move(chunk));
    }
    const int row = count();
    if (separate && kept.size() == bytes.size()) {
        m_raw.push_back({row, std::move(kept)});
        m_rawSize += bytes.size();
        while (m_rawSize > kRawBytesKept) {
            m_rawSize -= m_raw.front().bytes.size();
            m_raw.pop_front();
        }
    }
    Chunk &chunk = m_chunks.back();
    beginInsertRows(QModelIndex(), row, row);
    char *at = chunk.data.get() + chunk.used;
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::memcpy(at, &now, sizeof now);
    at += sizeof now;
    if (separate) {
        const auto byteCount = static_cast<uint32_t>(bytes.size());
        std::memcpy(at, &byteCount, sizeof byteCount);
        at += sizeof byteCount;
    }
    if (!text.empty()) {
        std::memcpy(at, text.data(), text.size());
    }
    m_positions.push_back({static_cast<uint32_t>(m_chunks.size() - 1), chunk.used});
    m_kinds.push_back(static_cast<uint8_t>((static_cast<uint8_t>(kind) & kKindMask) |
                                           (separate ? kHasBytes : 0)));
    chunk.used += length;
    endInsertRows();
    return row;
}

void TranscriptModel::clear() {
    beginResetModel();
    std::vector<Chunk>().swap(m_chunks);
    std::vector<Position>().swap(m_positions);
    std::vector<uint8_t>().swap(m_kinds);
    std::deque<RawBytes>().swap(m_raw);
    m_rawSize = 0;
    endResetModel();
}

std::string_view TranscriptModel::stored(int row) const {
    const Position &start = m_positions[size_t(row)];
    const Chunk &chunk = m_chunks[start.chunk];
    uint32_t end = chunk.used;
    if (size_t(row) + 1 < m_positions.size() && m_positions[size_t(row) + 1].chunk == start.chunk) {
        end = m_positions[size_t(row) + 1].offset;
    }
    return {chunk.data.get() + start.offset, end - start.offset};
}

std::string_view TranscriptModel::text(int row) const {
    std::string_view entry = stored(row);
    entry.remove_prefix(sizeof(int64_t));
    if (m_kinds[size_t(row)] & kHasBytes) {
        entry.remove_prefix(sizeof(uint32_t));
    }
    return entry;
}

const std::string *TranscriptModel::rawBytes(int row) const {
    const auto found =
        std::lower_bound(m_raw.begin(), m_raw.end(), row,
                         [](const RawBytes &raw, int wanted) { return raw.row < wanted; });
    return found != m_raw.end() && found->row == row ? &found->bytes : nullptr;
}

std::string_view TranscriptModel::bytes(int row) const {
    if (!(m_kinds[size_t(row)] & kHasBytes)) {
        return text(row);
    }
    const std::string *raw = rawBytes(row);
    return raw ? std::string_view(*raw) : std::string_view();
}

bool TranscriptModel::bytesKept(int row) const {
    return !(m_kinds[size_t(row)] & kHasBytes) || rawBytes(row) != nullptr;
}

size_t TranscriptModel::byteCount(int row) const {
    if (!(m_kinds[size_t(row)] & kHasBytes)) {
        return text(row).size();
    }
    uint32_t count = 0;
    std::memcpy(&count, stored(row).data() + sizeof(int64_t), sizeof count);
    return count;
}

int64_t TranscriptModel::loggedAt(int row) const {
    int64_t at = 0;
    std::memcpy(&at, stored(row).data(), sizeof at);
    return at;
}

size_t TranscriptModel::memoryUsed() const {
    size_t bytes = m_positions.capacity() * sizeof(Position) + m_kinds.capacity() +
                   m_chunks.capacity() * sizeof(Chunk) + m_rawSize;
    for (const Chunk &chunk : m_chunks) {
        bytes += chunk.capacity;
    }
    return bytes;
}

namespace {

// Labels of a saved log, five characters each, in kind order.
const char *const kFileLabels[kEntryKindCount] = {"<IN> ", "<OUT>", "<ERR>", "<CTL>"};
const char kUnknownLabel[] = "<?}";

}  // namespace

void append_log_line(const TranscriptModel &model, int row, std::vector<char> &out) {
    const int kind = static_cast<int>(model.kind(row));
    const char *label = kind >= 0 && kind < kEntryKindCount ? kFileLabels[kind] : kUnknownLabel;
    const std::string_view text = model.text(row);
    out.insert(out.end(), label, label + std::strlen(label));
    out.push_back('\t');
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
}

Transcript::Transcript(QListView *view, QWidget *commandLine, QObject *parent)
    : QObject(parent),
      m_model(new TranscriptModel(this)),
      m_view(view),
      m_commandLine(commandLine),
      m_display(kDisplayLimit) {
    m_showNewest.setSingleShot(true);
    m_showNewest.setInterval(0);
    connect(&m_showNewest, &QTimer::timeout, this, &Transcript::showNewestEntry);
    if (m_view) {
        m_view->setUniformItemSizes(true);
        m_view->setItemDelegate(new TranscriptDelegate(m_view));
        m_view->setModel(m_model);
        m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        m_view->setContextMenuPolicy(Qt::CustomContextMenu);
        m_view->installEventFilter(this);
        connect(m_view, &QListView::customContextMenuRequested, this, &Transcript::showContextMenu);
        connect(m_view, &QListView::doubleClicked, this,
                [this](const QModelIndex &index) { viewEntry(index.row()); });
    }
}

Transcript::~Transcript() = default;

int Transcript::append_log_entry(EntryKind kind, const char *text) {
    const char *bytes = text ? text : "";
    return appendDisplayText(kind, escape_for_display(bytes, m_display.data(), kDisplayLimit),
                             std::string_view(bytes));
}

int Transcript::append_log_entry(EntryKind kind, const char *bytes, size_t length) {
    return appendDisplayText(
        kind, escape_bytes_for_display(bytes, length, m_display.data(), kDisplayLimit),
        std::string_view(bytes ? bytes : "", bytes ? length : 0));
}

int Transcript::appendDisplayText(EntryKind kind, int length, std::string_view bytes) {
    try {
        m_model->append(kind, std::string_view(m_display.data(), size_t(length)), bytes);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    // Laying out a list view costs time in proportion to its rows; doing it
    // once per turn of the event loop instead of once per entry keeps a long
    // burst of entries cheap.
    if (m_view && !m_showNewest.isActive()) {
        m_showNewest.start();
    }
    if (m_commandLine) {
        m_commandLine->setFocus(Qt::OtherFocusReason);
    }
    return 0;
}

void Transcript::showNewestEntry() {
    m_showNewest.stop();
    if (!m_view || m_view->model() != m_model || m_model->count() == 0) {
        return;
    }
    const QModelIndex newest = m_model->index(m_model->count() - 1);
    if (QItemSelectionModel *selection = m_view->selectionModel()) {
        selection->setCurrentIndex(newest, QItemSelectionModel::ClearAndSelect);
    }
    m_view->scrollTo(newest, QAbstractItemView::EnsureVisible);
}

std::vector<char> Transcript::selectedLogLines() const {
    std::vector<char> lines;
    if (!m_view || !m_view->selectionModel()) {
        return lines;
    }
    std::vector<int> rows;
    for (const QItemSelectionRange &range : m_view->selectionModel()->selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row) {
            rows.push_back(row);
        }
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const int row : rows) {
        if (row >= 0 && row < m_model->count()) {
            append_log_line(*m_model, row, lines);
        }
    }
    return lines;
}

void Transcript::copySelection() {
    const std::vector<char> lines = selectedLogLines();
    if (lines.empty()) {
        return;
    }
    // Texts are ASCII but for the few bytes at the length limit (see data()).
    QGuiApplication::clipboard()->setText(
        QString::fromLatin1(lines.data(), static_cast<qsizetype>(lines.size())));
}

QDialog *Transcript::viewEntry(int row) {
    if (row < 0 || row >= m_model->count()) {
        return nullptr;
    }
    auto *viewer =
        new TranscriptEntryViewer(m_model->index(row), m_view ? m_view->window() : nullptr);
    viewer->show();
    return viewer;
}

bool Transcript::eventFilter(QObject *watched, QEvent *event) {
    if (watched != m_view ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)) {
        return QObject::eventFilter(watched, event);
    }
    auto *key = static_cast<QKeyEvent *>(event);
    const bool enter = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                       (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!key->matches(QKeySequence::Copy) && !enter) {
        return QObject::eventFilter(watched, event);
    }
    // The view's own Copy would take the current row's shown text only.
    event->accept();
    if (event->type() == QEvent::KeyPress) {
        if (enter) {
            viewEntry(m_view->currentIndex().row());
        } else {
            copySelection();
        }
    }
    return true;
}

void Transcript::showContextMenu(const QPoint &at) {
    const QModelIndex index = m_view->indexAt(at);
    if (!index.isValid()) {
        return;
    }
    QItemSelectionModel *selection = m_view->selectionModel();
    // A right click outside the selection selects the entry clicked, as in a
    // file manager; inside it, the selection stays for Copy.
    if (!selection->isSelected(index)) {
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    }
    const int row = index.row();
    auto *menu = new QMenu(m_view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(QStringLiteral("&Copy"), this, &Transcript::copySelection);
    copy->setShortcut(QKeySequence::Copy);
    QAction *view =
        menu->addAction(QStringLiteral("&View Entry ..."), this, [this, row] { viewEntry(row); });
    view->setShortcut(QKeySequence(Qt::Key_Return));
    if (m_menuHook) {
        m_menuHook(*menu, row);
    }
    menu->popup(m_view->viewport()->mapToGlobal(at));
}

}  // namespace parlanto
