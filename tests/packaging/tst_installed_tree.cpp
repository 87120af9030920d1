// An installed tree (cmake --install into a fresh prefix, or the unpacked
// Debian package) holds everything in its place, and the installed program
// runs from it with the demo instruments, using the installed runtime, help
// pages, licence and icons rather than anything of the build tree.
#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString prefix() {
    return QDir::cleanPath(qEnvironmentVariable("PARLANTO_INSTALLED_PREFIX"));
}

QString installed(const QString &path) {
    return prefix() + QLatin1Char('/') + path;
}

// Where the tree will live on the user's machine: the unpacked Debian package
// is installed under /usr there.
QString installedFor(const QString &path) {
    const QString target = qEnvironmentVariable("PARLANTO_INSTALLED_FOR");
    return (target.isEmpty() ? prefix() : target) + QLatin1Char('/') + path;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestInstalledTree : public QObject {
    Q_OBJECT

    QString m_dataDir;
    QString m_libDir;

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(prefix()).isDir(), qPrintable("no installed tree at " + prefix()));
        m_dataDir = installed(QStringLiteral(PARLANTO_INSTALL_DATADIR));
        m_libDir = installed(QStringLiteral(PARLANTO_INSTALL_LIBDIR));
    }

    void files_data() {
        QTest::addColumn<QString>("path");
        const QString data = QStringLiteral(PARLANTO_INSTALL_DATADIR);
        const QString share = QStringLiteral(PARLANTO_INSTALL_SHAREDIR);
        for (const char *page :
             {"index", "connecting", "find-instrument", "configuration", "command-line",
              "transcript", "tools", "view", "setup-files", "preferences", "visa", "access"})
            QTest::newRow(page) << data + "/OnlineHelp/" + page + ".html";
        QTest::newRow("style sheet") << data + "/OnlineHelp/style.css";
        QTest::newRow("licence") << data + "/" PARLANTO_LICENSE_NAME;
        QTest::newRow("demo instruments") << data + "/demo.yaml";
        QTest::newRow("desktop entry") << share + "/applications/de.ostvale.parlanto.desktop";
        QTest::newRow("metainfo") << share + "/metainfo/de.ostvale.parlanto.metainfo.xml";
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            QTest::addRow("icon %d", size)
                << QStringLiteral("%1/icons/hicolor/%2x%2/apps/de.ostvale.parlanto.png")
                       .arg(share)
                       .arg(size);
        QTest::newRow("scalable icon")
            << share + "/icons/hicolor/scalable/apps/de.ostvale.parlanto.svg";
        QTest::newRow("Debian copyright") << share + "/doc/parlanto/copyright";
    }
    void files() {
        QFETCH(QString, path);
        const QFileInfo file(installed(path));
        QVERIFY2(file.isFile(), qPrintable(file.filePath()));
        QVERIFY(file.size() > 0);
    }

    void programs_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("parlanto") << "parlanto";
        QTest::newRow("tollgate") << "tollgate";
        QTest::newRow("instrument server") << "parlanto-instrument-server";
    }
    void programs() {
        QFETCH(QString, name);
        const QFileInfo program(installed(QStringLiteral(PARLANTO_INSTALL_BINDIR "/") + name));
        QVERIFY2(program.isFile() && program.isExecutable(), qPrintable(program.filePath()));
        // An installed program must not look for libraries in the build tree.
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("--dynamic"), program.filePath()});
        QVERIFY(readelf.waitForFinished(60000));
        QCOMPARE(readelf.exitCode(), 0);
        const QByteArray dynamic = readelf.readAllStandardOutput();
        QVERIFY(dynamic.contains("NEEDED"));
        QVERIFY2(!dynamic.contains(PARLANTO_BUILD_DIR), dynamic.constData());
    }

    // The runtime under its real name, its SONAME link and the development link.
    void runtimeWithSonameLink() {
        const QFileInfo real(m_libDir + "/libparlanto-visa.so." PARLANTO_VISA_VERSION);
        QVERIFY2(real.isFile() && !real.isSymLink(), qPrintable(real.filePath()));
        const QFileInfo soname(m_libDir + "/libparlanto-visa.so.1");
        QVERIFY(soname.isSymLink());
        QCOMPARE(soname.canonicalFilePath(), real.canonicalFilePath());
        const QFileInfo dev(m_libDir + "/libparlanto-visa.so");
        QVERIFY(dev.isSymLink());
        QCOMPARE(dev.canonicalFilePath(), real.canonicalFilePath());
    }

    // Everything the build tree's data folder holds (help pages, icons of
    // every kind, whatever is added later) is installed.
    void wholeDataFolderInstalled() {
        const QDir buildData(QStringLiteral(PARLANTO_BUILD_DATA_DIR));
        int compared = 0;
        for (const QString &folder : buildData.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QDirIterator it(buildData.filePath(folder), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                const QString relative = buildData.relativeFilePath(file);
                const QString copy = m_dataDir + "/" + relative;
                QVERIFY2(QFileInfo(copy).isFile(), qPrintable("not installed: " + relative));
                QCOMPARE(readAll(copy), readAll(file));
                ++compared;
            }
        }
        QVERIFY(compared > 0);
    }

    // The desktop entry starts the installed program, and its demo action
    // names the installed definitions.
    void desktopEntryNamesInstalledFiles() {
        const QByteArray entry = readAll(
            installed(PARLANTO_INSTALL_SHAREDIR "/applications/de.ostvale.parlanto.desktop"));
        const QByteArray exec = installedFor(PARLANTO_INSTALL_BINDIR "/parlanto").toUtf8();
        const QByteArray demo = installedFor(PARLANTO_INSTALL_DATADIR "/demo.yaml").toUtf8();
        QVERIFY(entry.contains("\nExec=" + exec + "\n"));
        QVERIFY(entry.contains("\nExec=env PARLANTO_VISA_SIM=" + demo + " " + exec + "\n"));
        QVERIFY(entry.contains("\nIcon=de.ostvale.parlanto\n"));
    }

    // The program's code, run from the tree's bin folder, finds the help,
    // the licence, the icons and the runtime of the tree (installed_probe).
    void programCodeFindsInstalledFiles() {
        const QString probe = installed(PARLANTO_INSTALL_BINDIR "/parlanto-installed-probe");
        QFile::remove(probe);
        QVERIFY(QFile::copy(QStringLiteral(PARLANTO_PROBE), probe));
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("PARLANTO_VISA_LIBRARY");
        env.insert("PARLANTO_VISA_SIM", m_dataDir + "/demo.yaml");
        env.insert("PARLANTO_VISA_ALIASES", "/dev/null");
        env.insert("HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(probe, {});
        const bool finished = run.waitForFinished(120000);
        QFile::remove(probe);
        QVERIFY(finished);
        const QByteArray output = run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
                 output.constData());
    }

    // The installed program starts offscreen with the demo instruments,
    // binds the installed runtime, and ends through SIGTERM storing its
    // preferences.
    void installedProgramRuns() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("PARLANTO_VISA_LIBRARY");
        env.insert("PARLANTO_VISA_SIM", m_dataDir + "/demo.yaml");
        env.insert("PARLANTO_VISA_ALIASES", "/dev/null");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("PARLANTO_USER_HIVE", home.filePath("user.reg"));
        env.insert("PARLANTO_MACHINE_HIVE", home.filePath("machine.reg"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(installed(PARLANTO_INSTALL_BINDIR "/parlanto"), {});
        QVERIFY(program.waitForStarted());
        // Start-up has bound the runtime before it writes the installation record.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(home.filePath("machine.reg")).contains("InstallationPath"),
                                 60000);
        const QByteArray maps = readAll(QStringLiteral("/proc/%1/maps").arg(program.processId()));
        const QByteArray runtime =
            QFileInfo(m_libDir + "/libparlanto-visa.so.1").canonicalFilePath().toUtf8();
        QVERIFY2(maps.contains(runtime), "the installed runtime is not loaded");
        QVERIFY(!maps.contains(PARLANTO_BUILD_DIR));

        program.terminate();
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QByteArray machine = readAll(home.filePath("machine.reg"));
        QVERIFY(machine.contains("\"InstallationPath\"=\"" +
                                 installed(PARLANTO_INSTALL_BINDIR "/parlanto").toUtf8() + "\""));
        QVERIFY(readAll(home.filePath("user.reg")).startsWith("REGEDIT4"));
        // The demo definitions were read (a file that cannot be read is reported here).
        const QByteArray errors = program.readAllStandardError();
        QVERIFY2(!errors.contains("not loaded"), errors.constData());
    }
};

QTEST_GUILESS_MAIN(TestInstalledTree)
#include "tst_installed_tree.moc"
