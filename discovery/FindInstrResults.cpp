/*
 * Serves the result list's rows from one text string plus fixed-size row records. A scan fills a
 * separate Batch, and add moves it in: by swap into an empty model, otherwise by copying with
 * shifted offsets, inside the begin and end calls that attached Qt views rely on. The accessors
 * find each text through its offset and length; text and busy do no range check of their own, so
 * callers pass rows below count().
 */
#include "FindInstrResults.h"

#include <algorithm>

#include "DisplayText.h"
#include "FindInstr.h"

namespace parlanto {

int FindInstrResults::Batch::append(std::string_view resource, std::string_view alias,
                                    std::string_view interfaceText, bool busy, int image) {
    Row row{};
    const std::string_view texts[ColumnCount] = {resource, alias, interfaceText};
    for (int c = 0; c < ColumnCount; ++c) {
        // Taken before the append, so it marks where this text starts. In an empty batch "ab", ""
        // and "xyz" get offsets 0, 2, 2 and lengths 2, 0, 3; no terminator is stored.
        row.offset[c] = uint32_t(m_texts.size());
        row.length[c] = uint32_t(texts[c].size());
        m_texts.append(texts[c]);
    }
    row.image = image;
    row.busy = busy;
    m_rows.push_back(row);
    return int(m_rows.size()) - 1;
}

void FindInstrResults::Batch::reserve(size_t rows) {
    m_rows.reserve(rows);
    // Names of instruments are short: about 60 bytes a row for all three.
    m_texts.reserve(rows * 64);
}

void FindInstrResults::Batch::release() {
    std::vector<Row>().swap(m_rows);
    std::string().swap(m_texts);
}

std::string_view FindInstrResults::Batch::text(int row, int column) const {
    const Row &r = m_rows[size_t(row)];
    // The view points into m_texts, so a later append or release can leave it dangling.
    return std::string_view(m_texts).substr(r.offset[column], r.length[column]);
}

FindInstrResults::FindInstrResults(const QList<QIcon> *images, QObject *parent)
    : QAbstractTableModel(parent), m_images(images) {}

QString FindInstrResults::displayText(std::string_view bytes) {
    // Most names are printable ASCII and shown as they are.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    return QString::fromStdString(escape_name_for_display(bytes));
}

void FindInstrResults::clear() {
    beginResetModel();
    // Released, not kept: a scan of many rows leaves no large buffer behind.
    m_rows.release();
    endResetModel();
}

void FindInstrResults::add(Batch &batch) {
    if (batch.empty())
        return;
    const int first = count();
    // Qt expects an inclusive last row: 3 rows added to 5 give 5 to 7. An empty batch would put
    // last before first, hence the early return.
    beginInsertRows(QModelIndex(), first, first + batch.size() - 1);
    if (m_rows.empty()) {
        std::swap(m_rows, batch);
    } else {
        // Read before the append, since this is where the batch's text will begin. With 100 bytes
        // stored, a batch offset of 7 becomes 107.
        const uint32_t base = uint32_t(m_rows.m_texts.size());
        m_rows.m_texts += batch.m_texts;
        for (Batch::Row row : batch.m_rows) {
            for (uint32_t &offset : row.offset)
                offset += base;
            m_rows.m_rows.push_back(row);
        }
    }
    batch.release();
    endInsertRows();
}

std::string_view FindInstrResults::text(int row, int column) const {
    return m_rows.text(row, column);
}

bool FindInstrResults::busy(int row) const {
    return m_rows.m_rows[size_t(row)].busy;
}

int FindInstrResults::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : count();
}

int FindInstrResults::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant FindInstrResults::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= count() || index.column() >= ColumnCount)
        return {};
    const Batch::Row &row = m_rows.m_rows[size_t(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return displayText(text(index.row(), index.column()));
        case Qt::DecorationRole:
            if (index.column() == ResourceColumn && row.image >= 0 && m_images)
                return m_images->value(row.image);
            return {};
        case Qt::UserRole:
            if (index.column() == ResourceColumn)
                return row.busy ? 1 : 0;
            return {};
        case kFindInstrNameRole:
            if (index.column() == ResourceColumn) {
                const std::string_view name = text(index.row(), ResourceColumn);
                // A deep copy, so the bytes stay valid after the rows are released.
                return QByteArray(name.data(), qsizetype(name.size()));
            }
            return {};
        default:
            return {};
    }
}

QVariant FindInstrResults::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case ResourceColumn:
            return QStringLiteral("Resource");
        case AliasColumn:
            return QStringLiteral("Alias");
        case InterfaceColumn:
            return QStringLiteral("Interface");
        default:
            return {};
    }
}

}  // namespace parlanto
