/*
 * Runs one Find Instrument dialog at a time: the show method creates it with three bound
 * callbacks, makes it modal and starts the first scan. OK and Cancel both end in takeDown, which
 * clears the shared m_panel pointer, so a null pointer means no dialog is open. The callbacks are
 * bound to this object, so the destructor takes the dialog down as well.
 */
#include "FindInstrPopup.h"

#include <QDialog>

#include "UiServices.h"

namespace parlanto {

FindInstrPopup::FindInstrPopup(FindInstrPopupContext context) : m_context(std::move(context)) {}

FindInstrPopup::~FindInstrPopup() {
    takeDown();
}

int FindInstrPopup::show_find_instr_popup() {
    using namespace std::placeholders;
    // At most one: it is modal, but a second caller (a setup file) may ask.
    if (m_panel) {
        m_panel->raise();
        return 0;
    }
    const FindInstrServices services{m_context.visa, m_context.ui, m_context.dataFolder,
                                     m_context.clock};
    QDialog *panel = nullptr;
    const int status = FindInstr_Create(
        services, m_context.parent, &m_context.history, kProgramKinds, kProgramKindCount,
        std::bind(&FindInstrPopup::cb_FindInstrHelp, this, _1, _2, _3, _4, _5, _6),
        std::bind(&FindInstrPopup::cb_FindInstrCancel, this, _1, _2, _3, _4, _5, _6),
        std::bind(&FindInstrPopup::cb_FindInstrOK, this, _1, _2, _3, _4, _5, _6), &panel);
    if (status < 0) {
        m_context.ui.messageBox(m_context.errorTitle, FindInstr_ErrorString(status));
        return status;
    }
    m_panel = panel;
    // Modal: the main window takes no input until the dialog is gone.
    panel->setWindowModality(Qt::ApplicationModal);
    panel->show();
    return FindInstr_Scan(panel);
}

void FindInstrPopup::takeDown() {
    if (!m_panel)
        return;
    // The member is cleared before the dialog is hidden and destroyed, so code that runs during
    // either step finds no open dialog, and a nested takeDown returns at once.
    QDialog *panel = m_panel;
    m_panel = nullptr;
    panel->hide();
    FindInstr_Destroy(panel);
}

int FindInstrPopup::cb_FindInstrHelp(QDialog *, QWidget *, int event, FindInstrDialog *, int, int) {
    if (event == FINDINSTR_EVENT_COMMIT)
        m_context.ui.showHelp(m_context.helpFile, HelpCommand::Context,
                              int(HelpTopic::FindInstrument));
    return 0;
}

int FindInstrPopup::cb_FindInstrCancel(QDialog *, QWidget *, int event, FindInstrDialog *, int,
                                       int) {
    if (event == FINDINSTR_EVENT_COMMIT)
        takeDown();
    return 0;
}

int FindInstrPopup::cb_FindInstrOK(QDialog *, QWidget *, int event, FindInstrDialog *, int, int) {
    if (event != FINDINSTR_EVENT_COMMIT || !m_panel)
        return 0;
    char pattern[kFindInstrPatternSize] = {};
    char resource[kFindInstrResourceSize] = {};
    // The selection is copied into local buffers before takeDown destroys the dialog. The hook
    // then runs with m_panel null, so it may open the dialog again.
    FindInstr_GetSelection(m_panel, pattern, resource);
    takeDown();
    if (m_context.chosen)
        m_context.chosen(pattern, resource);
    return 0;
}

}  // namespace parlanto
