// The checker's message box, built apart from the program so that it can be looked
// at without being shown.
#pragma once

#include <QMessageBox>

#include <memory>

namespace tollgate {

enum class BoxIcon { Warning, Error };

// A modal box without owner and with one OK button. `text` is shown as given, never
// as rich text: a version or an installer's message may hold '<' or '&'. Both texts
// are in the locale's encoding, as they come from the command line.
std::unique_ptr<QMessageBox> makeMessageBox(BoxIcon icon, const char *title, const char *text);

}  // namespace tollgate
