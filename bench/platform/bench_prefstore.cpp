// A per-user hive shared with many other programs' keys: loading it (parse and read
// the program's values) and saving into it (parse, set the program's ~150 values,
// write the text) must grow linearly with the number of keys. The 1,000-key run is
// the baseline; the complexity fit and the time per key show the growth.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "prefstore.h"

namespace {

const char *const kCommandLine = "Software\\Ostvale GmbH\\Instrument Parlanto\\Command Line";

// `keys` keys of other programs (about 70 bytes each, as a real shared hive holds),
// with the program's own command history in the middle.
std::string sharedHive(int keys) {
    std::string text = "REGEDIT4\n\n";
    char line[160];
    for (int i = 0; i < keys; ++i) {
        if (i == keys / 2) {
            text.append("[HKEY_CURRENT_USER\\").append(kCommandLine).append("]\n");
            for (int c = 0; c < 100; ++c) {
                std::snprintf(line, sizeof line, "\"cmd_%d\"=\"MEAS:VOLT:DC? %d\"\n", c, c);
                text.append(line);
            }
            text.append("\n");
        }
        std::snprintf(line, sizeof line,
                      "[HKEY_CURRENT_USER\\Software\\Maker %05d\\Tool]\n\"Setting\"=dword:%08x\n\n",
                      i, unsigned(i));
        text.append(line);
    }
    return text;
}

void setKeyCounters(benchmark::State &state, const std::string &text) {
    const int keys = int(state.range(0));
    state.SetComplexityN(keys);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["per_key"] = benchmark::Counter(
        double(keys), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadSharedHive(benchmark::State &state) {
    const std::string text = sharedHive(int(state.range(0)));
    char slot[251];
    for (auto _ : state) {
        const prefstore::Registry reg = prefstore::Registry::parse(prefstore::Hive::User, text);
        for (int c = 0; c < 100; ++c)
            prefstore::read_string(reg, kCommandLine, "cmd_" + std::to_string(c), slot,
                                   sizeof slot);
        benchmark::DoNotOptimize(slot);
    }
    setKeyCounters(state, text);
}
BENCHMARK(BM_LoadSharedHive)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

void BM_SaveIntoSharedHive(benchmark::State &state) {
    const std::string text = sharedHive(int(state.range(0)));
    const char *const panel = "Software\\Ostvale GmbH\\Instrument Parlanto\\Panel";
    const char *const connection = "Software\\Ostvale GmbH\\Instrument Parlanto\\Connection";
    for (auto _ : state) {
        prefstore::Registry reg = prefstore::Registry::parse(prefstore::Hive::User, text);
        for (const char *name : {"Zoom", "Height", "Width", "Top", "Left"})
            reg.set(panel, name, prefstore::make_dword(350));
        for (int c = 0; c < 100; ++c)
            reg.set(kCommandLine, "cmd_" + std::to_string(c), prefstore::make_string("*IDN?"));
        for (int f = 0; f < 19; ++f)
            reg.set(connection, "field_" + std::to_string(f),
                    prefstore::make_binary("\x01\x00", 2));
        const std::string out = reg.serialize();
        benchmark::DoNotOptimize(out.data());
    }
    setKeyCounters(state, text);
}
BENCHMARK(BM_SaveIntoSharedHive)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
