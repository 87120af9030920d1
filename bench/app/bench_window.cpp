// The running program's main window, offscreen, with the Qt UI services the
// program uses (wait cursor included): what the user waits for, each beside
// the work that cannot be avoided, measured alternately in the same run.
//
//   bench_window [--benchmark_filter=...]
//
// BM_ReadClick      Read clicked with the simulated oscilloscope's
//                   204800-byte waveform waiting, until the transcript has
//                   painted its IN entry as the current row; beside
//                   read_response of a terminal without a window (the read,
//                   the escaping, the entry stored). Goal: at most 2x.
//                   /0 keeps every reply, /1 empties both transcripts.
// BM_ResizeRepaint  ten window resizes, each until the transcript has
//                   painted, with three 204800-byte replies on screen; beside
//                   the same with short replies. Goal: at most 3x.
// BM_TypedQuery     Enter in the command line holding *IDN? (auto-query on):
//                   the key handled (written, read, both entries stored,
//                   history, focus, wait cursor), and shown_* until the reply
//                   is painted as the current row; beside a bare viWrite and
//                   viRead of the same query through the binding. Goal: the
//                   key handled in at most 30x.
//
// Times are the main thread's CPU time (the load of other programs on the
// machine does not enter it) and wall time, both as counters; *_ratio is the
// program's time over its baseline's. Runs offscreen unless QT_QPA_PLATFORM
// says otherwise.
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "App.h"
#include "CommandTerminal.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "QtUiServices.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

constexpr char kScope[] = "USB0::0x0F7E::0x0C01::OV004712::INSTR";
constexpr char kMultimeter[] = "GPIB0::22::INSTR";
constexpr ViUInt32 kWaveform = ViUInt32(kResponseBufferSize);

// Both clocks at once.
struct Clocks {
    double cpu = 0;
    double wall = 0;

    static Clocks now() {
        timespec ts = {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        Clocks c;
        c.cpu = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
        c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                     .count();
        return c;
    }
    Clocks operator-(const Clocks &o) const { return {cpu - o.cpu, wall - o.wall}; }
    Clocks &operator+=(const Clocks &o) {
        cpu += o.cpu;
        wall += o.wall;
        return *this;
    }
};

// The program's own UI services, except that a dialog would stop the run.
class BenchUiServices : public QtUiServices {
public:
    void messageBox(const QString &title, const QString &text) override {
        std::fprintf(stderr, "unexpected message box: %s: %s\n", qPrintable(title),
                     qPrintable(text));
        std::abort();
    }
    FileDialogResult selectFile(const FileRequest &, QString *) override {
        std::fprintf(stderr, "unexpected file dialog\n");
        std::abort();
    }
};

// The baseline terminal's services: nothing to show.
class NoUi : public UiServices {
public:
    void messageBox(const QString &, const QString &) override {}
    FileDialogResult selectFile(const FileRequest &, QString *) override {
        return FileDialogResult::NoFile;
    }
    void beep() override {}
    void setWaitCursor(bool) override {}
    bool openDocument(const QString &) override { return false; }
    int showHelp(const QString &, HelpCommand, int) override { return -1; }
};

// Sees the transcript's viewport paint while its newest row is current.
class PaintWatch : public QObject {
public:
    PaintWatch(QListView *view) : m_view(view) { view->viewport()->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && m_view->model()) {
            const int rows = m_view->model()->rowCount();
            painted = rows == 0 || m_view->currentIndex().row() == rows - 1;
        }
        return false;
    }

private:
    QListView *m_view;
};

