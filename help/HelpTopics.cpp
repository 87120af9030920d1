/*
 * Builds the paths of the help and licence files from a data folder, and turns a help command into
 * a page path through a fixed topic table; only that last step looks at the disk.
 */
#include "HelpTopics.h"

#include <QDir>
#include <QFileInfo>

#include "HelpSettings.h"

namespace parlanto {

namespace {

struct TopicPage {
    HelpTopic topic;
    const char *page;
};

// Rows are found by topic value, so their order is free; a topic without a row opens no page.
constexpr TopicPage kTopicPages[] = {
    {HelpTopic::FindInstrument, "find-instrument.html"},
    {HelpTopic::Connecting, "connecting.html"},
    {HelpTopic::Configuration, "configuration.html"},
    {HelpTopic::CommandLine, "command-line.html"},
    {HelpTopic::Transcript, "transcript.html"},
    {HelpTopic::Tools, "tools.html"},
    {HelpTopic::View, "view.html"},
    {HelpTopic::SetupFiles, "setup-files.html"},
    {HelpTopic::Preferences, "preferences.html"},
    {HelpTopic::VisaLibraries, "visa.html"},
    {HelpTopic::AccessRights, "access.html"},
    {HelpTopic::LanInstruments, "lan-instruments.html"},
};

}  // namespace

QString help_file_path(const QString &dataFolder) {
    return QDir(dataFolder).filePath(QStringLiteral("OnlineHelp/index.html"));
}

QString license_file_path(const QString &dataFolder) {
    return QDir(dataFolder).filePath(QString::fromUtf8(help::kLicenseName));
}

QString help_page_for(const QString &helpFile, HelpCommand command, int data) {
    QString page;
    if (command == HelpCommand::Contents) {
        page = helpFile;
    } else if (command == HelpCommand::Context) {
        for (const TopicPage &t : kTopicPages) {
            // With helpFile "/d/OnlineHelp/index.html", the number of Connecting gives
            // "/d/OnlineHelp/connecting.html".
            if (int(t.topic) == data)
                page = QFileInfo(helpFile).dir().filePath(QString::fromLatin1(t.page));
        }
    }
    // Any other command arrives here with an empty path, and a folder does not count as a page.
    return !page.isEmpty() && QFileInfo(page).isFile() ? page : QString();
}

}  // namespace parlanto
