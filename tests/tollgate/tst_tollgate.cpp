/*
 * Starts the built checker as a separate process and compares its exit status and standard error
 * with what each situation must give. The input is a registry hive written as text into a
 * temporary folder, whose path goes to the program through the environment. run() drives the table
 * of versions and options with no display set; the other tests make the hive unreadable, or name a
 * display or platform, to see whether the text goes to a message box or to standard error. The
 * paths of the programs must be in TOLLGATE_PROGRAM and TOLLGATE_CHECKED_PROGRAM before the test
 * starts.
 */
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <string>

#include <unistd.h>

#include "CoreFilesAllowed.h"
#include "VirtualDisplay.h"

using parlanto::test::CoreFilesAllowed;
using parlanto::test::VirtualDisplay;

namespace {

// Text alone: the tests put the title line in front. kCommandLineError carries its title with it,
// as no -title option changes that.
const char *const kNoRuntime = "There is no NI-VISA engine installed on this system.";
const char *const kCommandLineError = "Tollgate\nAn error occured scanning command line.\n";
const char *const kDodo = "DODO Ruzovov Edizari";

// The value line goes in raw, so a row can give another value name or a hex value, not just a
// version string.
QByteArray hiveWith(const QByteArray &valueLine) {
    return "REGEDIT4\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\National Instruments\\NI-VISA for Windows 95/NT]\n" +
           valueLine + "\n\n";
}

QByteArray installed(const QByteArray &version) {
    return hiveWith("\"CurrentVersion\"=\"" + version + "\"");
}

QByteArray lowerVersion(const QByteArray &title, const QByteArray &installedVersion,
                        const QByteArray &required) {
    return title + "\nThe installed NI-VISA engine version is " + installedVersion +
           ". The minimum version required is " + required + ".\n";
}

// The program as built, and the same sources built with undefined-behaviour checks.
QStringList programs() {
    return {qEnvironmentVariable("TOLLGATE_PROGRAM"),
            qEnvironmentVariable("TOLLGATE_CHECKED_PROGRAM")};
}

// The environment of a run without a display, reading the machine hive at `hivePath`.
QProcessEnvironment withoutDisplay(const QString &hivePath) {
    // The rest of the environment is inherited, so libraries are still found; both display
    // variables have to go, as either could lead to a screen.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("PARLANTO_MACHINE_HIVE", hivePath);
    return env;
}

// The process whose parent is `parent`, or 0 when none appears within `msecs`.
pid_t waitForChild(qint64 parent, int msecs) {
    QDeadlineTimer deadline(msecs);
    // The scan runs at least once, even with msecs 0, which the guard in platformShowingNothing()
    // uses as a single look.
    do {
        const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool numeric = false;
            const pid_t pid = entry.toInt(&numeric);
            if (!numeric)
                continue;
            QFile stat("/proc/" + entry + "/stat");
            // A process may end between the listing and the opening; it is then passed over.
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const QByteArray line = stat.readAll();
            // From "812 (a b) S 400 1" the part after the last parenthesis and blank is "S 400 1",
            // so index 1 is the parent, 400. A process that has vanished can give an empty line,
            // which has fewer than two fields.
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
                return pid;
        }
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return 0;
}

}  // namespace

class TestTollgate : public QObject {
    Q_OBJECT

private slots:
    void run_data();
    void run();
    void unreadableHive_data();
    void unreadableHive();
    void unreachableDisplay();
    void platformShowingNothing_data();
    void platformShowingNothing();
    void boxShownNotPrinted();
};

