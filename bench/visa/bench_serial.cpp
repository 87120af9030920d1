// The serial backend over a pseudo-terminal pair, beside bare write/read
// calls on the same pair: an *IDN? round trip and 204800 bytes each way. An
// instrument thread answers on the master side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VisaLibrary.h"

namespace {

constexpr size_t kBlock = 204800;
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

// Answers "*IDN?", sends a block for "DATA?", takes a block after "LOAD"
// and answers "OK".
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
        for (size_t i = 0; i < kBlock; ++i)
            m_block[i] = char(i & 0xFF);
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
                    writeAll(m_master, m_block.data(), kBlock);
                else if (line == "LOAD")
                    loading = kBlock;
                line.clear();
            }
        }
    }
    int m_master = -1, m_slave = -1;
    std::string m_block = std::string(kBlock, '\0');
    std::thread m_thread;
};

Instrument &instrument() {
    static Instrument *i = new Instrument;  // its thread runs until the end
    return *i;
}

// The baseline: the slave side in raw mode, plain blocking calls.
struct Bare {
    int fd;
    Bare() {
        fd = ::open(instrument().path.c_str(), O_RDWR | O_NOCTTY);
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
        std::string name = "ASRL" + instrument().path + "::INSTR";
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

void BM_PtyIdnBare(benchmark::State &state) {
    Bare b;
    char buf[256];
    for (auto _ : state) {
        writeAll(b.fd, "*IDN?\n", 6);
        if (b.read(buf, sizeof buf, true) != sizeof kIdn - 1) {
            state.SkipWithError("query failed");
            break;
        }
    }
}
BENCHMARK(BM_PtyIdnBare)->UseRealTime();

void BM_PtyIdnRuntime(benchmark::State &state) {
    Runtime r;
    char buf[256];
    for (auto _ : state) {
        r.write("*IDN?\n", 6);
        if (r.read(buf, sizeof buf) != sizeof kIdn - 1) {
            state.SkipWithError("query failed");
            break;
        }
    }
}
BENCHMARK(BM_PtyIdnRuntime)->UseRealTime();

void BM_PtyRead204800Bare(benchmark::State &state) {
    Bare b;
    std::vector<char> buf(kBlock);
    for (auto _ : state) {
        writeAll(b.fd, "DATA?\n", 6);
        if (b.read(buf.data(), kBlock, false) != kBlock) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_PtyRead204800Bare)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PtyRead204800Runtime(benchmark::State &state) {
    Runtime r;
    r.lib.viSetAttribute(r.vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
    std::vector<char> buf(kBlock);
    for (auto _ : state) {
        r.write("DATA?\n", 6);
        if (r.read(buf.data(), kBlock) != kBlock) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_PtyRead204800Runtime)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PtyWrite204800Bare(benchmark::State &state) {
    Bare b;
    const std::string block(kBlock, 'x');
    char ok[8];
    for (auto _ : state) {
        writeAll(b.fd, "LOAD\n", 5);
        writeAll(b.fd, block.data(), block.size());
        if (b.read(ok, sizeof ok, true) != 3) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_PtyWrite204800Bare)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PtyWrite204800Runtime(benchmark::State &state) {
    Runtime r;
    const std::string block(kBlock, 'x');
    char ok[8];
    for (auto _ : state) {
        r.write("LOAD\n", 5);
        r.write(block.data(), block.size());
        if (r.read(ok, sizeof ok) != 3) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_PtyWrite204800Runtime)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
