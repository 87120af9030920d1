// The LAN backend against parlanto-instrument-server (and a stand-in for
// 100 MB blocks) on a loopback address of its own, each figure beside its
// floor in the same run: an *IDN? round trip through the runtime beside a
// bare TCP round trip of the same bytes to the same server; a 100 MB block
// through the runtime beside bare recv() of the same bytes; pyvisa-py
// (@py), the pure-Python backend, per query against the same server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "InstrumentServer.h"
#include "TcpStandIn.h"
#include "VisaLibrary.h"
#include "hislip.h"

namespace {

const char *const kAddress = "127.0.0.41";
constexpr size_t kBlock = 100u << 20;
using Clock = std::chrono::steady_clock;

// The server, the stand-in and the runtime, once for all benchmarks.
struct Bench {
    InstrumentServer server;
    TcpStandIn rawBlock, hislipBlock;
    std::string block = std::string(kBlock, '\0');
    parlanto::VisaLibrary lib{{PARLANTO_VISA_RUNTIME}};
    ViSession rm = VI_NULL;

    Bench() {
        setenv("PARLANTO_VISA_SIM", "", 1);
        setenv("PARLANTO_VISA_ALIASES", "/dev/null", 1);
        setenv("PARLANTO_VISA_USB", "off", 1);
        setenv("PARLANTO_VISA_SERIAL_PORTS", "", 1);
        if (!server.start(PARLANTO_INSTRUMENT_SERVER, kAddress, {PARLANTO_LAN_YAML}, 4)) {
            std::fprintf(stderr, "bench_lan: %s\n", server.error().c_str());
            std::abort();
        }
        for (size_t i = 0; i < kBlock; ++i)
            block[i] = char(i & 0xFF);
        // A raw socket and a HiSLIP instrument answering any query with the block.
        rawBlock.listen(kAddress, [this](int fd) {
            while (!TcpStandIn::recvUntil(fd, '\n').empty())
                TcpStandIn::sendAll(fd, block);
        });
        hislipBlock.listen(kAddress, [this](int fd) { serveHislipBlock(fd); });
        if (!lib.load() || lib.viOpenDefaultRM(&rm) != VI_SUCCESS)
            std::abort();
    }

    void serveHislipBlock(int fd) {
        using pvisa::hislip::Type;
        uint8_t head[pvisa::hislip::kHeaderSize];
        pvisa::hislip::Header h;
        std::string payload;
        auto next = [&] {
            if (!TcpStandIn::recvExact(fd, head, sizeof head) || !pvisa::hislip::decode(head, h))
                return false;
            payload.assign(size_t(h.length), '\0');
            return TcpStandIn::recvExact(fd, payload.data(), payload.size());
        };
        if (!next())
            return;
        if (h.type == uint8_t(Type::Initialize)) {
            TcpStandIn::sendAll(
                fd, pvisa::hislip::message(Type::InitializeResponse, 0, (0x0100u << 16) | 1));
            while (next()) {
                if (h.type != uint8_t(Type::DataEnd))
                    continue;
                pvisa::hislip::Header reply;
                reply.type = uint8_t(Type::DataEnd);
                reply.param = h.param;
                reply.length = kBlock;
                pvisa::hislip::encode(reply, head);
                TcpStandIn::sendAll(fd, head, sizeof head);
                TcpStandIn::sendAll(fd, block);
            }
        } else if (h.type == uint8_t(Type::AsyncInitialize)) {
            TcpStandIn::sendAll(fd, pvisa::hislip::message(Type::AsyncInitializeResponse, 0, 0));
            while (next()) {
                if (h.type == uint8_t(Type::AsyncMaximumMessageSize))
                    TcpStandIn::sendAll(
                        fd, pvisa::hislip::message(Type::AsyncMaximumMessageSizeResponse, 0, 0,
                                                   pvisa::hislip::encode64(uint64_t(1) << 40)));
            }
        }
    }

