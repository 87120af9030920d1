// The rows of the Find Instrument dialog's result list: a table model over a
// compact store (the rows' texts as the library gave them, in one arena, and
// per row their offsets, the busy value and the icon). A scan of 10,000
// resources allocates nothing per row, and a rescan frees two buffers, not
// 10,000 items; the texts are escaped for display only when the view asks
// for them, that is for the rows on screen.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QIcon>
#include <QList>
#include <cstdint>
#include <string_view>
#include <vector>

namespace parlanto {

class FindInstrResults : public QAbstractTableModel {
public:
    enum Column { ResourceColumn = 0, AliasColumn = 1, InterfaceColumn = 2, ColumnCount = 3 };

    // `images` is the dialog's image list; a row names its icon by index.
    explicit FindInstrResults(const QList<QIcon> *images, QObject *parent = nullptr);

    // Rows gathered by a running scan; the view sees them when they are added.
    class Batch {
    public:
        // Appends a row; returns its index in the batch.
        int append(std::string_view resource, std::string_view alias,
                   std::string_view interfaceText, bool busy, int image);
        int size() const { return int(m_rows.size()); }
        bool empty() const { return m_rows.empty(); }
        void reserve(size_t rows);
        // Empties the batch and gives its buffers back (assigning an empty
        // batch would keep the text buffer's capacity).
        void release();
        std::string_view text(int row, int column) const;

    private:
        friend class FindInstrResults;
        struct Row {
            uint32_t offset[ColumnCount];
            uint32_t length[ColumnCount];
            int32_t image;
            bool busy;
        };
        std::vector<Row> m_rows;
        std::string m_texts;
    };

    // A text from the library as the list shows it: UTF-8 on one line.
    static QString displayText(std::string_view bytes);

    // Empties the list.
    void clear();
    // Adds the batch's rows at the end, in one insertion; empties the batch.
    void add(Batch &batch);

    // The row's texts as the library gave them, and whether it is busy.
    std::string_view text(int row, int column) const;
    bool busy(int row) const;
    int count() const { return int(m_rows.m_rows.size()); }

    // Qt::DisplayRole: the text escaped for display; Qt::DecorationRole (the
    // Resource column): the icon; Qt::UserRole (the Resource column): 0 free,
    // 1 busy; kFindInstrNameRole (the Resource column): the name's bytes.
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const QList<QIcon> *m_images;
    Batch m_rows;
};

}  // namespace parlanto
