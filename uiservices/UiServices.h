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
    QString startPath;        // a folder or a file
    QString defaultPattern;   // "*.cfg", "*.log"
    QStringList typeFilters;  // "Textfiles (*.txt)", ...; empty for none
    // Only names with the extension of defaultPattern are offered and taken.
    bool restrictExtension = false;
    bool allowNewFolder = false;

    // `path` as the request takes it: with restrictExtension and a pattern
    // "*.ext", a name with another extension or none gets ".ext" appended
    // ("plain.txt" gives "plain.txt.cfg", "bench-2.5V" "bench-2.5V.cfg");
    // any other path is returned unchanged. Letter case is ignored, as the
    // file dialog's pattern ignores it when it lists files.
    QString restrictedPath(const QString &path) const {
        if (!restrictExtension || !defaultPattern.startsWith(QLatin1String("*.")) ||
            path.isEmpty() || path.endsWith(QLatin1Char('/')))
            return path;
        const QString suffix = defaultPattern.mid(1);
        return path.endsWith(suffix, Qt::CaseInsensitive) ? path : path + suffix;
    }
};

// What a file-selection dialog reports; the numbers are those of the toolkit
// the program was first written for.
enum class FileDialogResult { NoFile = 0, ExistingFile = 1, NewFile = 2 };

// The help viewer's commands (the HTML Help numbers).
enum class HelpCommand { Contents = 1, Context = 15 };

// The context numbers of the help topics, as a help viewer's map names them.
// The Find Instrument dialog's Help opens FindInstrument, the LAN dialog's
// LanInstruments.
enum class HelpTopic {
    FindInstrument = 10,
    Connecting = 20,
    Configuration = 30,
    CommandLine = 40,
    Transcript = 50,
    Tools = 60,
    View = 70,
    SetupFiles = 80,
    Preferences = 90,
    VisaLibraries = 100,
    AccessRights = 110,
    LanInstruments = 120,
};

class UiServices {
public:
    virtual ~UiServices() = default;

    // A modal message box with one OK button; returns when it is closed.
    virtual void messageBox(const QString &title, const QString &text) = 0;
    // *path receives the choice unless nothing was chosen.
    virtual FileDialogResult selectFile(const FileRequest &request, QString *path) = 0;
    virtual void beep() = 0;
    virtual void setWaitCursor(bool on) = 0;
    // Opens a document or web address with the desktop's default application.
    virtual bool openDocument(const QString &documentOrUrl) = 0;
    // Opens the help pages: the contents, or the topic with context number
    // `data`. Returns 0, or a negative status when no viewer could be started.
    virtual int showHelp(const QString &helpFile, HelpCommand command, int data) = 0;
};

}  // namespace parlanto
