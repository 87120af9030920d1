#include "SetupFileCommands.h"

namespace parlanto {

SetupFileCommands::SetupFileCommands(SetupContext context) : m_context(std::move(context)) {}

void SetupFileCommands::cb_menu_file(FileItem) {
    // Not part of the program yet.
}

}  // namespace parlanto
