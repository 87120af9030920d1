#include "HelpMenu.h"

#include <QWidget>

#include "AboutBox.h"
#include "HelpSettings.h"

namespace parlanto {

HelpMenu::HelpMenu(HelpContext context) : m_context(std::move(context)) {}

void HelpMenu::cb_menu_help(HelpItem item) {
    // A missing page, document or viewer shows nothing: the results are not looked at.
    switch (item) {
        case HelpItem::Contents:
            m_context.ui.showHelp(m_context.helpFile, HelpCommand::Contents, 0);
            break;
        case HelpItem::Website:
            m_context.ui.openDocument(QString::fromUtf8(help::kMakerWebAddress));
            break;
        case HelpItem::License:
            m_context.ui.openDocument(m_context.licenseFile);
            break;
        case HelpItem::About:
            show_about_popup(m_context.visa, m_context.parent);
            break;
    }
}

}  // namespace parlanto