// The status is 0 or 255 throughout: 0 stays silent, 255 comes with a text.
void TestTollgate::run_data() {
    QTest::addColumn<QByteArray>("hive");  // empty: no hive file at all
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("shown");  // title and text written to standard error

    const QByteArray dodo = kDodo;
    const QByteArray noRuntime = dodo + "\n" + kNoRuntime + "\n";
    QTest::newRow("5.1.2, no options") << installed("5.1.2") << QStringList() << 0 << QByteArray();
    QTest::newRow("no hive file") << QByteArray() << QStringList() << 255 << noRuntime;
    QTest::newRow("key without the value")
        << hiveWith("\"OtherVersion\"=\"5.0\"") << QStringList() << 255 << noRuntime;
    QTest::newRow("4.6 against 4.6")
        << installed("4.6") << QStringList{"-version", "4.6"} << 0 << QByteArray();
    QTest::newRow("4.6 against 4.6.2")
        << installed("4.6.2") << QStringList{"-version", "4.6"} << 0 << QByteArray();
    QTest::newRow("4.6 against 4.5.1") << installed("4.5.1") << QStringList{"-version", "4.6"}
                                       << 255 << lowerVersion(dodo, "4.5.1", "4.6");
    // Characters are compared from the left: "4.10" and "4.6" part at the third, where '1' is
    // below '6', so 4.10 counts as lower.
    QTest::newRow("4.6 against 4.10 (text comparison)")
        << installed("4.10") << QStringList{"-version", "4.6"} << 255
        << lowerVersion(dodo, "4.10", "4.6");
    // An empty version is still a recorded one: it is below "0" and gives the lower-version
    // warning, whereas a missing value gives the no-runtime text.
    QTest::newRow("empty installed version")
        << installed("") << QStringList() << 255 << lowerVersion(dodo, "", "0");
    QTest::newRow("version stored as raw bytes")
        << hiveWith("\"CurrentVersion\"=hex:35,2e,30,00") << QStringList{"-version", "4.6"} << 0
        << QByteArray();
    QTest::newRow("version stored as no bytes at all")
        << hiveWith("\"CurrentVersion\"=hex:") << QStringList() << 255
        << lowerVersion(dodo, "", "0");
    QTest::newRow("installed version of 79")
        << installed(QByteArray(79, '5')) << QStringList{"-version", "4.6"} << 0 << QByteArray();
    // One character more and the version counts as unreadable, reported as no runtime rather than
    // compared in a cut form.
    QTest::newRow("installed version of 80 does not fit")
        << installed(QByteArray(80, '5')) << QStringList{"-version", "4.6"} << 255 << noRuntime;

    const QString extra = "Please install NI-VISA 4.6 first.";
    QTest::newRow("message on its own line, no runtime")
        << QByteArray() << QStringList{"-message", extra} << 255
        << dodo + "\n" + kNoRuntime + "\n" + extra.toLatin1() + "\n";
    QTest::newRow("message on its own line, lower version")
        << installed("4.5") << QStringList{"-version", "4.6", "-message", extra} << 255
        << lowerVersion(dodo, "4.5", "4.6").chopped(1) + "\n" + extra.toLatin1() + "\n";
    QTest::newRow("title used by the warning")
        << installed("4.5") << QStringList{"-title", "Setup", "-version", "4.6"} << 255
        << lowerVersion("Setup", "4.5", "4.6");
    QTest::newRow("title not used by the command-line error")
        << installed("4.5") << QStringList{"-title", "Setup", "-foo", "x"} << 255
        << QByteArray(kCommandLineError);
    QTest::newRow("unknown option")
        << installed("5.1.2") << QStringList{"-foo", "x"} << 255 << QByteArray(kCommandLineError);
    QTest::newRow("version twice")
        << installed("5.1.2") << QStringList{"-version", "4.6", "-version", "4.6"} << 255
        << QByteArray(kCommandLineError);
    QTest::newRow("tag without value")
        << installed("5.1.2") << QStringList{"-version"} << 255 << QByteArray(kCommandLineError);
    // An over-long value is rejected: a cut version would compare as something else.
    QTest::newRow("required version of 80")
        << installed("5.1.2") << QStringList{"-version", "4" + QString(79, '9')} << 255
        << QByteArray(kCommandLineError);
    // '4' and 78 nines make 79 characters. As text this is lower than "5.1.2" because '4' is below
    // '5', so the check passes however large the number looks.
    QTest::newRow("required version of 79")
        << installed("5.1.2") << QStringList{"-version", "4" + QString(78, '9')} << 0
        << QByteArray();
}

void TestTollgate::run() {
    QFETCH(QByteArray, hive);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, shown);

    QTemporaryDir dir;
    const QString hivePath = dir.path() + "/machine.reg";
    if (!hive.isEmpty()) {
        // The file object goes out of scope with this block, which closes it and flushes the hive
        // before a program starts.
        QFile f(hivePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(hive);
    }

    for (const QString &program : programs()) {
        QProcess p;
        p.setProcessEnvironment(withoutDisplay(hivePath));
        p.start(program, args);
        QVERIFY2(p.waitForFinished(30000), qPrintable(p.errorString()));
        QVERIFY2(p.exitStatus() == QProcess::NormalExit, qPrintable(program));
        // Reports of the undefined-behaviour checks go to standard error as well, so the checked
        // build fails here if it prints one.
        QCOMPARE(p.readAllStandardError(), shown);
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
        QCOMPARE(p.exitCode(), status);
    }
    // The checker only reads: the hive is neither created nor changed.
    QCOMPARE(QFile::exists(hivePath), !hive.isEmpty());
    // Hidden files are counted too, so a lock or temporary file left beside the hive would show.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), hive.isEmpty() ? 0 : 1);
}

void TestTollgate::unreadableHive_data() {
    QTest::addColumn<bool>("folder");  // a folder where the file should be, else a file mode 0

    QTest::newRow("folder in place of the hive") << true;
    QTest::newRow("hive without read permission") << false;
}

