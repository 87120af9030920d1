// The program's final save of the preferences under kill loops: SIGTERM
// repeated at random moments of the save (which it must finish), SIGKILL at random moments of it,
// and two instances ending together on the same hives, a few hundred times
// (at most 300 rounds within 90 s; PARLANTO_KILL_LOOP_SECONDS and
// PARLANTO_KILL_LOOP_ROUNDS give a longer run, and beyond 300 s QTEST_FUNCTION_TIMEOUT
// must let Qt Test's watchdog wait that long). After each round the user hive is the old file or
// the new one, byte for byte, a temporary file left by a SIGKILL is whole, and the machine hive is
// whole; the last clean save leaves no temporary file.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

class TestKillLoops : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString userHive() const { return m_dir.filePath("user.reg"); }
    QString machineHive() const { return m_dir.filePath("machine.reg"); }
    // Made by the save when it takes the hive's lock: the start of the save.
    QString userLock() const { return m_dir.filePath("user.reg.lock"); }

    // Waits, without yielding, until the final save has begun.
    bool waitForSaveStart(QProcess &program) const {
        while (!QFile::exists(userLock())) {
            if (program.state() == QProcess::NotRunning || program.waitForFinished(0))
                return false;
        }
        return true;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_dir.path());
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.insert("PARLANTO_USER_HIVE", userHive());
        env.insert("PARLANTO_MACHINE_HIVE", machineHive());
        env.insert("PARLANTO_VISA_LIBRARY", PARLANTO_VISA_RUNTIME);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    static QByteArray contents(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool writeFile(const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    QStringList temporaries() const {
        return QDir(m_dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden);
    }

    // Starts the program and waits until start-up has written the machine hive
    // (its installation record), which it does before it takes signals.
    std::unique_ptr<QProcess> start() {
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(environment());
        program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program->start(PARLANTO_EXECUTABLE, {});
        if (!program->waitForStarted())
            return nullptr;
        return program;
    }
    bool waitUntilRunning() {
        return QTest::qWaitFor([this] { return QFile::exists(machineHive()); }, 60000);
    }
    static bool endedCleanly(QProcess &program) {
        return program.waitForFinished(60000) && program.exitStatus() == QProcess::NormalExit &&
               program.exitCode() == 0;
    }

    // A user hive full of other programs' keys, so that the final save (read,
    // parse, write, flush) takes long enough to be hit.
    static QByteArray oldUserHive() {
        QByteArray text = "REGEDIT4\r\n\r\n";
        for (int key = 0; key < 4000; ++key) {
            text += "[HKEY_CURRENT_USER\\Software\\Other Maker\\Tool " + QByteArray::number(key) +
                    "]\r\n";
            for (int value = 0; value < 8; ++value)
                text +=
                    "\"v" + QByteArray::number(value) + "\"=\"" + QByteArray(40, 'x') + "\"\r\n";
            text += "\r\n";
        }
        return text;
    }

private slots:
    void finalSaveUnderKills() {
        QVERIFY(m_dir.isValid());
        const QByteArray oldBytes = oldUserHive();

        // One clean run gives the new file and the time a final save takes.
        QVERIFY(writeFile(userHive(), oldBytes));
        std::unique_ptr<QProcess> program = start();
        QVERIFY(program);
        QVERIFY(waitUntilRunning());
        program->terminate();
        QVERIFY(waitForSaveStart(*program));
        QElapsedTimer saving;
        saving.start();
        QVERIFY(endedCleanly(*program));
        const qint64 saveUs = std::max<qint64>(1000, saving.nsecsElapsed() / 1000);
        const QByteArray newBytes = contents(userHive());
        const QByteArray machineBytes = contents(machineHive());
        QVERIFY(newBytes != oldBytes);
        QVERIFY(newBytes.size() > oldBytes.size());
        QVERIFY(newBytes.contains("\"Width\"=dword:"));
        QVERIFY(machineBytes.contains("\"InstallationPath\"="));

        bool ok = false;
        int seconds = qEnvironmentVariableIntValue("PARLANTO_KILL_LOOP_SECONDS", &ok);
        if (!ok || seconds <= 0)
            seconds = 90;
        int maxRounds = qEnvironmentVariableIntValue("PARLANTO_KILL_LOOP_ROUNDS", &ok);
        if (!ok || maxRounds <= 0)
            maxRounds = 300;
        QElapsedTimer budget;
        budget.start();
        int rounds = 0, oldSeen = 0, newSeen = 0, temporariesSeen = 0;
        QRandomGenerator random(20261216);
        for (; rounds < maxRounds && budget.elapsed() < seconds * 1000; ++rounds) {
            const int kind = rounds % 3;
            QVERIFY(writeFile(userHive(), oldBytes));
            QVERIFY(QFile::remove(machineHive()));
            QFile::remove(userLock());
            std::unique_ptr<QProcess> first = start(), second;
            QVERIFY(first);
            QVERIFY(waitUntilRunning());
            if (kind == 2) {
                QVERIFY(QFile::remove(machineHive()));
                second = start();
                QVERIFY(second);
                QVERIFY(waitUntilRunning());
            }
            const auto pid = pid_t(first->processId());
            // A moment from the start of the save to a little after its end.
            const auto delayUs = unsigned(random.bounded(saveUs + saveUs / 4));
            switch (kind) {
                case 0:  // SIGTERM, and once more in the middle of the save
                    first->terminate();
                    QVERIFY(waitForSaveStart(*first));
                    usleep(delayUs);
                    kill(pid, SIGTERM);
                    // Once the hive is written a signal may end the program the
                    // ordinary way; before that it must not.
                    QVERIFY(first->waitForFinished(60000));
                    QCOMPARE(contents(userHive()), newBytes);
                    break;
                case 1:  // SIGTERM, then SIGKILL at a random moment
                    first->terminate();
                    QVERIFY(waitForSaveStart(*first));
                    usleep(delayUs);
                    first->kill();
                    QVERIFY(first->waitForFinished(60000));
                    break;
                case 2:  // two instances ending together
                    first->terminate();
                    second->terminate();
                    QVERIFY(endedCleanly(*first));
                    QVERIFY(endedCleanly(*second));
                    QCOMPARE(contents(userHive()), newBytes);
                    break;
            }
            const QByteArray now = contents(userHive());
            QVERIFY2(
                now == oldBytes || now == newBytes,
                qPrintable(
                    QString("round %1: a torn user hive of %2 bytes").arg(rounds).arg(now.size())));
            (now == oldBytes ? oldSeen : newSeen)++;
            QCOMPARE(contents(machineHive()), machineBytes);
            // Only a SIGKILL can leave a temporary file, and only a whole one.
            const QStringList left = temporaries();
            if (kind != 1)
                QCOMPARE(left, QStringList());
            for (const QString &name : left) {
                QCOMPARE(contents(m_dir.filePath(name)), newBytes);
                ++temporariesSeen;
            }
        }
        qInfo(
            "%d rounds in %lld ms (a save takes %lld us): old hive %d, new hive %d, whole "
            "temporary files %d",
            rounds, qint64(budget.elapsed()), qint64(saveUs), oldSeen, newSeen, temporariesSeen);

        // A clean run afterwards removes what a SIGKILL left.
        QVERIFY(QFile::remove(machineHive()));
        QFile::remove(userLock());
        program = start();
        QVERIFY(program);
        QVERIFY(waitUntilRunning());
        program->terminate();
        QVERIFY(endedCleanly(*program));
        QCOMPARE(contents(userHive()), newBytes);
        QCOMPARE(temporaries(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestKillLoops)
#include "tst_kill_loops.moc"
