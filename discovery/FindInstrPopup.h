// The program's use of the Find Instrument dialog: its kinds table (GPIB,
// serial, USB and LAN instruments and LAN sockets with their icons), opening the dialog as a
// modal popup with the first scan, and the Help, Cancel and OK callbacks.
// What OK leads to (the connect step) is the caller's hook.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>

#include "FindInstr.h"

namespace parlanto {

// The program's kinds table; icon paths are relative to the data folder.
inline constexpr ResourceKind kProgramKinds[] = {
    {VI_INTF_GPIB, "INSTR", "Icons/GPIB.png", "Icons/GPIBwt.png"},
    {VI_INTF_ASRL, "INSTR", "Icons/ASRL.png", "Icons/ASRLwt.png"},
    {VI_INTF_USB, "INSTR", "Icons/USB.png", "Icons/USBwt.png"},
    {VI_INTF_TCPIP, "INSTR", "Icons/TCPIP.png", "Icons/TCPIPwt.png"},
    {VI_INTF_TCPIP, "SOCKET", "Icons/SOCKET.png", "Icons/SOCKETwt.png"},
};
inline constexpr uint32_t kProgramKindCount = sizeof kProgramKinds / sizeof kProgramKinds[0];

struct FindInstrPopupContext {
    VisaLibrary &visa;
    UiServices &ui;
    // Edited in place by every scan.
    SearchHistory &history;
    // The program's data folder (the icons live under Icons/) and help file.
    QString dataFolder;
    QString helpFile;
    // Title of the program's error box (a dialog that cannot be created).
    QString errorTitle;
    // The dialog is shown over this window (may be null).
    QWidget *parent = nullptr;
    // OK, after the dialog is gone: the last scan's pattern and the chosen
    // resource (empty when none). The program stores both and connects.
    std::function<void(const char *pattern, const char *resource)> chosen;
    // The clock of the Scan button's 0.2 s rule; empty for the steady clock.
    std::function<double()> clock;
};

class FindInstrPopup {
public:
    explicit FindInstrPopup(FindInstrPopupContext context);
    ~FindInstrPopup();
    FindInstrPopup(const FindInstrPopup &) = delete;
    FindInstrPopup &operator=(const FindInstrPopup &) = delete;

    // Creates the dialog, shows it modal and scans with the newest pattern.
    // A dialog that cannot be created is reported in the program's error box.
    // Returns the scan's status or the creation's negative status.
    int show_find_instr_popup();

    // Help: the help file at the dialog's topic (context 10).
    int cb_FindInstrHelp(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                         int eventData1, int eventData2);
    // Cancel, Esc, the close box: the dialog goes; nothing else changes.
    int cb_FindInstrCancel(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                           int eventData1, int eventData2);
    // OK, or a commit of a free row: the selection goes to the `chosen` hook
    // after the dialog is gone.
    int cb_FindInstrOK(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                       int eventData1, int eventData2);

    // The open dialog, or null.
    QDialog *find_instr_panel() const { return m_panel; }

private:
    void takeDown();

    FindInstrPopupContext m_context;
    QPointer<QDialog> m_panel;
};

}  // namespace parlanto
