// Appending a million 40-character lines to the transcript, next to the same
// lines appended to a QPlainTextEdit in the same run; scrolling and saving the
// big transcript; escaping a reply of the largest size; reading the simulated
// oscilloscope's waveform into the transcript beside a bare read (bench_read.cpp).
//
//   bench_terminal [--benchmark_filter=...]
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise. Memory counters:
// peak_MiB is the rise of the peak resident set while the benchmark ran
// (the peak is reset through /proc/self/clear_refs first), held_MiB the heap
// still held at the end, before the widgets are destroyed.
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "Transcript.h"
#include "ViewCommands.h"

using parlanto::EntryKind;

namespace {

constexpr int kLines = 1'000'000;

// Line `i`: 40 characters, varying like real readings do.
void makeLine(int i, char (&line)[41]) {
    std::snprintf(line, sizeof line, "MEAS:VOLT:DC? #%07d +1.2345E+00 volts", i);
}

long statusKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return 0;
}

// Measures the peak resident set and the heap held from construction on.
class MemoryProbe {
public:
    MemoryProbe() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // reset VmHWM to VmRSS
        m_rssKiB = statusKiB("VmRSS");
        m_heap = heapInUse();
    }
    void report(benchmark::State &state) const {
        state.counters["peak_MiB"] = double(statusKiB("VmHWM") - m_rssKiB) / 1024.0;
        state.counters["held_MiB"] = double(heapInUse() - m_heap) / (1024.0 * 1024.0);
    }

private:
    static long long heapInUse() {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<long long>(info.uordblks + info.hblkhd);
    }
    long m_rssKiB = 0;
    long long m_heap = 0;
};

struct Window {
    QWidget window;
    QVBoxLayout *layout = new QVBoxLayout(&window);

    Window() { window.resize(800, 600); }
    void show() {
        window.show();
        QApplication::processEvents();
    }
};

// Arg: process events after every this many entries (0: only at the end).
void BM_TranscriptAppend(benchmark::State &state) {
    const int every = int(state.range(0));
    for (auto _ : state) {
        MemoryProbe probe;
        Window w;
        auto *log = new QListView;
        auto *command = new QComboBox;
        command->setEditable(true);
        w.layout->addWidget(log);
        w.layout->addWidget(command);
        parlanto::Transcript transcript(log, command);
        w.show();
        char line[41];
        for (int i = 0; i < kLines; ++i) {
            makeLine(i, line);
            transcript.append_log_entry(EntryKind(i & 3), line);
            if (every != 0 && i % every == 0) {
                QApplication::processEvents();
            }
        }
        QApplication::processEvents();
        log->viewport()->repaint();
        probe.report(state);
        state.counters["store_MiB"] = double(transcript.model()->memoryUsed()) / (1024.0 * 1024.0);
        if (log->currentIndex().row() != kLines - 1) {
            state.SkipWithError("newest entry not current");
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TranscriptAppend)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainTextEditAppend(benchmark::State &state) {
    const int every = int(state.range(0));
    for (auto _ : state) {
        MemoryProbe probe;
        Window w;
        auto *edit = new QPlainTextEdit;
        edit->setReadOnly(true);
        w.layout->addWidget(edit);
        w.show();
        char line[41];
        for (int i = 0; i < kLines; ++i) {
            makeLine(i, line);
            edit->appendPlainText(QString::fromLatin1(line));
            if (every != 0 && i % every == 0) {
                QApplication::processEvents();
            }
        }
        QApplication::processEvents();
        edit->viewport()->repaint();
        probe.report(state);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PlainTextEditAppend)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A shown transcript of a million entries: one jump of the scroll bar and a
// repaint per iteration.
void BM_TranscriptScroll(benchmark::State &state) {
    Window w;
    auto *log = new QListView;
    w.layout->addWidget(log);
    parlanto::Transcript transcript(log, nullptr);
    char line[41];
    for (int i = 0; i < kLines; ++i) {
        makeLine(i, line);
        transcript.append_log_entry(EntryKind::IN, line);
    }
    w.show();
    QScrollBar *bar = log->verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        bar->setValue(int((step++ * 7919LL) % (bar->maximum() + 1)));
        log->viewport()->repaint();
    }
}
BENCHMARK(BM_TranscriptScroll)->Unit(benchmark::kMicrosecond);

// Save Log to File of a million-entry transcript: "label<TAB>text" lines into
// a new file, flushed to disk, renamed over the previous save.
void BM_TranscriptSave(benchmark::State &state) {
    parlanto::TranscriptModel model;
    char line[41];
    for (int i = 0; i < kLines; ++i) {
        makeLine(i, line);
        model.append(EntryKind(i & 3), line);
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const QString path = dir.filePath(QStringLiteral("transcript.log"));
    for (auto _ : state) {
        if (parlanto::write_log_file(model, path) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TranscriptSave)->Unit(benchmark::kMillisecond);

double threadSeconds() {
    timespec ts = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Escaping one reply of 204800 bytes. Arg 0: printable text, 1: binary data.
// Beside it, in the same iterations, a memcpy of the reply into the display
// buffer: the least any escaping can cost. Both in the thread's CPU time, which
// other programs' load does not enter; memcpy_ratio = escape / memcpy.
void BM_EscapeReply(benchmark::State &state) {
    std::string reply(parlanto::kDisplayLimit, 'A');
    for (size_t i = 0; i < reply.size(); ++i) {
        reply[i] = state.range(0) == 0 ? char(0x20 + i % 0x5F) : char(0x80 + i % 0x7F);
    }
    std::string display(parlanto::kDisplayLimit, '\0');
    int shown = 0;
    double escapeSeconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        shown =
            parlanto::escape_for_display(reply.c_str(), display.data(), parlanto::kDisplayLimit);
        benchmark::DoNotOptimize(shown);
        benchmark::ClobberMemory();
        const double escaped = threadSeconds();
        std::memcpy(display.data(), reply.data(), reply.size());
        benchmark::ClobberMemory();
        const double copied = threadSeconds();
        escapeSeconds += escaped - start;
        copySeconds += copied - escaped;
        state.SetIterationTime(escaped - start);
    }
    // Counted in characters shown: a binary reply is cut after a quarter of
    // its bytes, each becoming four characters.
    state.SetBytesProcessed(state.iterations() * int64_t(shown));
    state.counters["memcpy_us"] = copySeconds / double(state.iterations()) * 1e6;
    state.counters["memcpy_ratio"] = escapeSeconds / copySeconds;
}
BENCHMARK(BM_EscapeReply)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
