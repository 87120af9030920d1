#include "MainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>
#include <cstring>

#include "DisplayText.h"
#include "ProductInfo.h"
#include "ui_MAIN.h"

namespace parlanto {

MainWindow::MainWindow(const SessionState &state, QWidget *parent)
    : QMainWindow(parent), m_state(state), m_ui(std::make_unique<Ui::MAIN>()) {
    m_ui->setupUi(this);
}

MainWindow::~MainWindow() = default;

void MainWindow::setPanelCallback(std::function<void(int)> callback) {
    m_panelCallback = std::move(callback);
}

void MainWindow::measureHeights() {
    m_menuHeight = m_ui->MENUMAIN->sizeHint().height();
    m_commandHeight = m_ui->MAIN_COMMAND->sizeHint().height();
}

QRect MainWindow::panelRect(const QWidget *control) const {
    return QRect(control->mapTo(this, QPoint(0, 0)), control->size());
}

void MainWindow::placeControl(QWidget *control, int left, int top, int width, int height) {
    // The controls live in the central widget, which starts below the menu bar.
    const QPoint origin = centralWidget()->geometry().topLeft();
    control->setGeometry(left - origin.x(), top - origin.y(), width, height);
}

int MainWindow::layout_main_panel() {
    if (m_inLayout)
        return 0;
    m_inLayout = true;
    int h = height();
    int w = width();
    if (h < kMinimumHeight || w < kMinimumWidth) {
        h = std::max(h, kMinimumHeight);
        w = std::max(w, kMinimumWidth);
        resize(w, h);
    }
    // Let the main window's own layout place the menu bar and the central
    // widget for this size before the controls are placed inside it.
    if (layout())
        layout()->activate();
    const int m = m_menuHeight;
    const int c = m_commandHeight;
    const int logLeft = panelRect(m_ui->MAIN_LOG).left();
    const int commandLeft = panelRect(m_ui->MAIN_COMMAND).left();
    placeControl(m_ui->MAIN_LOG, logLeft, m, w - logLeft, std::max(0, h - (m + c)));
    placeControl(m_ui->MAIN_COMMAND, commandLeft, h - c, w - kWriteOffset - commandLeft, c);
    placeControl(m_ui->MAIN_WRITE, w - kWriteOffset, h - c, kWriteOffset - kReadOffset, c);
    placeControl(m_ui->MAIN_READ, w - kReadOffset, h - c, kReadOffset - kBytesOffset, c);
    placeControl(m_ui->MAIN_BYTES, w - kBytesOffset, h - c, kBytesOffset, c);
    fitBytesField();
    m_inLayout = false;
    return 0;
}

void MainWindow::fitBytesField() {
    QSpinBox *bytes = m_ui->MAIN_BYTES;
    QStyleOptionSpinBox option;
    option.initFrom(bytes);
    option.rect = QRect(QPoint(0, 0), bytes->size());
    option.buttonSymbols = bytes->buttonSymbols();
    option.frame = bytes->hasFrame();
    option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
    // The line edit inside keeps a small margin on each side for its cursor.
    constexpr int kEditMargins = 6;
    const int room =
        bytes->style()
            ->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, bytes)
            .width() -
        kEditMargins;
    const QString widest = bytes->prefix() + QString::number(bytes->maximum()) + bytes->suffix();
    QFont font = this->font();
    constexpr qreal kSmallest = 6.0;
    while (font.pointSizeF() > kSmallest && QFontMetrics(font).horizontalAdvance(widest) > room)
        font.setPointSizeF(std::max(kSmallest, font.pointSizeF() - 0.5));
    if (bytes->font() != font)
        bytes->setFont(font);
}

int MainWindow::update_main_window(const SessionState &state) {
    const bool online = state.online == 1;
    const QString name = QString::fromLatin1(product::kName);
    if (online) {
        // The alias as the library gave it, shown as one line of UTF-8.
        const QString alias =
            QString::fromStdString(escape_name_for_display(state.alias, kResourceSize));
        setWindowTitle(QStringLiteral("%1 - %2").arg(alias, name));
    } else {
        setWindowTitle(QStringLiteral("<OFFLINE> - %1").arg(name));
    }

    Ui::MAIN &ui = *m_ui;
    ui.MENUMAIN_FILE_SAVE->setEnabled(online);
    ui.MENUMAIN_INSTR_CONNECT->setEnabled(!online);
    ui.MENUMAIN_INSTR_DISCONNECT->setEnabled(online);
    ui.MENUMAIN_INSTR_SETUP->setEnabled(online);
    ui.MENUMAIN_TOOLS_4882->setEnabled(online);
    ui.MENUMAIN_TOOLS_4882->menuAction()->setEnabled(online);

    ui.MAIN_COMMAND->setEnabled(online);
    ui.MAIN_WRITE->setEnabled(online);
    ui.MAIN_READ->setEnabled(online);
    ui.MAIN_BYTES->setEnabled(online);
    return 0;
}

void MainWindow::applyGeometry(const WindowGeometry &g) {
    // Stored values are any 32-bit numbers: the size is bounded to the minimum and to
    // the screen, the position so that the window lies on that screen, and all of it in
    // 64 bits, so nothing overflows and no window larger than a screen is made.
    const bool centreX = g.Left == WindowGeometry::kCentered;
    const bool centreY = g.Top == WindowGeometry::kCentered;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!centreX && !centreY) {
        if (const QScreen *at = QGuiApplication::screenAt(QPoint(g.Left, g.Top)))
            screen = at;
    }
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    auto bounded = [](int64_t value, int64_t low, int64_t high) {
        return std::max(low, std::min(value, high));
    };
    const int64_t w =
        bounded(g.Width, kMinimumWidth, std::max<int64_t>(area.width(), kMinimumWidth));
    const int64_t h =
        bounded(g.Height, kMinimumHeight, std::max<int64_t>(area.height(), kMinimumHeight));
    // The window actually shown is centred, after the bounds.
    const int64_t left = area.left(), top = area.top();
    const int64_t x = centreX ? left + (int64_t(area.width()) - w) / 2
                              : bounded(g.Left, left, std::max(left, left + area.width() - w));
    const int64_t y = centreY ? top + (int64_t(area.height()) - h) / 2
                              : bounded(g.Top, top, std::max(top, top + area.height() - h));
    const QRect rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                     static_cast<int>(h));
    setGeometry(rect);
    // The normal geometry is in place first, so restoring a window that starts
    // maximised gives back the stored size and position.
    switch (g.Zoom) {
        case WindowGeometry::Minimised:
            setWindowState(Qt::WindowMinimized);
            break;
        case WindowGeometry::Maximised:
            setWindowState(Qt::WindowMaximized);
            break;
        default:
            setWindowState(Qt::WindowNoState);
            break;
    }
}

void MainWindow::captureGeometry(WindowGeometry &g) const {
    const Qt::WindowStates state = windowState();
    if (state & Qt::WindowMinimized)
        g.Zoom = WindowGeometry::Minimised;
    else if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
        g.Zoom = WindowGeometry::Maximised;
    else
        g.Zoom = WindowGeometry::Normal;
    if (g.Zoom != WindowGeometry::Normal)
        return;
    const QRect rect = geometry();
    g.Height = rect.height();
    g.Width = rect.width();
    g.Top = rect.top();
    g.Left = rect.left();
}

void MainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    if (m_panelCallback)
        m_panelCallback(EventPanelSize);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // The window stays until the program discards it after the event loop.
    event->ignore();
    if (m_panelCallback)
        m_panelCallback(EventClose);
}

}  // namespace parlanto
