// Entry of the Parlanto instrument terminal.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <optional>

#include "App.h"
#include "ProductInfo.h"
#include "QtUiServices.h"
#include "display.h"

int main(int argc, char *argv[]) {
    const char *programPath = argc > 0 ? argv[0] : "parlanto";
    const std::string failure = display::no_display_named();
    if (!failure.empty()) {
        std::fprintf(stderr, "parlanto: %s\n", failure.c_str());
        return -1;
    }
    // The program has no options; Qt's own ("-reverse", "-geometry", ...) are not
    // passed on either. Qt aborts when it cannot reach the display: the guard makes
    // that one line and status -1 instead of a crash.
    display::ToolkitArguments arguments(programPath);
    std::optional<display::ToolkitStartGuard> guard(std::in_place, "parlanto");
    QApplication application(arguments.argc, arguments.argv);
    guard.reset();
    QApplication::setApplicationName(QString::fromLatin1(parlanto::product::kName));
    QApplication::setOrganizationName(QString::fromLatin1(parlanto::product::kOrganization));
    QApplication::setApplicationVersion(QString::fromLatin1(parlanto::product::kVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(parlanto::product::kDesktopId));
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/app/parlanto-%1.png").arg(size));
    QApplication::setWindowIcon(icon);
    // Closing the window is an Exit like any other; the loop ends only there.
    QApplication::setQuitOnLastWindowClosed(false);

    parlanto::QtUiServices ui;
    parlanto::App app(ui);
    return app.run(QFileInfo(QString::fromLocal8Bit(programPath)).fileName());
}
