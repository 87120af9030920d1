// The built program as a process: SIGTERM stores the preferences and ends
// with status 0, also when more signals arrive during that final save;
// without any display it fails with status -1 instead of aborting.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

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

    // Whether `pid` waits for the flock on the file with inode `inode` (/proc/locks
    // lists a waiting request with "->"). Empty when /proc/locks cannot be read.
    static std::optional<bool> waitsForLock(qint64 pid, ino_t inode) {
        QFile locks("/proc/locks");
        if (!locks.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray pidText = QByteArray::number(pid);
        const QByteArray inodeSuffix = ":" + QByteArray::number(qulonglong(inode));
        for (const QByteArray &line : locks.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            // "1: -> FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
            if (f.size() >= 7 && f[1] == "->" && f[2] == "FLOCK" && f[5] == pidText &&
                f[6].endsWith(inodeSuffix))
                return true;
        }
        return false;
    }

    // Starts the program and waits until start-up has written the installation record.
    void startProgram(QProcess &program, const QTemporaryDir &dir) {
        program.setProcessEnvironment(environment(dir));
        program.start(PARLANTO_EXECUTABLE, {});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("machine.reg")), 20000);
    }
    // Waits for the end with status 0 and reads the user hive written then.
    void verifyExitStored(QProcess &program, const QTemporaryDir &dir, QByteArray *text) {
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QFile hive(dir.filePath("user.reg"));
        QVERIFY(hive.open(QIODevice::ReadOnly));
        *text = hive.readAll();
        QVERIFY(text->startsWith("REGEDIT4"));
        QVERIFY(text->contains("\"Width\"=dword:00000226"));
    }

private slots:
    void sigtermStoresPreferences() {
        QTemporaryDir dir;
        QProcess program;
        startProgram(program, dir);
        QVERIFY(!QFile::exists(dir.filePath("user.reg")));
        program.terminate();
        QByteArray text;
        verifyExitStored(program, dir, &text);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(text.contains(
            "[HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Panel]"));
        QVERIFY(text.contains("\"search_0\"=\"?*\""));
        QVERIFY(text.contains("\"tmo_value\"=hex:d0,07,00,00"));
    }

    // The loop has ended and the preferences are being written (held up here by
    // the hive's lock): further SIGTERM, SIGINT and SIGHUP must not end the
    // program before the file is written.
    void signalsDuringTheFinalSave() {
        QTemporaryDir dir;
        QProcess program;
        startProgram(program, dir);
        if (QTest::currentTestFailed())
            return;

        const QByteArray lockPath = dir.filePath("user.reg.lock").toLocal8Bit();
        const int lockFd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(lockFd >= 0);
        QCOMPARE(flock(lockFd, LOCK_EX), 0);
        struct stat st = {};
        QCOMPARE(fstat(lockFd, &st), 0);
        if (!waitsForLock(program.processId(), st.st_ino).has_value()) {
            close(lockFd);
            program.kill();
            program.waitForFinished();
            QSKIP("/proc/locks is not readable here");
        }

        program.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(*waitsForLock(program.processId(), st.st_ino), 20000);
        for (int signo : {SIGTERM, SIGINT, SIGHUP})
            QCOMPARE(kill(pid_t(program.processId()), signo), 0);
        const bool endedEarly = program.waitForFinished(500);
        close(lockFd);  // lets the save go on
        QVERIFY2(!endedEarly, "a signal ended the program during its final save");
        QByteArray text;
        verifyExitStored(program, dir, &text);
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
