// The built program as a process: SIGTERM stores the preferences and ends
// with status 0; without any display it fails with status -1 instead of
// aborting.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestParlantoProcess : public QObject {
    Q_OBJECT

    QProcessEnvironment environment(const QTemporaryDir &dir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("PARLANTO_USER_HIVE", dir.filePath("user.reg"));
        env.insert("PARLANTO_MACHINE_HIVE", dir.filePath("machine.reg"));
        env.insert("PARLANTO_VISA_LIBRARY", PARLANTO_VISA_RUNTIME);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

private slots:
    void sigtermStoresPreferences() {
        QTemporaryDir dir;
        QProcess program;
        program.setProcessEnvironment(environment(dir));
        program.start(PARLANTO_EXECUTABLE, {});
        QVERIFY(program.waitForStarted());
        // The installation record is written during start-up.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("machine.reg")), 20000);
        QVERIFY(!QFile::exists(dir.filePath("user.reg")));
        program.terminate();
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        QFile hive(dir.filePath("user.reg"));
        QVERIFY(hive.open(QIODevice::ReadOnly));
        const QByteArray text = hive.readAll();
        QVERIFY(text.startsWith("REGEDIT4"));
        QVERIFY(text.contains(
            "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]"));
        QVERIFY(text.contains("\"Width\"=dword:00000226"));
        QVERIFY(text.contains("\"search_0\"=\"?*\""));
        QVERIFY(text.contains("\"tmo_value\"=hex:d0,07,00,00"));
    }

    void noDisplayFailsCleanly() {
        QTemporaryDir dir;
        QProcessEnvironment env = environment(dir);
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(PARLANTO_EXECUTABLE, {});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 255);
        QCOMPARE(program.readAllStandardError().count('\n'), 1);
        QVERIFY(!QFile::exists(dir.filePath("machine.reg")));
        QVERIFY(!QFile::exists(dir.filePath("user.reg")));
    }
};

QTEST_GUILESS_MAIN(TestParlantoProcess)
#include "tst_parlanto_process.moc"
