// Entry of the Parlanto instrument terminal.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <cstdlib>

#include "App.h"
#include "ProductInfo.h"
#include "QtUiServices.h"

namespace {

// QApplication aborts when no platform can start; say so and fail instead.
bool platformAvailable() {
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (!platformAvailable()) {
        std::fprintf(stderr,
                     "parlanto: no display available (set DISPLAY, WAYLAND_DISPLAY or "
                     "QT_QPA_PLATFORM)\n");
        return -1;
    }
    QApplication application(argc, argv);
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
    return app.run(QFileInfo(QString::fromLocal8Bit(argv[0])).fileName());
}
