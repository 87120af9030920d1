// Everything modal or desktop-bound that the program asks of the user
// interface, behind one seam: the program uses the Qt implementation, tests a
// recorder that answers file dialogs and records message boxes.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace parlanto {

struct FileRequest {
    enum class Mode { Load, Save };
    Mode mode = Mode::Load;
    QString title;
    QString startPath;       // a folder or a file
    QString defaultPattern;  // "*.cfg", "*.log"
    QStringList typeFilters; // "Textfiles (*.txt)", ...; empty for none
    bool restrictExtension = false;
    bool allowNewFolder = false;
};

class UiServices {
public:
    virtual ~UiServices() = default;

    // A modal message box with one OK button; returns when it is closed.
    virtual void messageBox(const QString &title, const QString &text) = 0;
    // 0 nothing chosen, 1 an existing file, 2 a new file; *path receives the choice.
    virtual int selectFile(const FileRequest &request, QString *path) = 0;
    virtual void beep() = 0;
    virtual void setWaitCursor(bool on) = 0;
    // Opens a document or web address with the desktop's default application.
    virtual bool openDocument(const QString &documentOrUrl) = 0;
    // Opens the help pages; command 1 shows the contents, 15 a topic by context number.
    virtual int showHelp(const QString &helpFile, int command, int data) = 0;
};

}  // namespace parlanto
