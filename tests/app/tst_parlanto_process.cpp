// The built program as a process: SIGTERM stores the preferences and ends
// with status 0, also when more signals arrive during that final save;
// without a display it can reach it fails with status -1 instead of aborting;
// options on its command line change nothing; it finds the bundled runtime by
// its SONAME in the build tree and in an installed tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "CoreFilesAllowed.h"
#include "VirtualDisplay.h"

using parlanto::test::CoreFilesAllowed;
using parlanto::test::VirtualDisplay;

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
    void startProgram(QProcess &program, const QTemporaryDir &dir,
                      const QString &executable = PARLANTO_EXECUTABLE,
                      const QStringList &arguments = {},
                      std::optional<QProcessEnvironment> env = std::nullopt) {
        program.setProcessEnvironment(env ? *env : environment(dir));
        program.start(executable, arguments);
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

    void noDisplayFailsCleanly_data() {
        QTest::addColumn<bool>("unreachable");  // else no display named at all
        QTest::newRow("no display named") << false;
        QTest::newRow("display nobody serves") << true;
    }

    // Status -1 (255), one line on standard error, no core file, nothing written.
    void noDisplayFailsCleanly() {
        QFETCH(bool, unreachable);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("cwd"));
        QProcessEnvironment env = environment(dir);
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        if (unreachable)
            env.insert("DISPLAY", VirtualDisplay::unreachable());
        CoreFilesAllowed cores;
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(dir.filePath("cwd"));
        program.start(PARLANTO_EXECUTABLE, {});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 255);
        const QByteArray error = program.readAllStandardError();
        QCOMPARE(error.count('\n'), 1);
        QVERIFY2(error.startsWith("parlanto: "), error.constData());
        if (unreachable)
            QVERIFY2(error.contains(env.value("DISPLAY").toLatin1()), error.constData());
        QVERIFY(!QFile::exists(dir.filePath("machine.reg")));
        QVERIFY(!QFile::exists(dir.filePath("user.reg")));
        QCOMPARE(QDir(dir.filePath("cwd"))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void toolkitOptionsChangeNothing_data() {
        QTest::addColumn<bool>("onX");  // on an X server of our own, else offscreen
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("X options on X")
            << true << QStringList{"-reverse", "-geometry", "300x200+10+10"};
        QTest::newRow("Qt options offscreen")
            << false << QStringList{"-reverse", "-qwindowgeometry", "300x200+10+10"};
    }

    // The program has no options: the window opens and is stored at its own size.
    void toolkitOptionsChangeNothing() {
        QFETCH(bool, onX);
        QFETCH(QStringList, arguments);
        std::optional<VirtualDisplay> display;
        QTemporaryDir dir;
        QProcessEnvironment env = environment(dir);
        if (onX) {
            display.emplace();
            if (display->name().isEmpty())
                QSKIP("no Xvfb to run on");
            env.insert("QT_QPA_PLATFORM", "xcb");
            env.insert("DISPLAY", display->name());
            // Ended this early on X, Qt's D-Bus thread may still be connecting and
            // leaves what it holds unfreed; leaks of ours are checked by the
            // offscreen row and the other tests.
            QStringList asan = env.value("ASAN_OPTIONS").split(':', Qt::SkipEmptyParts);
            asan << "detect_leaks=0";
            env.insert("ASAN_OPTIONS", asan.join(':'));
        }
        QProcess program;
        startProgram(program, dir, PARLANTO_EXECUTABLE, arguments, env);
        if (QTest::currentTestFailed())
            return;
        program.terminate();
        QByteArray text;
        verifyExitStored(program, dir, &text);
        QVERIFY(text.contains("\"Height\"=dword:0000015e"));
        QVERIFY(!text.contains("\"Top\"=dword:0000000a"));
    }

    void bundledRuntimeBySoname_data() {
        QTest::addColumn<bool>("installed");  // else a copy of the build tree's files
        QTest::newRow("build tree") << false;
        QTest::newRow("installed tree") << true;
    }

    // Only the runtime's SONAME file is there, as a runtime package ships it, and the
    // variable is set but empty: the program finds the runtime and starts.
    void bundledRuntimeBySoname() {
        QFETCH(bool, installed);
        QTemporaryDir dir;
        const QString prefix = dir.filePath("prefix");
        QString executable = prefix + "/bin/parlanto";
        if (installed) {
            QProcess install;
            install.setProcessChannelMode(QProcess::MergedChannels);
            install.start(CMAKE_COMMAND, {"--install", PARLANTO_BINARY_DIR, "--prefix", prefix});
            QVERIFY(install.waitForFinished(120000));
            QVERIFY2(install.exitCode() == 0, install.readAll().constData());
            QDirIterator it(prefix, {"libparlanto-visa.so"}, QDir::Files | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                QVERIFY(QFile::remove(it.next()));
            // No search path into the build tree in an installed program ($ORIGIN is fine).
            QProcess readelf;
            readelf.start("readelf", {"-d", executable});
            QVERIFY(readelf.waitForFinished(60000));
            const QByteArray dynamic = readelf.readAllStandardOutput();
            QVERIFY(!dynamic.isEmpty());
            QVERIFY2(
                !dynamic.contains(PARLANTO_BINARY_DIR) && !dynamic.contains(PARLANTO_SOURCE_DIR),
                dynamic.constData());
        } else {
            QVERIFY(QDir().mkpath(prefix + "/bin"));
            QVERIFY(QFile::copy(PARLANTO_EXECUTABLE, executable));
            QVERIFY(QFile::copy(PARLANTO_VISA_RUNTIME, prefix + "/bin/libparlanto-visa.so.1"));
        }
        QProcessEnvironment env = environment(dir);
        env.insert("PARLANTO_VISA_LIBRARY", "");
        QProcess program;
        startProgram(program, dir, executable, {}, env);
        if (QTest::currentTestFailed())
            return;
        program.terminate();
        QByteArray text;
        verifyExitStored(program, dir, &text);
    }
};

QTEST_GUILESS_MAIN(TestParlantoProcess)
#include "tst_parlanto_process.moc"
