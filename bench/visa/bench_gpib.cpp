// The GPIB backend through a "++" controller stand-in on a pseudo-terminal:
// an *IDN? round trip through the runtime beside the same bytes written and
// read on the bare pseudo-terminal, against the same stand-in, in the same
// run. The stand-in's thread answers in both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "PlusPlusStandIn.h"
#include "VisaLibrary.h"

namespace {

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

void BM_GpibIdnRuntime(benchmark::State &state) {
    Adapter adapter;
    ViSession rm = VI_NULL, vi = VI_NULL;
    if (visa().viOpenDefaultRM(&rm) != VI_SUCCESS ||
        visa().viOpen(rm, "GPIB0::5::INSTR", VI_NO_LOCK, 4000, &vi) != VI_SUCCESS) {
        state.SkipWithError("no session");
        return;
    }
    // As Parlanto's GPIB dialog leaves it: the reply ends at the line feed.
    visa().viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    char buf[256];
    for (auto _ : state) {
        ViUInt32 n = 0;
        visa().viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
        visa().viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n);
        if (std::string(buf, n) != kIdn) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    visa().viClose(vi);
    visa().viClose(rm);
}

// What the runtime sends for one query once the adapter is addressed and set
// up: the escaped message, then the read; the reply is read to its line feed.
void BM_GpibIdnBare(benchmark::State &state) {
    Adapter adapter;
    const int fd = ::open(adapter.tty.c_str(), O_RDWR | O_NOCTTY);
    const std::string setup =
        "++mode 1\n++auto 0\n++eos 3\n++eoi 1\n++eot_enable 0\n"
        "++addr 5\n++read_tmo_ms 2000\n";
    if (fd < 0 || ::write(fd, setup.data(), setup.size()) != ssize_t(setup.size())) {
        state.SkipWithError("no tty");
        return;
    }
    const std::string query = "*IDN?\x1B\n\n";
    const std::string read = "++read 10\n";
    char buf[256];
    for (auto _ : state) {
        if (::write(fd, query.data(), query.size()) != ssize_t(query.size()) ||
            ::write(fd, read.data(), read.size()) != ssize_t(read.size())) {
            state.SkipWithError("write");
            break;
        }
        std::string reply;
        while (reply.empty() || reply.back() != '\n') {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, size_t(n));
        }
        if (reply != kIdn) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    ::close(fd);
}

}  // namespace

BENCHMARK(BM_GpibIdnBare)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GpibIdnRuntime)->UseRealTime()->MinTime(2.0);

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
