// Reading the simulated oscilloscope's 204800-byte waveform through
// read_response (one viRead into the response buffer, escaping, the IN entry
// in the transcript model) beside a bare viRead of the same reply.
//
// Part of bench_terminal (bench_terminal --benchmark_filter='Read').
//
// Each iteration asks for the waveform ("CURV?", untimed), reads 204800 bytes
// the timed way, then drops the rest of the reply and empties the transcript
// (untimed). BM_ReadResponse times both ways alternately in one loop and
// reports them as counters, with added_ratio = (read_response - viRead) / viRead.
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "CommandHistory.h"
#include "CommandTerminal.h"
#include "Transcript.h"
#include "VisaLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kScope[] = "USB0::0x0F7E::0x0C01::OV004712::INSTR";

class NoUi : public parlanto::UiServices {
public:
    void messageBox(const QString &, const QString &) override {}
    parlanto::FileDialogResult selectFile(const parlanto::FileRequest &, QString *) override {
        return parlanto::FileDialogResult::NoFile;
    }
    void beep() override {}
    void setWaitCursor(bool) override {}
    bool openDocument(const QString &) override { return false; }
    int showHelp(const QString &, parlanto::HelpCommand, int) override { return -1; }
};

struct Fixture {
    parlanto::VisaLibrary visa{{PARLANTO_VISA_RUNTIME}};
    ViSession rm = VI_NULL;
    parlanto::SessionState state;
    parlanto::ConnectionSettings settings;
    NoUi ui;
    parlanto::Transcript transcript{nullptr, nullptr};
    parlanto::CommandHistory history;
    parlanto::CommandTerminal terminal{
        {visa, state, settings, ui, transcript, history, nullptr, nullptr, QString()}};
    std::vector<ViByte> buffer = std::vector<ViByte>(ViUInt32(parlanto::kResponseBufferSize) + 1);

    Fixture() {
        setenv("PARLANTO_VISA_SIM", PARLANTO_DEMO_YAML, 0);
        visa.viOpenDefaultRM(&rm);
        visa.viOpen(rm, kScope, VI_NO_LOCK, 0, &state.vi);
        visa.viSetAttribute(state.vi, VI_ATTR_TMO_VALUE, 2000);
        state.online = 1;
    }
    ~Fixture() { visa.viClose(state.vi); }

    bool ask() {
        return visa.viWrite(state.vi, reinterpret_cast<ViConstBuf>("CURV?\n"), 6, nullptr) >= 0;
    }
    ViStatus bareRead() {
        ViUInt32 got = 0;
        return visa.viRead(state.vi, buffer.data(), ViUInt32(parlanto::kResponseBufferSize), &got);
    }
    // The header's and the line end's bytes left after 204800.
    void dropRest() {
        ViUInt32 got = 0;
        visa.viRead(state.vi, buffer.data(), ViUInt32(buffer.size()), &got);
        transcript.model()->clear();
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_BareViRead(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.ask();
        state.ResumeTiming();
        if (f.bareRead() < 0) {
            state.SkipWithError("read failed");
            break;
        }
        state.PauseTiming();
        f.dropRest();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ViUInt32(parlanto::kResponseBufferSize));
}
BENCHMARK(BM_BareViRead)->Unit(benchmark::kMicrosecond);

void BM_ReadResponse(benchmark::State &state) {
    Fixture &f = fixture();
    double terminalSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        f.ask();
        const Clock::time_point start = Clock::now();
        f.terminal.read_response(ViUInt32(parlanto::kResponseBufferSize));
        const Clock::time_point logged = Clock::now();
        if (f.transcript.model()->count() != 1) {
            state.SkipWithError("no IN entry");
            break;
        }
        f.dropRest();

        f.ask();
        const Clock::time_point bareStart = Clock::now();
        f.bareRead();
        const Clock::time_point bareEnd = Clock::now();
        f.dropRest();

        const double seconds = std::chrono::duration<double>(logged - start).count();
        terminalSeconds += seconds;
        bareSeconds += std::chrono::duration<double>(bareEnd - bareStart).count();
        state.SetIterationTime(seconds);
    }
    const double n = double(state.iterations());
    state.counters["read_response_us"] = terminalSeconds / n * 1e6;
    state.counters["bare_viRead_us"] = bareSeconds / n * 1e6;
    state.counters["added_ratio"] = (terminalSeconds - bareSeconds) / bareSeconds;
}
BENCHMARK(BM_ReadResponse)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
