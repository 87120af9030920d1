// The UI services of the running program: Qt message boxes and file dialogs,
// the desktop's beep, wait cursor and default viewers.
#pragma once

#include <QPointer>
#include <QWidget>

#include "UiServices.h"

namespace parlanto {

class QtUiServices : public UiServices {
public:
    // Dialogs are parented to this window when it exists.
    void setParentWindow(QWidget *window) { m_parent = window; }

    void messageBox(const QString &title, const QString &text) override;
    FileDialogResult selectFile(const FileRequest &request, QString *path) override;
    void beep() override;
    void setWaitCursor(bool on) override;
    bool openDocument(const QString &documentOrUrl) override;
    int showHelp(const QString &helpFile, HelpCommand command, int data) override;

private:
    QPointer<QWidget> m_parent;
    bool m_waitCursor = false;
};

}  // namespace parlanto