    std::string blockName(const TcpStandIn &s, bool hislip) const {
        const std::string port = std::to_string(s.port());
        return std::string("TCPIP0::") + kAddress +
               (hislip ? "::hislip0," + port + "::INSTR" : "::" + port + "::SOCKET");
    }
};

Bench &bench() {
    static Bench *b = new Bench;  // stays until the process ends
    return *b;
}

int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kAddress, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::abort();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// CPU time of the calling thread, in seconds.
double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The floor: the same bytes over a bare blocking socket to the same server.
double bareRoundTrip(int fd, char *buf, size_t size) {
    const auto start = Clock::now();
    TcpStandIn::sendAll(fd, "*IDN?\n", 6);
    size_t got = 0;
    while (got == 0 || buf[got - 1] != '\n') {
        const ssize_t n = recv(fd, buf + got, size - got, 0);
        if (n <= 0)
            std::abort();
        got += size_t(n);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ViSession openSession(const std::string &name, bool termChar) {
    Bench &b = bench();
    ViSession vi = VI_NULL;
    if (b.lib.viOpen(b.rm, name.c_str(), VI_NO_LOCK, 5000, &vi) != VI_SUCCESS)
        std::abort();
    b.lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 60000);
    b.lib.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, termChar ? VI_TRUE : VI_FALSE);
    return vi;
}

// *IDN? through the runtime, each iteration beside a bare round trip of the
// same bytes to the server's socket port; both times alternate, so that the
// machine's load falls on both alike. The benchmark's time is the runtime's;
// "bare_us" and "ratio" are the floor and the runtime over it.
void idnRoundTrip(benchmark::State &state, const std::string &name) {
    Bench &b = bench();
    const ViSession vi = openSession(name, true);
    const int fd = connectTo(b.server.port("socket"));
    char buf[256];
    double bare = 0, ours = 0, cpu = 0;
    for (auto _ : state) {
        bare += bareRoundTrip(fd, buf, sizeof buf);
        const double cpuStart = threadCpu();
        const auto start = Clock::now();
        ViUInt32 n = 0;
        b.lib.viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
        if (b.lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n) < VI_SUCCESS)
            std::abort();
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += threadCpu() - cpuStart;
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["cpu_us"] = cpu * 1e6 / double(state.iterations());
    state.counters["bare_us"] = bare * 1e6 / double(state.iterations());
    state.counters["ratio"] = ours / bare;
    close(fd);
    b.lib.viClose(vi);
}

void BM_IdnSocket(benchmark::State &state) {
    idnRoundTrip(state, bench().server.resource("socket"));
}
BENCHMARK(BM_IdnSocket)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdnHislip(benchmark::State &state) {
    idnRoundTrip(state, bench().server.resource("hislip"));
}
BENCHMARK(BM_IdnHislip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 100 MB from the stand-in: bare recv() into one buffer, then the runtime's
// viRead into one buffer, alternating; "bare_MBps" and "share" (the
// runtime's throughput over the bare one).
void blockRead(benchmark::State &state, bool hislip) {
    Bench &b = bench();
    TcpStandIn &standIn = hislip ? b.hislipBlock : b.rawBlock;
    const ViSession vi = openSession(b.blockName(standIn, hislip), false);
    const int fd = connectTo(b.rawBlock.port());
    std::string buf(kBlock, '\0');
    double bare = 0, ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        TcpStandIn::sendAll(fd, "CURV?\n", 6);
        if (!TcpStandIn::recvExact(fd, buf.data(), kBlock))
            std::abort();
        bare += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        ViUInt32 n = 0;
        b.lib.viWrite(vi, reinterpret_cast<ViConstBuf>("CURV?\n"), 6, &n);
        if (b.lib.viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), ViUInt32(kBlock), &n) <
                VI_SUCCESS ||
            n != kBlock)
            std::abort();
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        ours += t;
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    state.counters["bare_MBps"] = double(kBlock) * double(state.iterations()) / bare / 1e6;
    state.counters["share"] = bare / ours;
    close(fd);
    b.lib.viClose(vi);
}

void BM_Block100MSocket(benchmark::State &state) {
    blockRead(state, false);
}
BENCHMARK(BM_Block100MSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Block100MHislip(benchmark::State &state) {
    blockRead(state, true);
}
BENCHMARK(BM_Block100MHislip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The pure-Python backend against the same server, per query: a Python
// process times 2,000 *IDN? queries through pyvisa-py (@py), and as many
// through PyVISA loading our runtime, which shows what Python itself costs.
struct PerQuery {
    double wall = -1, cpu = -1;  // seconds
};

PerQuery pythonPerQuery(const std::string &backend, const std::string &name) {
    const std::string script =
        "import sys, time, pyvisa\n"
        "rm = pyvisa.ResourceManager(sys.argv[1])\n"
        "i = rm.open_resource(sys.argv[2], read_termination='\\n', write_termination='\\n')\n"
        "i.timeout = 5000\n"
        "i.query('*IDN?')\n"
        "t, c = time.perf_counter(), time.process_time()\n"
        "for _ in range(2000): i.query('*IDN?')\n"
        "print((time.perf_counter() - t) / 2000, (time.process_time() - c) / 2000)\n";
    const std::string command = "/usr/bin/python3 - '" + backend + "' '" + name +
                                "' 2>/dev/null <<'EOF'\n" + script + "EOF\n";
    PerQuery q;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return q;
    if (std::fscanf(p, "%lf %lf", &q.wall, &q.cpu) != 2)
        q = PerQuery();
    pclose(p);
    return q;
}

void BM_PyvisaPyIdnSocket(benchmark::State &state) {
    Bench &b = bench();
    const std::string name = b.server.resource("socket");
    for (auto _ : state) {
        const PerQuery py = pythonPerQuery("@py", name);
        const PerQuery pyOurs = pythonPerQuery(PARLANTO_VISA_RUNTIME, name);
        if (py.wall <= 0 || pyOurs.wall <= 0) {
            state.SkipWithError("pyvisa or pyvisa-py is not installed");
            return;
        }
        state.SetIterationTime(py.wall);
        state.counters["py_cpu_us"] = py.cpu * 1e6;
        state.counters["pyvisa_ours_us"] = pyOurs.wall * 1e6;
        state.counters["pyvisa_ours_cpu_us"] = pyOurs.cpu * 1e6;
    }
}
BENCHMARK(BM_PyvisaPyIdnSocket)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
