// Find Instrument as the user meets it: a rescan (F5) in the real dialog
// (offscreen) until the filled list has been drawn, beside the bare VISA
// loop the scan stands on (viFindRsrc, viFindNext and per resource the probe
// viOpen, viParseRsrcEx, two viGetAttribute, viClose), both against the
// bundled runtime's sim backend and timed alternately in the same iterations.
//
// BM_Rescan counters (medians over the iterations): dialog_ms and bare_ms,
// CPU time of the one thread that does all of it; ratio, dialog / bare of
// each iteration (goal <= 2); wall_ms and bare_wall_ms, the same as
// wall-clock time (F5 to the list drawn and nothing left to draw).
// BM_RescanMemory: what memory grew over ten rescans.
// BM_ScanLan: a scan of 50 configured LAN instruments of which 40 take the
// connection and never answer (a stand-in) and 10 are served by
// parlanto-instrument-server, beside one probe of one silent instrument (one
// open time-out) in the same run; goal: the whole scan within 1.5 of it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "FindInstr.h"
#include "FindInstrPopup.h"
#include "InstrumentServer.h"
#include "TcpStandIn.h"
#include "UiServices.h"
#include "VisaLibrary.h"

namespace {

using namespace parlanto;

class QuietUi : public UiServices {
public:
    void messageBox(const QString &, const QString &) override { ++boxes; }
    FileDialogResult selectFile(const FileRequest &, QString *) override {
        return FileDialogResult::NoFile;
    }
    void beep() override {}
    void setWaitCursor(bool) override {}
    bool openDocument(const QString &) override { return false; }
    int showHelp(const QString &, HelpCommand, int) override { return -1; }
    int boxes = 0;
};

struct Setup {
    QTemporaryDir dir;
    std::map<int, QString> files;
    VisaLibrary visa{{PARLANTO_VISA_RUNTIME}};
    QuietUi ui;

    // A definition file with n instruments: a third each GPIB, serial, USB;
    // every seventh locked by another program, every fifth with an alias.
    const QString &definitions(int n) {
        QString &path = files[n];
        if (!path.isEmpty())
            return path;
        path = dir.filePath(QStringLiteral("sim%1.yaml").arg(n));
        QByteArray yaml = "spec: \"1.1\"\ndevices:\n  d:\n    dialogues: []\nresources:\n";
        for (int i = 0; i < n; ++i) {
            QByteArray name;
            switch (i % 3) {
                case 0:
                    name = "GPIB" + QByteArray::number(i / 3 / 31) +
                           "::" + QByteArray::number(i / 3 % 31) + "::INSTR";
                    break;
                case 1:
                    name = "ASRL" + QByteArray::number(i / 3 + 1) + "::INSTR";
                    break;
                default:
                    name = "USB0::0x1111::0x2222::SN" + QByteArray::number(i / 3) + "::INSTR";
                    break;
            }
            QByteArray extra;
            if (i % 7 == 6)
                extra += "lock: exclusive";
            if (i % 5 == 4)
                extra += QByteArray(extra.isEmpty() ? "" : ", ") + "alias: bench" +
                         QByteArray::number(i);
            yaml += "  " + name + ": {device: d" +
                    (extra.isEmpty() ? QByteArray() : ", parlanto: {" + extra + "}") + "}\n";
        }
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(yaml);
        return path;
    }

