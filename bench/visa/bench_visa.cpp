// libparlanto-visa through the program's dlopen binding, each figure beside
// its floor measured in the same run: a read beside memcpy, a scan of many
// resources per resource at several sizes, viOpenDefaultRM beside a bare
// yaml-cpp load of the same file (time and heap), search expressions against
// 10,000 names.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "VisaLibrary.h"

// Heap accounting for the memory figures. The executable exports these, so
// the dlopened runtime and yaml-cpp allocate through them too.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void *allocate(size_t n) {
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    const size_t live = g_live += malloc_usable_size(p);
    size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
void release(void *p) noexcept {
    if (!p)
        return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}
}  // namespace

void *operator new(size_t n) {
    return allocate(n);
}
void *operator new[](size_t n) {
    return allocate(n);
}
void operator delete(void *p) noexcept {
    release(p);
}
void operator delete[](void *p) noexcept {
    release(p);
}
void operator delete(void *p, size_t) noexcept {
    release(p);
}
void operator delete[](void *p, size_t) noexcept {
    release(p);
}

namespace {

constexpr size_t kBlock = 204800;

struct Fixture {
    parlanto::VisaLibrary lib{{PARLANTO_VISA_RUNTIME}};
    ViSession rm = VI_NULL;
    std::string dir;
    Fixture() {
        setenv("PARLANTO_VISA_ALIASES", "/dev/null", 1);
        // Only the definitions' resources: the machine's serial ports and USB
        // devices would change the counts the benchmarks check.
        setenv("PARLANTO_VISA_SERIAL_PORTS", "", 1);
        setenv("PARLANTO_VISA_USB", "off", 1);
        char tmpl[] = "/tmp/bench_visa_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        use(PARLANTO_DEMO_YAML);
    }
    ~Fixture() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    // Opens a new resource manager on these definitions (loaded when they change).
    void use(const std::string &sim) {
        if (rm != VI_NULL)
            lib.viClose(rm);
        setenv("PARLANTO_VISA_SIM", sim.c_str(), 1);
        lib.viOpenDefaultRM(&rm);
    }
    ViSession open(const char *name) {
        ViSession vi = VI_NULL;
        lib.viOpen(rm, name, VI_NO_LOCK, 0, &vi);
        lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
    // n resources of one shared device (it holds a 204800-byte waveform),
    // half USB, half serial; with an alias each if asked. `copy` gives the
    // same content under another name.
    std::string definitions(int n, bool aliases, int copy = 0) {
        std::string path = dir + "/rsrc" + std::to_string(n) + (aliases ? "a" : "") + "_" +
                           std::to_string(copy) + ".yaml";
        if (std::ifstream(path).good())
            return path;
        std::ofstream out(path);
        out << "spec: \"1.1\"\ndevices:\n  scope:\n    eom:\n"
               "      USB INSTR: {q: \"\\n\", r: \"\\n\"}\n      ASRL INSTR: {q: \"\\n\", r: "
               "\"\\n\"}\n"
               "    dialogues:\n      - {q: \"*IDN?\", r: \"Ostvale Instruments,OS-1104,1,2.10\"}\n"
               "      - {q: \"*RST\", r: \"\"}\n"
               "    parlanto:\n      binary:\n        - {q: \"CURV?\", length: 204800, block: "
               "true}\n"
               "resources:\n";
        char name[64];
        for (int i = 0; i < n; ++i) {
            if (i % 2)
                std::snprintf(name, sizeof name, "ASRL/dev/ttyUSB%d::INSTR", i);
            else
                std::snprintf(name, sizeof name, "USB0::0x1111::0x2222::SN%06d::INSTR", i);
            out << "  " << name << ":\n    device: scope\n";
            if (aliases)
                out << "    parlanto: {alias: inst" << i << "}\n";
        }
        return path;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_IdnQuery(benchmark::State &state) {
    Fixture &f = fixture();
    f.use(PARLANTO_DEMO_YAML);
    ViSession vi = f.open("GPIB0::22::INSTR");
    char buf[256];
    for (auto _ : state) {
        ViUInt32 got = 0;
        f.lib.viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, nullptr);
        if (f.lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got) != VI_SUCCESS) {
            state.SkipWithError("query failed");
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    f.lib.viClose(vi);
}
BENCHMARK(BM_IdnQuery);

// The floor of the read below: one copy of the same number of bytes.
void BM_Memcpy204800(benchmark::State &state) {
    std::vector<char> from(kBlock + 9, 'x'), to(kBlock + 64);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_Memcpy204800)->Unit(benchmark::kMicrosecond);

// The waveform: "#6204800" + 204800 data bytes + LF; one read of it all.
void BM_BinaryRead204800(benchmark::State &state) {
    Fixture &f = fixture();
    f.use(PARLANTO_DEMO_YAML);
    ViSession vi = f.open("USB0::0x0F7E::0x0C01::OV004712::INSTR");
    std::vector<ViByte> buf(kBlock + 64);
    for (auto _ : state) {
        ViUInt32 got = 0;
        f.lib.viWrite(vi, reinterpret_cast<ViConstBuf>("CURV?\n"), 6, nullptr);
        ViStatus st = f.lib.viRead(vi, buf.data(), ViUInt32(buf.size()), &got);
        if (st != VI_SUCCESS || got != kBlock + 9) {
            state.SkipWithError("binary read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    f.lib.viClose(vi);
}
BENCHMARK(BM_BinaryRead204800)->Unit(benchmark::kMicrosecond);

// What the Find Instrument dialog does: list, then per resource a probe open,
// its lock state, the parsed name, a close. Args: resources, aliases (0/1).
void BM_Scan(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = int(state.range(0));
    f.use(f.definitions(n, state.range(1) != 0));
    char desc[256], cls[256], full[256], alias[256];
    for (auto _ : state) {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        if (f.lib.viFindRsrc(f.rm, "?*INSTR", &list, &count, desc) != VI_SUCCESS ||
            count != ViUInt32(n)) {
            state.SkipWithError("find failed");
            break;
        }
        for (ViUInt32 i = 0; i < count; ++i) {
            if (i > 0)
                f.lib.viFindNext(list, desc);
            ViSession vi = VI_NULL;
            ViUInt32 lockState = 0;
            ViUInt16 type = 0, board = 0;
            if (f.lib.viOpen(f.rm, desc, VI_NO_LOCK, 0, &vi) != VI_SUCCESS) {
                state.SkipWithError("open failed");
                break;
            }
            f.lib.viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &lockState);
            f.lib.viParseRsrcEx(f.rm, desc, &type, &board, cls, full, alias);
            f.lib.viClose(vi);
        }
        f.lib.viClose(list);
    }
    state.counters["per_resource"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Scan)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->ArgNames({"resources", "aliases"})
    ->Unit(benchmark::kMillisecond);

// Loading: viOpenDefaultRM on a definition file it has not loaded yet,
// from an empty runtime; the heap it takes at its peak.
void BM_OpenDefaultRM(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = int(state.range(0));
    const std::string files[2] = {f.definitions(n, false, 0), f.definitions(n, false, 1)};
    double peak = 0;
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.use("");
        setenv("PARLANTO_VISA_SIM", files[k++ % 2].c_str(), 1);
        const size_t base = g_live;
        g_peak = base;
        state.ResumeTiming();
        ViSession rm = VI_NULL;
        f.lib.viOpenDefaultRM(&rm);
        state.PauseTiming();
        peak += double(g_peak - base);
        f.lib.viClose(rm);
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peak / double(state.iterations()) / (1 << 20);
}
BENCHMARK(BM_OpenDefaultRM)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor of the above: yaml-cpp alone reading the same file.
void BM_YamlLoad(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string file = f.definitions(int(state.range(0)), false, 0);
    f.use("");
    double peak = 0;
    for (auto _ : state) {
        const size_t base = g_live;
        g_peak = base;
        {
            YAML::Node root = YAML::LoadFile(file);
            benchmark::DoNotOptimize(root);
        }
        peak += double(g_peak - base);
    }
    state.counters["peak_MiB"] = peak / double(state.iterations()) / (1 << 20);
}
BENCHMARK(BM_YamlLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Search expressions against 10,000 names: everyday ones and expressions
// of up to 511 characters built to make a backtracking matcher explode.
std::vector<std::string> expressions() {
    std::string nested(169, '(');
    nested += "?*";
    for (int i = 0; i < 169; ++i)
        nested += ")*";
    std::string anyOrA;
    for (int i = 0; i < 85; ++i)
        anyOrA += "(?|a)*";
    std::string stars;
    for (int i = 0; i < 255; ++i)
        stars += "?*";
    std::string names = "(";
    for (int i = 0; names.size() < 470; i += 2) {
        char n[48];
        std::snprintf(n, sizeof n, "%sUSB0::0x1111::0x2222::SN%06d::INSTR", i ? "|" : "", i * 97);
        names += n;
    }
    names += ")";
    return {"?*INSTR",        "USB?*",     "ASRL/dev/ttyUSB1[0-9]*::INSTR",
            "B(??+)*::Bk]iv", "(?*)*Z",    nested,
            anyOrA + "Z",     stars + "Z", names};
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One viFindRsrc and the close of its list; false for a refused expression.
bool findOnce(Fixture &f, const std::string &expr) {
    char desc[256];
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    const ViStatus st = f.lib.viFindRsrc(f.rm, expr.c_str(), &list, &count, desc);
    f.lib.viClose(list);
    benchmark::DoNotOptimize(count);
    return st == VI_SUCCESS || st == VI_ERROR_RSRC_NFOUND;
}

// Each expression beside the everyday one, "?*INSTR" over the same 10,000
// names (all of them match), timed alternately in the same iterations. The
// goal: no expression, however it is built, costs more than twice the
// everyday one (ratio, the median of the iterations' ratios).
void BM_FindExpression(benchmark::State &state) {
    Fixture &f = fixture();
    f.use(f.definitions(10000, false));
    const std::string expr = expressions()[size_t(state.range(0))];
    const std::string label = std::to_string(expr.size()) +
                              " chars: " + (expr.size() > 40 ? expr.substr(0, 37) + "..." : expr);
    const std::string everyday = "?*INSTR";
    std::vector<double> ratios, baseline;
    for (auto _ : state) {
        state.PauseTiming();
        const double b0 = threadSeconds();
        const bool baseOk = findOnce(f, everyday);
        const double b1 = threadSeconds();
        state.ResumeTiming();
        const double e0 = threadSeconds();
        const bool ok = findOnce(f, expr);
        const double e1 = threadSeconds();
        if (!ok || !baseOk) {
            state.SkipWithError("bad expression");
            break;
        }
        baseline.push_back(b1 - b0);
        ratios.push_back((e1 - e0) / (b1 - b0));
    }
    const double ratio = median(ratios);
    state.counters["everyday_us"] = median(baseline) * 1e6;
    state.counters["ratio"] = ratio;
    state.SetLabel(label + (ratio <= 2 ? "; goal <= 2x met" : "; goal <= 2x MISSED"));
}
BENCHMARK(BM_FindExpression)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
