// How the transcript's rows are drawn: as Qt's styled delegate draws them,
// except that a row's text is cut to what can be seen before anything lays it
// out. A reply of 204800 bytes is a line of up to 204799 characters; shaping
// all of it to show its first hundred took a quarter of a second per row and
// repaint.
#pragma once

#include <QFont>
#include <QStyledItemDelegate>

namespace parlanto {

class TranscriptDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The row as the style draws it, with its text cut to shownText().
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    // The style's size for the row. A text longer than the model shows
    // (TranscriptModel::kDisplayRoleLimit) does not make the row wider than
    // the view: it is cut with "\u2026" at the view's right edge, as any row
    // wider than its view is.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The part of `option.text` that can be seen from `option.rect` within the
    // view's viewport (option.widget), with a few characters to spare so that
    // a cut text still overflows where the whole one would: the style then
    // elides it at the same place. The whole text when it is short, or when it
    // holds anything but printable ASCII (whose narrowest advance bounds it).
    QString shownText(const QStyleOptionViewItem &option) const;

private:
    // The smallest advance of a printable ASCII character in `font`.
    qreal narrowestAdvance(const QFont &font) const;

    mutable QFont m_measuredFont;
    mutable qreal m_narrowest = 0;
};

}  // namespace parlanto
