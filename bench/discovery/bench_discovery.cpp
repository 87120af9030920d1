// The cost of a scan per resource: the Find Instrument dialog's scan (probe,
// parse, attributes, rows, icons, first free row, fitted columns) beside the
// bare VISA loop it is built on (viFindRsrc, viFindNext and the same probe),
// both against the bundled runtime's sim backend in the same run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <map>

#include "FindInstr.h"
#include "FindInstrPopup.h"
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
    // every seventh locked by another program.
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
            yaml += "  " + name + ": {device: d" +
                    (i % 7 == 6 ? ", parlanto: {lock: exclusive}" : "") + "}\n";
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

void perResource(benchmark::State &state, int n) {
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.counters["per_resource"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DialogScan(benchmark::State &state) {
    const int n = int(state.range(0));
    Setup &s = setup();
    s.use(n);
    SearchHistory history;
    history.remember("?*");
    // The icons of the data folder next to the program, as the program loads them.
    const FindInstrServices services{s.visa, s.ui, QCoreApplication::applicationDirPath(), {}};
    QDialog *panel = nullptr;
    if (FindInstr_Create(
            services, nullptr, &history, kProgramKinds, kProgramKindCount, {},
            [](QDialog *, QWidget *, int, FindInstrDialog *, int, int) { return 0; },
            [](QDialog *, QWidget *, int, FindInstrDialog *, int, int) { return 0; }, &panel) < 0) {
        state.SkipWithError("dialog not created");
        return;
    }
    panel->show();
    for (auto _ : state) {
        FindInstr_Scan(panel);
        if (FindInstr_Record(panel)->listed_count != uint32_t(n) || s.ui.boxes != 0) {
            state.SkipWithError("scan did not list every resource");
            break;
        }
    }
    perResource(state, n);
    FindInstr_Destroy(panel);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_BareFindAndProbe(benchmark::State &state) {
    const int n = int(state.range(0));
    Setup &s = setup();
    s.use(n);
    VisaLibrary &visa = s.visa;
    for (auto _ : state) {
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
        if (probed != n) {
            state.SkipWithError("not every resource found");
            break;
        }
    }
    perResource(state, n);
}

BENCHMARK(BM_BareFindAndProbe)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DialogScan)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("PARLANTO_VISA_ALIASES", "/dev/null");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
