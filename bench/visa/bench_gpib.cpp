// The GPIB backend through a "++" controller stand-in on a pseudo-terminal:
// an *IDN? round trip through the runtime beside the same bytes written and
// read on a bare pseudo-terminal to a stand-in of the same kind, in one loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PlusPlusStandIn.h"
#include "VisaLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kIdn = "Ostvale Instruments,GPIB-DMM,5,1.0\n";

parlanto::VisaLibrary &visa() {
    static parlanto::VisaLibrary lib{{PARLANTO_VISA_RUNTIME}};
    return lib;
}

// A stand-in adapter configured as GPIB0.
struct Adapter {
    PlusPlusStandIn standIn;
    std::string tty;
    std::string conf;
    Adapter() {
        tty = standIn.servePty();
        char dir[] = "/tmp/bench_gpib_XXXXXX";
        if (!::mkdtemp(dir))
            std::abort();
        conf = std::string(dir) + "/visa-gpib.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        std::fprintf(f, "GPIB0 = ASRL%s::INSTR\n", tty.c_str());
        std::fclose(f);
        ::setenv("PARLANTO_VISA_GPIB", conf.c_str(), 1);
    }
    ~Adapter() {
        std::remove(conf.c_str());
        ::rmdir(conf.substr(0, conf.rfind('/')).c_str());
    }
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// What the runtime sends for one query once the adapter is addressed and set
// up: the escaped message, then the read; the reply is read to its line feed.
struct BareClient {
    int fd = -1;
    explicit BareClient(const std::string &tty) {
        fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
        const std::string setup =
            "++mode 1\n++auto 0\n++eos 3\n++eoi 1\n++eot_enable 0\n"
            "++addr 5\n++read_tmo_ms 2000\n";
        if (fd < 0 || ::write(fd, setup.data(), setup.size()) != ssize_t(setup.size()))
            std::abort();
    }
    ~BareClient() { ::close(fd); }
    bool query(char *buf, size_t size) const {
        static const std::string kQuery = "*IDN?\x1B\n\n";
        static const std::string kRead = "++read 10\n";
        if (::write(fd, kQuery.data(), kQuery.size()) != ssize_t(kQuery.size()) ||
            ::write(fd, kRead.data(), kRead.size()) != ssize_t(kRead.size()))
            return false;
        std::string reply;
        while (reply.empty() || reply.back() != '\n') {
            const ssize_t n = ::read(fd, buf, size);
            if (n <= 0)
                return false;
            reply.append(buf, size_t(n));
        }
        return reply == kIdn;
    }
};

// Both clients alternate in one loop, each with a stand-in adapter of its
// own, so that the machine's load falls on both alike. The benchmark's time
// is the runtime's; "bare_us" and "median_us" are the medians of the single
// round trips, "ratio" the one over the other (goal: at most 1.5).
void BM_GpibIdn(benchmark::State &state) {
    Adapter adapter;
    ViSession rm = VI_NULL, vi = VI_NULL;
    if (visa().viOpenDefaultRM(&rm) != VI_SUCCESS ||
        visa().viOpen(rm, "GPIB0::5::INSTR", VI_NO_LOCK, 4000, &vi) != VI_SUCCESS) {
        state.SkipWithError("no session");
        return;
    }
    // As Parlanto's GPIB dialog leaves it: the reply ends at the line feed.
    visa().viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    PlusPlusStandIn bareStandIn;
    const BareClient bare(bareStandIn.servePty());
    char buf[256];
    std::vector<double> bareTimes, ours;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!bare.query(buf, sizeof buf)) {
            state.SkipWithError("bare: wrong reply");
            break;
        }
        bareTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        ViUInt32 n = 0;
        visa().viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
        visa().viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (std::string(buf, n) != kIdn) {
            state.SkipWithError("runtime: wrong reply");
            break;
        }
        ours.push_back(t);
        state.SetIterationTime(t);
    }
    const double bareMedian = median(bareTimes), oursMedian = median(ours);
    state.counters["bare_us"] = bareMedian * 1e6;
    state.counters["median_us"] = oursMedian * 1e6;
    state.counters["ratio"] = bareMedian > 0 ? oursMedian / bareMedian : 0;
    visa().viClose(vi);
    visa().viClose(rm);
}

}  // namespace

BENCHMARK(BM_GpibIdn)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char **argv) {
    ::setenv("PARLANTO_VISA_SIM", "", 1);
    ::setenv("PARLANTO_VISA_SERIAL_PORTS", "", 1);
    ::setenv("PARLANTO_VISA_USB", "off", 1);
    ::setenv("PARLANTO_VISA_ALIASES", "/dev/null", 1);
    ::setenv("PARLANTO_VISA_LIBGPIB", "", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