    void use(int n) { setenv("PARLANTO_VISA_SIM", definitions(n).toLocal8Bit().constData(), 1); }
};

Setup &setup() {
    static Setup s;
    return s;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The bare loop; returns the number of resources probed.
int bareFindAndProbe(VisaLibrary &visa) {
    ViSession rm = VI_NULL;
    visa.viOpenDefaultRM(&rm);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[VI_FIND_BUFLEN];
    visa.viFindRsrc(rm, "?*", &list, &count, name);
    int probed = 0;
    for (ViUInt32 i = 0; i < count; ++i) {
        if (i > 0 && visa.viFindNext(list, name) < VI_SUCCESS)
            break;
        ViSession vi = VI_NULL;
        const bool opened = visa.viOpen(rm, name, VI_LOAD_CONFIG, 0, &vi) >= VI_SUCCESS;
        ViUInt16 type = 0, number = 0;
        char cls[VI_FIND_BUFLEN], full[VI_FIND_BUFLEN], alias[VI_FIND_BUFLEN];
        char text[VI_FIND_BUFLEN];
        ViAccessMode lock = VI_NO_LOCK;
        visa.viParseRsrcEx(rm, name, &type, &number, cls, full, alias);
        if (opened) {
            visa.viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text);
            visa.viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &lock);
            visa.viClose(vi);
        }
        benchmark::DoNotOptimize(lock);
        ++probed;
    }
    visa.viClose(list);
    visa.viClose(rm);
    return probed;
}

// Counts the paints of the list's rows and of every widget.
struct PaintCounter : QObject {
    QWidget *rows = nullptr;
    int rowPaints = 0;
    int paints = 0;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            if (watched == rows)
                ++rowPaints;
        }
        return false;
    }
};

