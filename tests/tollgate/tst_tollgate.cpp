#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char *const kNoRuntime = "There is no NI-VISA engine installed on this system.";
const char *const kCommandLineError = "Tollgate\nAn error occured scanning command line.\n";
const char *const kDodo = "DODO Ruzovov Edizari";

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

}  // namespace

class TestTollgate : public QObject {
    Q_OBJECT

private slots:
    void run_data();
    void run();
    void unreachableDisplay();
};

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
    QTest::newRow("4.6 against 4.10 (text comparison)")
        << installed("4.10") << QStringList{"-version", "4.6"} << 255
        << lowerVersion(dodo, "4.10", "4.6");
    QTest::newRow("empty installed version")
        << installed("") << QStringList() << 255 << lowerVersion(dodo, "", "0");
    QTest::newRow("version stored as raw bytes")
        << hiveWith("\"CurrentVersion\"=hex:35,2e,30,00") << QStringList{"-version", "4.6"} << 0
        << QByteArray();
    QTest::newRow("installed version of 79")
        << installed(QByteArray(79, '5')) << QStringList{"-version", "4.6"} << 0 << QByteArray();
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
        QFile f(hivePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(hive);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("PARLANTO_MACHINE_HIVE", hivePath);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("TOLLGATE_PROGRAM"), args);
    QVERIFY2(p.waitForFinished(30000), qPrintable(p.errorString()));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.readAllStandardError(), shown);
    QCOMPARE(p.readAllStandardOutput(), QByteArray());
    QCOMPARE(p.exitCode(), status);
    // The checker only reads: the hive is neither created nor changed.
    QCOMPARE(QFile::exists(hivePath), !hive.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), hive.isEmpty() ? 0 : 1);
}

void TestTollgate::unreachableDisplay() {
    // A display is named but cannot be reached: the box cannot be shown, the installer
    // still gets the text and the status.
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", ":97");
    env.insert("PARLANTO_MACHINE_HIVE", dir.path() + "/machine.reg");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("TOLLGATE_PROGRAM"), {"-title", "Setup"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 255);
    QVERIFY(p.readAllStandardError().startsWith(QByteArray("Setup\n") + kNoRuntime + "\n"));
}

QTEST_GUILESS_MAIN(TestTollgate)
#include "tst_tollgate.moc"
