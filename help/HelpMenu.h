// The Help menu: the help pages, the maker's web site, the licence agreement
// and the About box.
#pragma once

#include <QPointer>
#include <QString>

#include "UiServices.h"
#include "VisaLibrary.h"

class QWidget;

namespace parlanto {

// The items of the Help menu.
enum class HelpItem { Contents, Website, License, About };

// What the Help menu works on.
struct HelpContext {
    UiServices &ui;
    VisaLibrary &visa;
    QString helpFile;
    QString licenseFile;
    // The About box is shown over this window (may be null).
    QPointer<QWidget> parent;
};

class HelpMenu {
public:
    explicit HelpMenu(HelpContext context);

    void cb_menu_help(HelpItem item);

private:
    HelpContext m_context;
};

}  // namespace parlanto
