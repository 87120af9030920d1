// The main panel MAIN: transcript, command line, Write, Read, Bytes and the
// menu bar MENUMAIN, laid out absolutely like the panel design places them.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include "ConnectionSettings.h"
#include "WindowGeometry.h"
#include "WindowRefresh.h"

namespace Ui {
class MAIN;
}

namespace parlanto {

class MainWindow : public QMainWindow, public WindowRefresh {
    Q_OBJECT
public:
    // Panel events reported to the program, as the panel callback sees them.
    enum PanelEvent { EventClose = 11, EventPanelSize = 12 };

    static constexpr int kMinimumHeight = 150;
    static constexpr int kMinimumWidth = 276;
    static constexpr int kWriteOffset = 183;  // command line ends, Write begins
    static constexpr int kReadOffset = 138;
    static constexpr int kBytesOffset = 93;

    // The window shows `state` (online or offline) at each refresh.
    explicit MainWindow(const SessionState &state, QWidget *parent = nullptr);
    ~MainWindow() override;

    Ui::MAIN &ui() { return *m_ui; }

    // Receives close requests and size changes.
    void setPanelCallback(std::function<void(int event)> callback);

    // Heights of the menu bar (m) and of the command row (c), measured once.
    void measureHeights();
    int menuBarHeight() const { return m_menuHeight; }
    int commandHeight() const { return m_commandHeight; }

    // Places the five controls for the current size, snapping the panel back
    // to its minimum size first. Returns 0.
    int layout_main_panel();

    // Title, menu dimming and command controls from `state`. Returns 0.
    int update_main_window(const SessionState &state);
    // The same from the session state the window was made with.
    int update_main_window() override { return update_main_window(m_state); }

    // Top, left, height and width of the panel's inner area, then its zoom
    // state; a top or left of WindowGeometry::kCentered centres the panel.
    // The size is bounded to the minimum and to the screen, the position so
    // that the panel lies on that screen.
    void applyGeometry(const WindowGeometry &geometry);
    // The zoom state; the normal geometry only when the window is normal.
    void captureGeometry(WindowGeometry &geometry) const;

    // A control's rectangle measured from the panel's top left corner.
    QRect panelRect(const QWidget *control) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void placeControl(QWidget *control, int left, int top, int width, int height);
    // The Bytes field carries its label inside ("Bytes 204800"): its font is
    // made smaller where the window's font would not fit label and largest
    // count into the field's fixed width.
    void fitBytesField();

    const SessionState &m_state;
    std::unique_ptr<Ui::MAIN> m_ui;
    std::function<void(int)> m_panelCallback;
    int m_menuHeight = 0;
    int m_commandHeight = 0;
    bool m_inLayout = false;
};

}  // namespace parlanto
