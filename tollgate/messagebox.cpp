/*
 * Builds the box without showing it; the caller owns it and runs it.
 */
#include "messagebox.h"

namespace tollgate {

std::unique_ptr<QMessageBox> makeMessageBox(BoxIcon icon, const char *title, const char *text) {
    auto box = std::make_unique<QMessageBox>(
        icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Warning,
        QString::fromLocal8Bit(title), QString::fromLocal8Bit(text), QMessageBox::Ok);
    // Qt's default, AutoText, would render text that looks like markup.
    box->setTextFormat(Qt::PlainText);
    return box;
}

}  // namespace tollgate
