#include "TranscriptDelegate.h"

#include <algorithm>
#include <cmath>

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetricsF>
#include <QStyle>

#include "Transcript.h"

namespace parlanto {

namespace {

// Characters kept beyond the count that surely fills the visible width, so
// that the cut text still overflows it (and is elided where the whole text
// would be) whatever the font's rounding.
constexpr qsizetype kSpareCharacters = 8;

bool printableAscii(const QString &text, qsizetype count) {
    const QChar *c = text.constData();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t u = c[i].unicode();
        if (u < 0x20 || u > 0x7E)
            return false;
    }
    return true;
}

QStyle *styleOf(const QStyleOptionViewItem &option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

}  // namespace

void TranscriptDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text = shownText(opt);
    styleOf(opt)->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
}

QSize TranscriptDelegate::sizeHint(const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The height is the font's and the icon's whatever the text; the width
    // of a long row is left to the view.
    if (opt.text.size() > TranscriptModel::kDisplayRoleLimit)
        opt.text = QString(QChar(0x2026));
    return styleOf(opt)->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), opt.widget);
}

QString TranscriptDelegate::shownText(const QStyleOptionViewItem &option) const {
    // The row's left edge (icon and margins included) to where the viewport
    // ends or the row does, whichever comes first.
    int right = option.rect.right() + 1;
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        right = std::min(right, view->viewport()->width());
    const int room = std::max(0, right - option.rect.left());
    const qreal narrowest = std::max<qreal>(1.0, narrowestAdvance(option.font));
    const qsizetype keep = qsizetype(std::ceil(room / narrowest)) + kSpareCharacters;
    if (option.text.size() <= keep || !printableAscii(option.text, keep))
        return option.text;
    return option.text.left(keep);
}

qreal TranscriptDelegate::narrowestAdvance(const QFont &font) const {
    if (m_narrowest > 0 && font == m_measuredFont)
        return m_narrowest;
    const QFontMetricsF metrics(font);
    qreal narrowest = metrics.horizontalAdvance(QChar(0x20));
    for (char16_t c = 0x21; c <= 0x7E; ++c)
        narrowest = std::min(narrowest, metrics.horizontalAdvance(QChar(c)));
    m_measuredFont = font;
    m_narrowest = narrowest;
    return narrowest;
}

}  // namespace parlanto
