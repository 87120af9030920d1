// The UI services of the running program: Qt message boxes and file dialogs,
// the desktop's beep, wait cursor and default viewers.
#pragma once

#include <QFont>
#include <QPointer>
#include <QStyle>
#include <QWidget>

#include "UiServices.h"

namespace parlanto {

// Where a file dialog asked to start at `requested` (a folder, or a file
// whose folder is meant) starts: there when it exists, or a new file's name
// (one with an extension) in its existing folder; else the folder holding
// it; else, for a place inside `documents` (the program's folders there
// before the user made them), the nearest folder above it that exists; else
// `documents`; else `home`. Never under /proc, /sys or /dev, where listing a
// folder may block for good (/proc/kmsg); the root folder when nothing else
// is left.
QString file_dialog_start(const QString &requested, const QString &documents, const QString &home);

// How wide a message box must be for a window manager to show `title` whole
// in its title bar: the title in a bold face and room for the bar's icon
// and buttons.
int message_box_title_width(const QString &title, const QStyle *style, const QFont &font);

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
