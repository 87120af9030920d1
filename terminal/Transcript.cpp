#include "Transcript.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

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

// `more(p)` says whether byte p is part of the text: the NUL-terminated and
// the counted form share the loop.
template <class More>
int escapeInto(const unsigned char *p, More more, char *out, int limit) {
    if (limit <= 0) {
        return 0;
    }
    static const char kHex[] = "0123456789ABCDEF";
    int n = 0;
    while (more(p) && n < limit - 1) {
        const unsigned char c = *p++;
        // An escape needs four positions; near the end there is no room for
        // one, so the last few bytes go in as they are, except a 0x00, which
        // would end the text for every reader of it.
        if (n >= limit - 5) {
            if (c == 0) {
                break;
            }
            out[n++] = static_cast<char>(c);
            continue;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        out[n] = '<';
        if (c == 0x0A) {
            out[n + 1] = 'L';
            out[n + 2] = 'F';
        } else if (c == 0x0D) {
            out[n + 1] = 'C';
            out[n + 2] = 'R';
        } else {
            out[n + 1] = kHex[c >> 4];
            out[n + 2] = kHex[c & 0x0F];
        }
        out[n + 3] = '>';
        n += 4;
    }
    out[n] = '\0';
    return n;
}

}  // namespace

int escape_for_display(const char *bytes, char *out, int limit) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes ? bytes : "");
    return escapeInto(
        p, [](const unsigned char *q) { return *q != 0; }, out, limit);
}

int escape_bytes_for_display(const char *bytes, size_t length, char *out, int limit) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes ? bytes : "");
    const unsigned char *end = bytes ? p + length : p;
    return escapeInto(
        p, [end](const unsigned char *q) { return q != end; }, out, limit);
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
    switch (role) {
        case Qt::DisplayRole: {
            // Escaped text is ASCII except for the few unescaped bytes at the
            // length limit; Latin-1 shows those as one character each.
            const std::string_view t = text(row);
            return QString::fromLatin1(t.data(), static_cast<qsizetype>(t.size()));
        }
        case Qt::DecorationRole:
            return entryKindIcon(kind(row));
        case KindRole:
            return static_cast<int>(kind(row));
        default:
            return {};
    }
}

int TranscriptModel::append(EntryKind kind, std::string_view text) {
    if (text.size() > std::numeric_limits<uint32_t>::max() ||
        m_kinds.size() >= size_t(std::numeric_limits<int>::max())) {
        throw std::bad_alloc();
    }
    const auto length = static_cast<uint32_t>(text.size());
    // Reserve everything first, so a failure leaves the store unchanged.
    growForOneMore(m_positions);
    growForOneMore(m_kinds);
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < length) {
        Chunk chunk;
        chunk.capacity = std::max(kChunkSize, length);
        chunk.data.reset(new char[chunk.capacity]);
        growForOneMore(m_chunks);
        m_chunks.push_back(std::move(chunk));
    }
    Chunk &chunk = m_chunks.back();
    const int row = count();
    beginInsertRows(QModelIndex(), row, row);
    if (length != 0) {
        std::memcpy(chunk.data.get() + chunk.used, text.data(), length);
    }
    m_positions.push_back({static_cast<uint32_t>(m_chunks.size() - 1), chunk.used});
    m_kinds.push_back(static_cast<uint8_t>(kind));
    chunk.used += length;
    endInsertRows();
    return row;
}

void TranscriptModel::clear() {
    beginResetModel();
    std::vector<Chunk>().swap(m_chunks);
    std::vector<Position>().swap(m_positions);
    std::vector<uint8_t>().swap(m_kinds);
    endResetModel();
}

std::string_view TranscriptModel::text(int row) const {
    const Position &start = m_positions[size_t(row)];
    const Chunk &chunk = m_chunks[start.chunk];
    uint32_t end = chunk.used;
    if (size_t(row) + 1 < m_positions.size() && m_positions[size_t(row) + 1].chunk == start.chunk) {
        end = m_positions[size_t(row) + 1].offset;
    }
    return {chunk.data.get() + start.offset, end - start.offset};
}

size_t TranscriptModel::memoryUsed() const {
    size_t bytes = m_positions.capacity() * sizeof(Position) + m_kinds.capacity() +
                   m_chunks.capacity() * sizeof(Chunk);
    for (const Chunk &chunk : m_chunks) {
        bytes += chunk.capacity;
    }
    return bytes;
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
        m_view->setModel(m_model);
    }
}

Transcript::~Transcript() = default;

int Transcript::append_log_entry(EntryKind kind, const char *text) {
    return appendDisplayText(kind, escape_for_display(text, m_display.data(), kDisplayLimit));
}

int Transcript::append_log_entry(EntryKind kind, const char *bytes, size_t length) {
    return appendDisplayText(
        kind, escape_bytes_for_display(bytes, length, m_display.data(), kDisplayLimit));
}

int Transcript::appendDisplayText(EntryKind kind, int length) {
    try {
        m_model->append(kind, std::string_view(m_display.data(), size_t(length)));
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

}  // namespace parlanto
