// The About box: the program's name and version, the version of the VISA
// library in use, the copyright notice and the description.
#pragma once

#include <QString>

#include "VisaLibrary.h"

class QDialog;
class QWidget;

namespace parlanto {

// The VISA library's implementation version as "major.minor.sub-minor"
// (bits 31-20, 19-8, 7-0 of VI_ATTR_RSRC_IMPL_VERSION). Empty when the
// resource manager does not open with exactly VI_SUCCESS or the attribute
// cannot be read. The resource manager session is closed again.
QString visa_library_version(VisaLibrary &visa);

// Loads, fills and shows a new About box, modal over `parent` (may be null);
// the box is discarded when it is closed. Returns it.
QDialog *show_about_popup(VisaLibrary &visa, QWidget *parent);

// Done: takes the About box down and discards it.
void cb_remove_about(QDialog *panel);

}  // namespace parlanto