// The heap in use, large blocks (which the C library maps apart) included.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The process's resident memory.
size_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The dialog over n resources, shown and active, after its first scan.
class OpenDialog {
public:
    explicit OpenDialog(int n) {
        Setup &s = setup();
        s.use(n);
        m_history.remember("?*");
        // A clock far past the Scan button's quiet time at every press.
        const FindInstrServices services{s.visa, s.ui, QCoreApplication::applicationDirPath(),
                                         [this] { return m_now += 1.0; }};
        auto none = [](QDialog *, QWidget *, int, FindInstrDialog *, int, int) { return 0; };
        if (FindInstr_Create(services, nullptr, &m_history, kProgramKinds, kProgramKindCount, {},
                             none, none, &m_panel) < 0)
            return;
        m_panel->show();
        m_panel->activateWindow();
        if (!QTest::qWaitForWindowActive(m_panel))
            return;
        m_painted.rows = record()->list_ctrl->viewport();
        qApp->installEventFilter(&m_painted);
        rescan();  // the first scan fills caches of Qt and of the runtime
        m_ready = true;
    }
    ~OpenDialog() {
        qApp->removeEventFilter(&m_painted);
        if (m_panel) {
            m_panel->hide();
            FindInstr_Destroy(m_panel);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    OpenDialog(const OpenDialog &) = delete;
    OpenDialog &operator=(const OpenDialog &) = delete;
    bool ready() const { return m_ready; }
    FindInstrDialog *record() const { return FindInstr_Record(m_panel); }

    // F5 (the Scan button's key), then the event loop until the list drew
    // the rows the scan left in it and nothing is left to draw.
    void rescan() {
        QTest::keyClick(m_panel, Qt::Key_F5);
        const int after = m_painted.rowPaints;
        int paints = -1;
        while (m_painted.rowPaints == after || m_painted.paints != paints) {
            paints = m_painted.paints;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    SearchHistory m_history;
    double m_now = 0;
    QDialog *m_panel = nullptr;
    PaintCounter m_painted;
    bool m_ready = false;
};

void BM_Rescan(benchmark::State &state) {
    const int n = int(state.range(0));
    OpenDialog dialog(n);
    if (!dialog.ready()) {
        state.SkipWithError("dialog not shown");
        return;
    }
    Setup &s = setup();
    std::vector<double> dialogCpu, bareCpu, dialogWall, bareWall, ratios;
    for (auto _ : state) {
        // Once untimed: the dialog gives the memory of its scan back to the
        // system, and the bare loop is timed as it runs on its own, with the
        // memory of its previous round at hand.
        bareFindAndProbe(s.visa);
        const double w0 = wallSeconds(), c0 = threadSeconds();
        const int probed = bareFindAndProbe(s.visa);
        const double w1 = wallSeconds(), c1 = threadSeconds();
        dialog.rescan();
        const double w2 = wallSeconds(), c2 = threadSeconds();
        if (probed != n || dialog.record()->listed_count != uint32_t(n) || s.ui.boxes != 0) {
            state.SkipWithError("not every resource listed");
            break;
        }
        bareCpu.push_back(c1 - c0);
        bareWall.push_back(w1 - w0);
        dialogCpu.push_back(c2 - c1);
        dialogWall.push_back(w2 - w1);
        ratios.push_back((c2 - c1) / (c1 - c0));
        state.SetIterationTime(c2 - c1);
    }
    // Medians: other work on the machine hits single iterations, and each
    // iteration's two halves ran side by side.
    const double ratio = median(ratios);
    state.counters["dialog_ms"] = median(dialogCpu) * 1e3;
    state.counters["bare_ms"] = median(bareCpu) * 1e3;
    state.counters["ratio"] = ratio;
    state.counters["wall_ms"] = median(dialogWall) * 1e3;
    state.counters["bare_wall_ms"] = median(bareWall) * 1e3;
    state.SetLabel(ratio <= 2 ? "goal <= 2x met" : "goal <= 2x MISSED");
}

// Memory over ten rescans of one open dialog, nothing else in between:
// what the heap in use (mallinfo2, large mapped blocks included) and the
// resident memory grew after the first scan, in all. The C library settles
// its thresholds within the first few large rescans, so this is where a
// growth shows; both should stay near 0.
void BM_RescanMemory(benchmark::State &state) {
    OpenDialog dialog(int(state.range(0)));
    if (!dialog.ready()) {
        state.SkipWithError("dialog not shown");
        return;
    }
    const size_t heapBefore = heapInUse();
    const size_t residentBefore = residentBytes();
    for (auto _ : state)
        dialog.rescan();
    state.counters["heap_grown_KiB"] = (double(heapInUse()) - double(heapBefore)) / 1024;
    state.counters["rss_grown_KiB"] = (double(residentBytes()) - double(residentBefore)) / 1024;
}

#ifdef PARLANTO_INSTRUMENT_SERVER
// The LAN instruments of BM_ScanLan, on a loopback address of its own.
struct LanInstruments {
    static constexpr const char *kAddress = "127.0.0.55";
    static constexpr int kAnswering = 10;
    static constexpr int kSilent = 40;
    QTemporaryDir dir;
    InstrumentServer server;
    TcpStandIn silent;
    QString aliases;
    std::string silentName;
    std::string error;

    LanInstruments() {
        QByteArray yaml =
            "spec: \"1.1\"\ndevices:\n  d:\n    eom:\n"
            "      TCPIP INSTR: {q: \"\\n\", r: \"\\n\"}\n"
            "    dialogues: []\nresources:\n";
        for (int i = 0; i < kAnswering; ++i)
            yaml +=
                "  TCPIP::127.0.0.1::hislip" + QByteArray::number(i) + ",0::INSTR: {device: d}\n";
        const QString definitions = dir.filePath(QStringLiteral("lan.yaml"));
        QFile file(definitions);
        if (!file.open(QIODevice::WriteOnly) || file.write(yaml) != yaml.size()) {
            error = "cannot write the definitions";
            return;
        }
        file.close();
        if (!server.start(PARLANTO_INSTRUMENT_SERVER, kAddress,
                          {QFile::encodeName(definitions).toStdString()}, kAnswering)) {
            error = "instrument server: " + server.error();
            return;
        }
        // Takes the connection, reads what comes, answers nothing.
        if (!silent.listen(kAddress, [](int fd) {
                char buf[256];
                while (read(fd, buf, sizeof buf) > 0) {
                }
            })) {
            error = "no stand-in";
            return;
        }
        QByteArray table;
        for (int i = 0; i < kAnswering; ++i)
            table += "served" + QByteArray::number(i) + " = " +
                     QByteArray::fromStdString(server.resource("hislip", size_t(i))) + "\n";
        for (int i = 0; i < kSilent; ++i) {
            const std::string name = std::string("TCPIP0::") + kAddress + "::hislip" +
                                     std::to_string(i) + "," + std::to_string(silent.port()) +
                                     "::INSTR";
            if (i == 0)
                silentName = name;
            table +=
                "silent" + QByteArray::number(i) + " = " + QByteArray::fromStdString(name) + "\n";
        }
        aliases = dir.filePath(QStringLiteral("aliases.conf"));
        QFile out(aliases);
        if (!out.open(QIODevice::WriteOnly) || out.write(table) != table.size())
            error = "cannot write the alias file";
    }
    ~LanInstruments() {
        silent.stop();
        server.stop();
    }
};

void BM_ScanLan(benchmark::State &state) {
    LanInstruments lan;
    if (!lan.error.empty()) {
        state.SkipWithError(lan.error.c_str());
        return;
    }
    Setup &s = setup();
    const QByteArray sim = qgetenv("PARLANTO_VISA_SIM");
    const QByteArray aliases = qgetenv("PARLANTO_VISA_ALIASES");
    qputenv("PARLANTO_VISA_SIM", "");
    qputenv("PARLANTO_VISA_ALIASES", QFile::encodeName(lan.aliases));

    SearchHistory history;
    QDialog *panel = nullptr;
    const FindInstrServices services{s.visa, s.ui, QCoreApplication::applicationDirPath(), {}};
    auto none = [](QDialog *, QWidget *, int, FindInstrDialog *, int, int) { return 0; };
    if (FindInstr_Create(services, nullptr, &history, kProgramKinds, kProgramKindCount, {}, none,
                         none, &panel) < 0) {
        state.SkipWithError("no dialog");
        return;
    }
    FindInstrDialog *d = FindInstr_Record(panel);
    d->pattern_ctrl->setEditText(QStringLiteral("TCPIP?*"));
    std::vector<double> scans, probes, ratios;
    for (auto _ : state) {
        // One open time-out: the probe of one instrument that never answers.
        ViSession rm = VI_NULL;
        s.visa.viOpenDefaultRM(&rm);
        ViSession vi = VI_NULL;
        const double w0 = wallSeconds();
        const ViStatus probe = s.visa.viOpen(rm, lan.silentName.c_str(), VI_LOAD_CONFIG, 0, &vi);
        const double w1 = wallSeconds();
        if (probe >= VI_SUCCESS)
            s.visa.viClose(vi);
        s.visa.viClose(rm);
        FindInstr_Scan(panel);
        const double w2 = wallSeconds();
        int busy = 0;
        for (int row = 0; row < d->results->count(); ++row)
            busy += d->results->busy(row) ? 1 : 0;
        if (probe >= VI_SUCCESS || d->listed_count != uint32_t(lan.kAnswering + lan.kSilent) ||
            busy != lan.kSilent) {
            state.SkipWithError("not every LAN instrument listed as expected");
            break;
        }
        probes.push_back(w1 - w0);
        scans.push_back(w2 - w1);
        ratios.push_back((w2 - w1) / (w1 - w0));
        state.SetIterationTime(w2 - w1);
    }
    FindInstr_Destroy(panel);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qputenv("PARLANTO_VISA_SIM", sim);
    qputenv("PARLANTO_VISA_ALIASES", aliases);
    const double ratio = median(ratios);
    state.counters["scan_ms"] = median(scans) * 1e3;
    state.counters["one_timeout_ms"] = median(probes) * 1e3;
    state.counters["ratio"] = ratio;
    state.SetLabel(ratio <= 1.5 ? "goal <= 1.5x met" : "goal <= 1.5x MISSED");
}
BENCHMARK(BM_ScanLan)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Rescan)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanMemory)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only the definitions' instruments: no serial ports or USB devices of the machine.
    qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
    qputenv("PARLANTO_VISA_SERIAL_PORTS", "");
    qputenv("PARLANTO_VISA_USB", "off");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
