// The serial backend over a pseudo-terminal pair, beside a bare client on a
// pair of its own: an *IDN? round trip, a 204800-byte and a 1 MiB reply, and
// 204800 bytes written. An instrument thread answers on each master side.
//
// Each benchmark times both clients alternately in one loop and reports the
// medians of the single transfers (wall time: waiting is what is measured),
// their ratio (runtime / bare; the goal is at most 1.5), and how busy each
// client's thread was (its CPU time over the wall time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VisaLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 204800;
constexpr size_t kBulk = 1 << 20;
const char kIdn[] = "Ostvale Instruments,PTY-1,0,1.0\n";

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Answers "*IDN?", sends 204800 bytes for "DATA?" and 1 MiB for "BULK?",
// takes 204800 bytes after "LOAD" and answers "OK".
class Instrument {
public:
    Instrument() {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            std::abort();
        path = name;
        termios t{};
        ::tcgetattr(m_master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_master, TCSANOW, &t);
        for (size_t i = 0; i < kBulk; ++i)
            m_bulk[i] = char(i & 0xFF);
        m_thread = std::thread([this] { run(); });
    }
    std::string path;

private:
    void run() {
        std::vector<char> buf(65536);
        std::string line;
        size_t loading = 0;
        for (;;) {
            ssize_t n = ::read(m_master, buf.data(), buf.size());
            if (n <= 0) {
                ::poll(nullptr, 0, 1);  // slave not open between benchmarks
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (loading > 0) {
                    size_t take = std::min(loading, size_t(n - i));
                    loading -= take;
                    i += ssize_t(take) - 1;
                    if (loading == 0)
                        writeAll(m_master, "OK\n", 3);
                    continue;
                }
                if (buf[i] != '\n') {
                    line += buf[i];
                    continue;
                }
                if (line == "*IDN?")
                    writeAll(m_master, kIdn, sizeof kIdn - 1);
                else if (line == "DATA?")
                    writeAll(m_master, m_bulk.data(), kBlock);
                else if (line == "BULK?")
                    writeAll(m_master, m_bulk.data(), kBulk);
                else if (line == "LOAD")
                    loading = kBlock;
                line.clear();
            }
        }
    }
    int m_master = -1, m_slave = -1;
    std::string m_bulk = std::string(kBulk, '\0');
    std::thread m_thread;
};

// One instrument for each client, so neither finds the other's port busy.
Instrument &instrument(int client) {
    static Instrument *both[2] = {new Instrument, new Instrument};  // threads run to the end
    return *both[client];
}

// The baseline: the slave side in raw mode, plain blocking calls.
struct Bare {
    int fd;
    Bare() {
        fd = ::open(instrument(0).path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~Bare() { ::close(fd); }
    // Reads until the count or a line end.
    size_t read(char *buf, size_t cnt, bool line) {
        size_t got = 0;
        while (got < cnt) {
            ssize_t n = ::read(fd, buf + got, cnt - got);
            if (n <= 0)
                return got;
            got += size_t(n);
            if (line && buf[got - 1] == '\n')
                break;
        }
        return got;
    }
};

struct Runtime {
    parlanto::VisaLibrary lib{{PARLANTO_VISA_RUNTIME}};
    ViSession rm = VI_NULL, vi = VI_NULL;
    Runtime() {
        setenv("PARLANTO_VISA_SIM", "", 1);
        lib.viOpenDefaultRM(&rm);
        std::string name = "ASRL" + instrument(1).path + "::INSTR";
        lib.viOpen(rm, name.c_str(), VI_NO_LOCK, 0, &vi);
        lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000);
    }
    ~Runtime() {
        lib.viClose(vi);
        lib.viClose(rm);
    }
    ViStatus write(const char *p, size_t n) {
        return lib.viWrite(vi, reinterpret_cast<ViConstBuf>(p), ViUInt32(n), nullptr);
    }
    ViUInt32 read(char *buf, size_t cnt) {
        ViUInt32 got = 0;
        lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), ViUInt32(cnt), &got);
        return got;
    }
};

double threadSeconds() {
    timespec ts = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One transfer of each client per iteration; each returns false on failure.
void paired(benchmark::State &state, const std::function<bool()> &bare,
            const std::function<bool()> &runtime, size_t bytes) {
    std::vector<double> bareWall, runtimeWall;
    double bareCpu = 0, runtimeCpu = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        double cpu = threadSeconds();
        const bool bareOk = bare();
        bareCpu += threadSeconds() - cpu;
        bareWall.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        cpu = threadSeconds();
        const bool runtimeOk = runtime();
        runtimeCpu += threadSeconds() - cpu;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        runtimeWall.push_back(seconds);
        state.SetIterationTime(seconds);
        if (!bareOk || !runtimeOk) {
            state.SkipWithError(bareOk ? "runtime transfer failed" : "bare transfer failed");
            break;
        }
    }
    double bareTotal = 0, runtimeTotal = 0;
    for (double s : bareWall)
        bareTotal += s;
    for (double s : runtimeWall)
        runtimeTotal += s;
    state.counters["bare_median_us"] = median(bareWall) * 1e6;
    state.counters["runtime_median_us"] = median(runtimeWall) * 1e6;
    state.counters["ratio"] = median(runtimeWall) / median(bareWall);
    state.counters["bare_busy"] = bareCpu / bareTotal;
    state.counters["runtime_busy"] = runtimeCpu / runtimeTotal;
    if (bytes != 0)
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_PtyIdn(benchmark::State &state) {
    Bare b;
    Runtime r;
    char buf[256];
    paired(
        state,
        [&] {
            writeAll(b.fd, "*IDN?\n", 6);
            return b.read(buf, sizeof buf, true) == sizeof kIdn - 1;
        },
        [&] {
            r.write("*IDN?\n", 6);
            return r.read(buf, sizeof buf) == sizeof kIdn - 1;
        },
        0);
}
BENCHMARK(BM_PtyIdn)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Arg: the reply's size (the query is "DATA?" for 204800 bytes, "BULK?" for 1 MiB).
void BM_PtyRead(benchmark::State &state) {
    const size_t size = size_t(state.range(0));
    const char *query = size == kBulk ? "BULK?\n" : "DATA?\n";
    Bare b;
    Runtime r;
    r.lib.viSetAttribute(r.vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
    std::vector<char> buf(size);
    paired(
        state,
        [&] {
            writeAll(b.fd, query, 6);
            return b.read(buf.data(), size, false) == size;
        },
        [&] {
            r.write(query, 6);
            return r.read(buf.data(), size) == size;
        },
        size);
}
BENCHMARK(BM_PtyRead)
    ->Arg(int64_t(kBlock))
    ->Arg(int64_t(kBulk))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PtyWrite204800(benchmark::State &state) {
    Bare b;
    Runtime r;
    const std::string block(kBlock, 'x');
    char ok[8];
    paired(
        state,
        [&] {
            writeAll(b.fd, "LOAD\n", 5);
            writeAll(b.fd, block.data(), block.size());
            return b.read(ok, sizeof ok, true) == 3;
        },
        [&] {
            r.write("LOAD\n", 5);
            r.write(block.data(), block.size());
            return r.read(ok, sizeof ok) == 3;
        },
        kBlock);
}
BENCHMARK(BM_PtyWrite204800)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
