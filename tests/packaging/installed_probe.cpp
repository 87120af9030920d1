// Copied into an installed tree's bin folder and run from there by
// tst_installed_tree: the program's own code, started as the installed
// program starts, finds its data folder, help pages, licence, icons and VISA
// runtime in that tree and nothing of the build tree.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "App.h"
#include "FindInstrPopup.h"
#include "HelpTopics.h"
#include "MainWindow.h"
#include "RecordingUiServices.h"
#include "TemporaryProfile.h"
#include "ui_MAIN.h"

using namespace parlanto;

class InstalledProbe : public QObject {
    Q_OBJECT

    QString m_prefix;

    void verifyInstalled(const QString &path) {
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        QVERIFY2(QFileInfo(path).canonicalFilePath().startsWith(m_prefix + "/"), qPrintable(path));
        QVERIFY2(!path.startsWith(QStringLiteral(PARLANTO_BUILD_DIR)), qPrintable(path));
    }

private slots:
    void initTestCase() {
        m_prefix = QDir(QCoreApplication::applicationDirPath() + "/..").canonicalPath();
    }

    void dataFolder() {
        QCOMPARE(App::dataFolder(), QDir::cleanPath(m_prefix + "/" PARLANTO_INSTALL_DATADIR));
    }

    void programUsesInstalledFiles() {
        test::TemporaryProfile profile;
        test::RecordingUiServices ui;
        App app(ui);
        QCOMPARE(app.startUp(QStringLiteral("parlanto")), 0);
        Ui::MAIN &menus = app.mainWindow()->ui();

        menus.MENUMAIN_HELP_CONTENTS->trigger();
        QCOMPARE(ui.helpRequests.size(), 1);
        verifyInstalled(ui.helpRequests[0].helpFile);
        verifyInstalled(help_page_for(ui.helpRequests[0].helpFile, HelpCommand::Context,
                                      int(HelpTopic::FindInstrument)));

        menus.MENUMAIN_HELP_LICENSE->trigger();
        QCOMPARE(ui.documents.size(), 1);
        verifyInstalled(ui.documents[0]);

        // The Find Instrument dialog's icons, as its kinds table names them.
        for (const ResourceKind &kind : kProgramKinds) {
            for (const char *icon : {kind.icon_free, kind.icon_busy}) {
                const QString path = QDir(App::dataFolder()).filePath(QString::fromLatin1(icon));
                verifyInstalled(path);
                QVERIFY2(!QImage(path).isNull(), qPrintable(path));
            }
        }

        // The installed runtime is the one bound, and it answers the About box.
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(mapped.contains(
            QFileInfo(m_prefix + "/" PARLANTO_INSTALL_LIBDIR "/libparlanto-visa.so.1")
                .canonicalFilePath()
                .toUtf8()));
        QVERIFY(!mapped.contains(PARLANTO_BUILD_DIR));
        menus.MENUMAIN_HELP_ABOUT->trigger();
        auto *about = app.mainWindow()->findChild<QDialog *>(QStringLiteral("ABOUT"));
        QVERIFY(about);
        QCOMPARE(about->findChild<QLabel *>(QStringLiteral("ABOUT_VISA"))->text(),
                 QStringLiteral("1.0.0"));
        about->reject();

        app.cb_menu_exit();
        app.shutDown();
    }
};

QTEST_MAIN(InstalledProbe)
#include "installed_probe.moc"