// The whole program, started as main() starts it, with a throw-away profile.
class Program {
public:
    Program() {
        qputenv("HOME", m_home.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("PARLANTO_USER_HIVE", m_home.filePath(QStringLiteral("user.reg")).toLocal8Bit());
        qputenv("PARLANTO_MACHINE_HIVE",
                m_home.filePath(QStringLiteral("machine.reg")).toLocal8Bit());
        qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
        qputenv("PARLANTO_VISA_SIM", PARLANTO_DEMO_YAML);
        if (m_app.startUp(QStringLiteral("parlanto")) != 0) {
            std::fprintf(stderr, "start-up failed\n");
            std::abort();
        }
        m_ui.setParentWindow(m_app.mainWindow());
        m_watch = std::make_unique<PaintWatch>(ui().MAIN_LOG);
        settle();
    }
    ~Program() {
        m_watch.reset();
        m_app.cb_menu_exit();
        m_app.shutDown();
    }

    App &app() { return m_app; }
    Ui::MAIN &ui() { return m_app.mainWindow()->ui(); }
    Transcript &transcript() { return *m_app.transcript(); }
    VisaLibrary &visa() { return m_app.visa(); }
    ViSession vi() const { return const_cast<App &>(m_app).sessionState().vi; }

    // Through the configuration dialog, as Connect does after the Find
    // Instrument dialog.
    void connect(const char *resource, bool autoquery, bool termchar) {
        m_app.connectionSettings().autoquery = autoquery ? 1 : 0;
        m_app.connectionSettings().termchar_en = termchar ? 1 : 0;
        m_app.sessionLifecycle()->connect_to_resource(resource);
        QDialog *dialog = m_app.configDialog()->dialog();
        if (!dialog) {
            std::fprintf(stderr, "no configuration dialog\n");
            std::abort();
        }
        QTest::mouseClick(dialog->findChild<QPushButton *>(dialog->objectName() + "_OK"),
                          Qt::LeftButton);
        while (m_app.configDialog()->dialog())
            QCoreApplication::processEvents();
        if (m_app.sessionState().online != 1) {
            std::fprintf(stderr, "not online\n");
            std::abort();
        }
        settle();
    }

    // Runs the event loop until the transcript has painted with its newest
    // row current. False after five seconds without.
    bool waitPainted() {
        const QDeadlineTimer deadline(5000);
        while (!m_watch->painted) {
            QCoreApplication::processEvents();
            if (deadline.hasExpired())
                return false;
        }
        return true;
    }
    void expectPaint() { m_watch->painted = false; }

    // Whatever is still pending (layouts, paints) is done untimed.
    void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

private:
    QTemporaryDir m_home;
    BenchUiServices m_ui;
    App m_app{m_ui, {PARLANTO_VISA_RUNTIME}};
    std::unique_ptr<PaintWatch> m_watch;
};

void report(benchmark::State &state, const Clocks &program, const Clocks &bare, double goal) {
    const double n = double(state.iterations());
    state.counters["program_cpu_us"] = program.cpu / n * 1e6;
    state.counters["bare_cpu_us"] = bare.cpu / n * 1e6;
    state.counters["program_wall_us"] = program.wall / n * 1e6;
    state.counters["bare_wall_us"] = bare.wall / n * 1e6;
    state.counters["cpu_ratio"] = program.cpu / bare.cpu;
    state.counters["wall_ratio"] = program.wall / bare.wall;
    state.counters["goal_ratio"] = goal;
}

// Arg 0: the transcripts keep every reply, so each one is stored in memory
// the process has not touched before, as in a session that reads one reply
// after another (the kernel's page faults then weigh on both sides alike).
// Arg 1: both transcripts are emptied after each read and the allocator keeps
// the memory, so only computation is compared.
void BM_ReadClick(benchmark::State &state) {
    const bool reuse = state.range(0) == 1;
    if (reuse) {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
    }
    Program p;
    p.connect(kScope, false, false);
    // The baseline: the same session, read into a transcript without a view.
    NoUi noUi;
    Transcript bareTranscript(nullptr, nullptr);
    CommandHistory history;
    CommandTerminal bare(TerminalContext{p.visa(), p.app().sessionState(),
                                         p.app().connectionSettings(), noUi, bareTranscript,
                                         history, nullptr, nullptr, QString()});
    std::vector<ViByte> rest(64);
    auto ask = [&p] {
        p.visa().viWrite(p.vi(), reinterpret_cast<ViConstBuf>("CURV?\n"), 6, VI_NULL);
    };
    // The header's digits and the line end stay after 204800 bytes.
    auto dropRest = [&] {
        ViUInt32 got = 0;
        p.visa().viRead(p.vi(), rest.data(), ViUInt32(rest.size()), &got);
    };
    QPushButton *read = p.ui().MAIN_READ;
    p.ui().MAIN_BYTES->setValue(int(kWaveform));
    p.transcript().model()->clear();
    p.transcript().append_log_entry(EntryKind::CTL, "Connect");
    Clocks program;
    Clocks bareTime;
    for (auto _ : state) {
        if (reuse) {
            p.transcript().model()->clear();
            bareTranscript.model()->clear();
            p.transcript().append_log_entry(EntryKind::CTL, "Connect");
        }
        p.transcript().append_log_entry(EntryKind::OUT, "CURV?");
        p.settle();
        const int rows = p.transcript().model()->count();
        ask();
        p.expectPaint();
        const Clocks start = Clocks::now();
        QTest::mouseClick(read, Qt::LeftButton);
        const bool shown = p.waitPainted();
        const Clocks shownAt = Clocks::now();
        if (!shown || p.transcript().model()->count() != rows + 1 ||
            p.transcript().model()->text(rows).size() < 100000) {
            state.SkipWithError("the waveform was not shown");
            break;
        }
        dropRest();

        ask();
        const Clocks bareStart = Clocks::now();
        bare.read_response(kWaveform);
        const Clocks bareEnd = Clocks::now();
        dropRest();

        program += shownAt - start;
        bareTime += bareEnd - bareStart;
        state.SetIterationTime((shownAt - start).wall);
    }
    report(state, program, bareTime, 2.0);
    if (reuse) {
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
}
// Each read stores some 400 kB per side (the text and the bytes).
BENCHMARK(BM_ReadClick)->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadClick)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Binary data like the waveform's: every byte value in turn.
std::string longReply() {
    std::string bytes(kWaveform, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i & 0xFF);
    return bytes;
}

void BM_ResizeRepaint(benchmark::State &state) {
    constexpr int kResizes = 10;
    Program p;
    MainWindow *window = p.app().mainWindow();
    const QSize base = window->size();
    const std::string longBytes = longReply();
    const std::string shortBytes = "+1.234567E+00\n";
    auto fill = [&p](const std::string &reply) {
        p.transcript().model()->clear();
        p.transcript().append_log_entry(EntryKind::CTL, "Connect");
        for (int i = 0; i < 3; ++i) {
            p.transcript().append_log_entry(EntryKind::OUT, "CURV?");
            p.transcript().append_log_entry(EntryKind::IN, reply.data(), reply.size());
        }
        p.settle();
    };
    // Ten resizes, each until the transcript has painted.
    auto resizes = [&]() -> bool {
        for (int i = 0; i < kResizes; ++i) {
            p.expectPaint();
            window->resize(base + (i % 2 == 0 ? QSize(40, 30) : QSize(0, 0)));
            if (!p.waitPainted())
                return false;
        }
        return true;
    };
    Clocks longTime;
    Clocks shortTime;
    for (auto _ : state) {
        fill(longBytes);
        const Clocks longStart = Clocks::now();
        const bool longShown = resizes();
        const Clocks longEnd = Clocks::now();
        window->resize(base);
        fill(shortBytes);
        const Clocks shortStart = Clocks::now();
        const bool shortShown = resizes();
        const Clocks shortEnd = Clocks::now();
        window->resize(base);
        if (!longShown || !shortShown) {
            state.SkipWithError("a resize was not painted");
            break;
        }
        longTime += longEnd - longStart;
        shortTime += shortEnd - shortStart;
        state.SetIterationTime((longEnd - longStart).wall);
    }
    report(state, longTime, shortTime, 3.0);
}
BENCHMARK(BM_ResizeRepaint)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TypedQuery(benchmark::State &state) {
    // The transcript is emptied (untimed) after this many queries: a list
    // view lays out its rows again per turn of the event loop, in time that
    // grows with the rows.
    constexpr int kQueriesPerLog = 100;
    Program p;
    p.connect(kMultimeter, true, true);
    QComboBox *command = p.ui().MAIN_COMMAND;
    command->lineEdit()->setText(QStringLiteral("*IDN?"));
    // The first send puts *IDN? into the history; later ones leave it there.
    QTest::keyClick(command, Qt::Key_Return);
    p.settle();
    std::vector<ViByte> reply(256);
    Clocks handled;
    Clocks program;
    Clocks bareTime;
    int queries = 0;
    for (auto _ : state) {
        if (++queries % kQueriesPerLog == 0) {
            p.transcript().model()->clear();
            p.settle();
        }
        const int rows = p.transcript().model()->count();
        p.expectPaint();
        const Clocks start = Clocks::now();
        QTest::keyClick(command, Qt::Key_Return);
        const Clocks handledAt = Clocks::now();
        const bool shown = p.waitPainted();
        const Clocks shownAt = Clocks::now();
        if (!shown || p.transcript().model()->count() != rows + 2 ||
            p.transcript().model()->kind(rows + 1) != EntryKind::IN) {
            state.SkipWithError("the reply was not shown");
            break;
        }

        const Clocks bareStart = Clocks::now();
        ViUInt32 got = 0;
        p.visa().viWrite(p.vi(), reinterpret_cast<ViConstBuf>("*IDN?"), 5, VI_NULL);
        p.visa().viRead(p.vi(), reply.data(), ViUInt32(reply.size()), &got);
        const Clocks bareEnd = Clocks::now();
        if (got < 10) {
            state.SkipWithError("no bare reply");
            break;
        }
        handled += handledAt - start;
        program += shownAt - start;
        bareTime += bareEnd - bareStart;
        state.SetIterationTime((handledAt - start).wall);
    }
    report(state, handled, bareTime, 30.0);
    const double n = double(state.iterations());
    state.counters["shown_cpu_us"] = program.cpu / n * 1e6;
    state.counters["shown_wall_us"] = program.wall / n * 1e6;
    state.counters["shown_cpu_ratio"] = program.cpu / bareTime.cpu;
}
BENCHMARK(BM_TypedQuery)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
