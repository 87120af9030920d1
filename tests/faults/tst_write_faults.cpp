// Every file the programs write (preference hives, setup files, saved logs)
// under a disk that fills up half-way, a flush that fails, and a process
// killed while it writes or just before the rename: afterwards the file is
// the old one or the new one, never a part of either, and no temporary file
// is left (one left by a kill at the rename is removed by the next save). The
// same on a file system without unnamed files, where the new file is written
// under its temporary name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "SetupFile.h"
#include "Transcript.h"
#include "ViewCommands.h"
#include "WriteFaults.h"
#include "prefstore.h"

using namespace parlanto;
using parlanto::test::WriteFaults;

namespace {

enum class Writer { Hive, Setup, Log };
enum class Fault { DiskFull, FlushFails, KilledWhileWriting, KilledAtRename };

const char kHiveKey[] = "HKEY_CURRENT_USER\\Software\\Ostvale GmbH\\Instrument Parlanto\\Faults";

// Saves generation `generation` of a file of kind `writer` at `path`, large
// enough that a disk filling up cuts it in many places. Returns 0 or an error.
int save(Writer writer, const QString &path, int generation) {
    const std::string text(20000, char('a' + generation % 26));
    switch (writer) {
        case Writer::Hive: {
            prefstore::Transaction hive(prefstore::Hive::User, path.toStdString());
            hive.set(kHiveKey, "Generation", prefstore::make_dword(uint32_t(generation)));
            hive.set(kHiveKey, "Text", prefstore::make_string(text));
            return hive.commit();
        }
        case Writer::Setup: {
            SessionState state;
            std::snprintf(state.pattern, sizeof state.pattern, "GPIB%d::?*", generation);
            std::snprintf(state.resource, sizeof state.resource, "GPIB0::%d::INSTR", generation);
            ConnectionSettings settings;
            settings.tmo_value = uint32_t(generation);
            // A setup file is small: padded with comment lines a reader skips.
            std::string bytes = format_setup_text(state, settings);
            for (int i = 0; i < 200; ++i)
                bytes += "; " + text.substr(0, 80) + "\r\n";
            return replace_file_atomically(path.toStdString(), bytes);
        }
        case Writer::Log: {
            TranscriptModel model;
            for (int i = 0; i < 500; ++i)
                model.append(EntryKind(i % kEntryKindCount), text.substr(0, size_t(i)));
            return write_log_file(model, path);
        }
    }
    return -1;
}

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The folder's files, without the hive's lock file, which stays by design.
QStringList filesIn(const QString &folder) {
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    files.removeIf([](const QString &name) { return name.endsWith(".lock"); });
    return files;
}

// Runs `body` in a child process and returns how it ended (waitpid status).
int inChild(const std::function<void()> &body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

class TestWriteFaults : public QObject {
    Q_OBJECT

private slots:
    void faultLeavesOldOrNew_data() {
        QTest::addColumn<Writer>("writer");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<double>("when");  // share of the new file written before the fault
        QTest::addColumn<bool>("oldFile");
        QTest::addColumn<bool>("unnamedFiles");  // else written under a name throughout
        const struct {
            const char *name;
            Writer writer;
        } writers[] = {{"hive", Writer::Hive}, {"setup", Writer::Setup}, {"log", Writer::Log}};
        const struct {
            const char *name;
            Fault fault;
            double when;
        } faults[] = {
            {"disk full at once", Fault::DiskFull, 0},
            {"disk full after one byte", Fault::DiskFull, -1},
            {"disk full half-way", Fault::DiskFull, 0.5},
            {"disk full at the last byte", Fault::DiskFull, 2},
            {"flush fails", Fault::FlushFails, 1},
            {"killed at the first byte", Fault::KilledWhileWriting, 0},
            {"killed half-way", Fault::KilledWhileWriting, 0.5},
            {"killed at the rename", Fault::KilledAtRename, 1},
        };
        for (bool unnamed : {true, false})
            for (const auto &w : writers)
                for (const auto &f : faults)
                    for (bool old : {true, false})
                        QTest::addRow("%s, %s, %s%s", w.name, f.name, old ? "old file" : "new file",
                                      unnamed ? "" : ", no unnamed files")
                            << w.writer << f.fault << f.when << old << unnamed;
    }

    void faultLeavesOldOrNew() {
        QFETCH(Writer, writer);
        QFETCH(Fault, fault);
        QFETCH(double, when);
        QFETCH(bool, oldFile);
        QFETCH(bool, unnamedFiles);
        WriteFaults::setUnnamedFiles(unnamedFiles);
        const auto restore = qScopeGuard([] { WriteFaults::setUnnamedFiles(true); });

        // The bytes of a clean save, for comparison.
        QTemporaryDir reference;
        QCOMPARE(save(writer, reference.filePath("file"), 2), 0);
        const QByteArray newBytes = contents(reference.filePath("file"));
        QVERIFY(newBytes.size() > 10000);

        QTemporaryDir dir;
        const QString path = dir.filePath("file");
        if (oldFile)
            QCOMPARE(save(writer, path, 1), 0);
        const QByteArray oldBytes = contents(path);
        QCOMPARE(QFile::exists(path), oldFile);
        const QStringList filesBefore = filesIn(dir.path());

        const std::string folder = dir.path().toStdString();
        // -1: one byte; 2: all but the last byte.
        const size_t budget = when < 0   ? 1
                              : when > 1 ? size_t(newBytes.size()) - 1
                                         : size_t(double(newBytes.size()) * when);
        switch (fault) {
            case Fault::DiskFull:
            case Fault::FlushFails: {
                if (fault == Fault::DiskFull)
                    WriteFaults::failWrites(folder, budget);
                else
                    WriteFaults::failFsync(folder);
                const int status = save(writer, path, 2);
                WriteFaults::clear();
                QVERIFY(status != 0);
                break;
            }
            case Fault::KilledWhileWriting:
            case Fault::KilledAtRename: {
                const int status = inChild([&] {
                    if (fault == Fault::KilledWhileWriting)
                        WriteFaults::dieWhileWriting(folder, budget);
                    else
                        WriteFaults::dieAtRename(folder);
                    save(writer, path, 2);
                });
                QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                         "the save did not reach the fault");
                break;
            }
        }
        QCOMPARE(QFile::exists(path), oldFile);
        QCOMPARE(contents(path), oldBytes);

        QStringList left = filesIn(dir.path());
        if (fault == Fault::KilledAtRename ||
            (fault == Fault::KilledWhileWriting && !unnamedFiles)) {
            // Killed after naming the complete new file (or, without unnamed
            // files, while writing it under its name): that name is all that
            // is left; after a kill at the rename the file under it is whole.
            const QStringList added = QStringList(left).filter(".tmp-");
            QCOMPARE(added.size(), 1);
            if (fault == Fault::KilledAtRename)
                QCOMPARE(contents(dir.filePath(added.first())), newBytes);
            left.removeOne(added.first());
        }
        QCOMPARE(left, filesBefore);

        // The next save succeeds and leaves the new file alone.
        QCOMPARE(save(writer, path, 2), 0);
        QCOMPARE(contents(path), newBytes);
        QCOMPARE(filesIn(dir.path()), QStringList{"file"});
    }
};

QTEST_MAIN(TestWriteFaults)
#include "tst_write_faults.moc"
