// Round trips through the dlopen binding into libparlanto-visa's sim backend.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "VisaLibrary.h"

namespace {

struct Fixture {
    parlanto::VisaLibrary lib{{PARLANTO_VISA_RUNTIME}};
    ViSession rm = VI_NULL;
    Fixture() {
        setenv("PARLANTO_VISA_SIM", PARLANTO_DEMO_YAML, 0);
        lib.viOpenDefaultRM(&rm);
    }
    ViSession open(const char *name) {
        ViSession vi = VI_NULL;
        lib.viOpen(rm, name, VI_NO_LOCK, 0, &vi);
        lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_IdnQuery(benchmark::State &state) {
    Fixture &f = fixture();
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

// The waveform: "#6204800" + 204800 data bytes + LF; one read of it all.
void BM_BinaryRead204800(benchmark::State &state) {
    Fixture &f = fixture();
    ViSession vi = f.open("USB0::0x0F7E::0x0C01::OV004712::INSTR");
    std::vector<ViByte> buf(204800 + 64);
    for (auto _ : state) {
        ViUInt32 got = 0;
        f.lib.viWrite(vi, reinterpret_cast<ViConstBuf>("CURV?\n"), 6, nullptr);
        ViStatus st = f.lib.viRead(vi, buf.data(), ViUInt32(buf.size()), &got);
        if (st != VI_SUCCESS || got != 204809) {
            state.SkipWithError("binary read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 204800);
    f.lib.viClose(vi);
}
BENCHMARK(BM_BinaryRead204800)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
