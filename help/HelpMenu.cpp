#include "HelpMenu.h"

#include <QWidget>

namespace parlanto {

HelpMenu::HelpMenu(HelpContext context) : m_context(std::move(context)) {}

void HelpMenu::cb_menu_help(HelpItem) {
    // Not part of the program yet.
}

}  // namespace parlanto