void TestTollgate::unreadableHive() {
    QFETCH(bool, folder);

    // A runtime is recorded, but the checker cannot read the record.
    QTemporaryDir dir;
    const QString hivePath = dir.path() + "/machine.reg";
    if (folder) {
        QVERIFY(QDir(dir.path()).mkdir("machine.reg"));
    } else {
        if (geteuid() == 0)
            QSKIP("permission bits do not stop root from reading");
        QFile f(hivePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(installed("5.1.2"));
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::Permissions()));
    }
    QProcess p;
    p.setProcessEnvironment(withoutDisplay(hivePath));
    p.start(programs().first(), {"-title", "Setup"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.readAllStandardError(), QByteArray("Setup\n") + kNoRuntime + "\n");
    QCOMPARE(p.exitCode(), 255);
}

void TestTollgate::unreachableDisplay() {
    // A display is named but cannot be reached: the box cannot be shown, so the text
    // goes to standard error, alone, and the status stays. Qt ends the process that was
    // to show the box; that leaves no core file, even where core files are allowed.
    QTemporaryDir dir;
    QProcessEnvironment env = withoutDisplay(dir.path() + "/machine.reg");
    // With this variable set, Qt would load the named platform and might not try DISPLAY at all.
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", VirtualDisplay::unreachable());
    CoreFilesAllowed cores;
    QProcess p;
    p.setProcessEnvironment(env);
    // A core file with a relative name lands in the working directory, where the listing at the
    // end would find it.
    p.setWorkingDirectory(dir.path());
    p.start(programs().first(), {"-title", "Setup"});
    QVERIFY(p.waitForFinished(30000));
    // Only the process for the box is ended by Qt; the checker itself must still exit in the
    // normal way.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 255);
    QCOMPARE(p.readAllStandardError(), QByteArray("Setup\n") + kNoRuntime + "\n");
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void TestTollgate::platformShowingNothing_data() {
    QTest::addColumn<QString>("platform");
    QTest::newRow("offscreen") << "offscreen";
    QTest::newRow("minimal") << "minimal";
}

// A box on a platform that shows nothing to anybody would wait for ever for an answer:
// such a platform counts as no display, whatever DISPLAY says.
void TestTollgate::platformShowingNothing() {
    QFETCH(QString, platform);
    QTemporaryDir dir;
    QProcessEnvironment env = withoutDisplay(dir.path() + "/machine.reg");
    env.insert("DISPLAY", VirtualDisplay::unreachable());
    env.insert("QT_QPA_PLATFORM", platform);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(programs().first(), {"-title", "Setup", "-message", "Install it first."});
    // The result is kept rather than checked at once, so that the guard below is in place before a
    // failing check returns.
    const bool ended = p.waitForFinished(60000);
    auto cleanup = qScopeGuard([&] {
        if (!ended) {
            // p is declared before the guard and so destroyed after it: the checker is still the
            // parent when the box is looked up. Once the checker was killed, the box would have
            // another parent and not be found.
            if (const pid_t box = waitForChild(p.processId(), 0))
                ::kill(box, SIGKILL);
        }
    });
    QVERIFY2(ended, "the box waits where nobody can see it");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 255);
    QCOMPARE(p.readAllStandardError(),
             QByteArray("Setup\n") + kNoRuntime + "\nInstall it first.\n");
}

void TestTollgate::boxShownNotPrinted() {
    // While the box is up nothing is printed. Should the process showing it die, the
    // installer learns why from standard error after all.
    VirtualDisplay display;
    if (display.name().isEmpty())
        QSKIP("no Xvfb to show the box on");
    QTemporaryDir dir;
    QProcessEnvironment env = withoutDisplay(dir.path() + "/machine.reg");
    env.insert("DISPLAY", display.name());
    // xcb is Qt's platform for X11, which Xvfb serves; an inherited setting such as offscreen
    // would show no box.
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(programs().first(), {"-title", "Setup", "-message", "Install it first."});
    QVERIFY(p.waitForStarted());
    const pid_t box = waitForChild(p.processId(), 10000);
    // A failed check returns early, and a box left running would go on waiting for an answer.
    auto cleanup = qScopeGuard([&] {
        if (box > 0)
            ::kill(box, SIGKILL);
    });
    QVERIFY(box > 0);
    // The checker waits for the box, which waits for the user.
    QVERIFY(!p.waitForFinished(1500));
    // Reading also empties the buffer, so the comparison at the end covers just what came after
    // the box died.
    QCOMPARE(p.readAllStandardError(), QByteArray());

    QCOMPARE(::kill(box, SIGTERM), 0);
    QVERIFY(p.waitForFinished(30000));
    // The signal that ended the box is not passed on: the checker exits by itself, with the status
    // it had to report anyway.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 255);
    QCOMPARE(p.readAllStandardError(),
             QByteArray("Setup\n") + kNoRuntime + "\nInstall it first.\n");
}

// A QCoreApplication is enough here, since the windows belong to the programs being started.
QTEST_GUILESS_MAIN(TestTollgate)
#include "tst_tollgate.moc"
