// The help pages: where the program finds them, and which page each help
// command opens (the map from context numbers to pages).
#pragma once

#include <QString>

#include "UiServices.h"

namespace parlanto {

// The help file: the contents page in the data folder's OnlineHelp folder.
QString help_file_path(const QString &dataFolder);
// The licence document in the data folder.
QString license_file_path(const QString &dataFolder);

// The page that a help command opens: the help file itself for the contents,
// the topic's page beside it for a context number. Empty when that page does
// not exist or the context number is unknown.
QString help_page_for(const QString &helpFile, HelpCommand command, int data);

}  // namespace parlanto
