// Start-up without a usable VISA library: a beep, the message, status -1,
// no window, and both hives untouched.
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "App.h"
#include "RecordingUiServices.h"

using namespace parlanto;

// Starts the application against two temporary hive files and expects it to give up. The user hive
// is filled beforehand with a key of another program and compared byte for byte afterwards; the
// machine hive is not created and has to stay absent. The expected message box is queued on the
// recording UI before the run, since the recorder checks what is shown against that queue.
class TestStartupNoVisa : public QObject {
    Q_OBJECT

private slots:
    void refusesToStart() {
        QTemporaryDir dir;
        const QString userHive = dir.filePath("user.reg");
        const QString machineHive = dir.filePath("machine.reg");
        const QByteArray before =
            "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n"
            "\"x\"=dword:00000001\r\n\r\n";
        QFile f(userHive);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
        f.close();
        qputenv("PARLANTO_USER_HIVE", userHive.toLocal8Bit());
        qputenv("PARLANTO_MACHINE_HIVE", machineHive.toLocal8Bit());

        test::RecordingUiServices ui;
        ui.expectMessageBox(QString("Instrument Parlanto - Error"),
                            QString("No NI-VISA library detected on your system!\n"
                                    "You have to install a NI-VISA library to run this program.\n"
                                    "See Online Help for details."));
        {
            // The inner block destroys App before the checks below, so a hive write made during
            // shutdown is caught too.
            App app(ui);
            QCOMPARE(app.run("parlanto"), -1);
            QVERIFY(!app.mainWindow());
        }
        QCOMPARE(ui.beeps, 1);
        QVERIFY(ui.verifyAllShown());
        QCOMPARE(ui.messages.size(), 1);
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        QVERIFY(!QFile::exists(machineHive));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }
};

QTEST_MAIN(TestStartupNoVisa)
#include "tst_startup_novisa.moc"
