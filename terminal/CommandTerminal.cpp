#include "CommandTerminal.h"

namespace parlanto {

CommandTerminal::CommandTerminal(TerminalContext context) : m_context(std::move(context)) {}

int CommandTerminal::cb_command() {
    // Not part of the program yet.
    return 0;
}

int CommandTerminal::cb_write() {
    // Not part of the program yet.
    return 0;
}

int CommandTerminal::cb_read() {
    // Not part of the program yet.
    return 0;
}

void CommandTerminal::cb_menu_view(ViewItem) {
    // Not part of the program yet.
}

}  // namespace parlanto
