// The context menu of a list view's row, opened as a right click opens it.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

namespace parlanto::test {

// Opens the context menu on `row` of `view` and returns it (null when none opened).
inline QMenu *openContextMenu(QAbstractItemView *view, int row) {
    const QPoint at = view->visualRect(view->model()->index(row, 0)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

// The item of `menu` whose text is `text`, or null.
inline QAction *menuItem(QMenu *menu, const QString &text) {
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Opens the context menu on `row` and clicks its item `text`.
inline void chooseFromContextMenu(QAbstractItemView *view, int row, const QString &text) {
    QMenu *menu = openContextMenu(view, row);
    QVERIFY(menu);
    QAction *chosen = menuItem(menu, text);
    QVERIFY2(chosen, qPrintable(text));
    QVERIFY(chosen->isEnabled());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
}

}  // namespace parlanto::test
