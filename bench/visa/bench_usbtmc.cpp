// The USB-TMC backend over a simulated device: an *IDN? round trip and a
// 204800-byte read through the VISA functions, each beside the same
// exchange with the instrument behind the interface called directly (no
// framing, no bus), and the transfers each read took.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "backend.h"
#include "sim_usb_device.h"
#include "usbtmc_backend.h"

using namespace pvisa;
using namespace pvisa::usbtmc;

namespace {

// Measures what USB-TMC framing and the simulated bus add to an instrument exchange. The same
// canned instrument is driven in two ways: called directly, or placed in a simulated device on a
// shared bus and reached through viWrite and viRead. The rig must put its device on that bus
// before it opens the session. The USB-TMC runs also compare the device's log before and after the
// loop to report transfers per read.
constexpr size_t kBlock = 204800;
const char kIdn[] = "Ostvale Instruments,OS-1104,SN1,1.0\n";

// Answers "*IDN?" and "DATA?" (the 204800-byte ramp) at once.
class Instrument : public TmcApplication {
public:
    Instrument() {
        m_block.resize(kBlock);
        // The ramp restarts every 256 bytes, so the block holds 800 full cycles.
        for (size_t i = 0; i < kBlock; ++i)
            m_block[i] = char(i & 0xFF);
    }
    void received(const uint8_t *data, size_t n, bool) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::string_view cmd(reinterpret_cast<const char *>(data), n);
        // A new command drops whatever was left unread of the previous reply.
        m_pos = 0;
        // Only the start of the command is compared, so "DATA?\n" selects the block; anything else
        // gets the identification text.
        m_reply = cmd.rfind("DATA?", 0) == 0 ? &m_block : &m_idn;
    }
    bool reply(size_t max, int, Clock::time_point, const std::function<bool()> &, std::string &out,
               bool &end) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_reply)
            return false;
        // Hands out the next piece, at most max bytes: with max 4096 the block takes 50 calls, and
        // only the last sets end.
        const size_t n = std::min(max, m_reply->size() - m_pos);
        out.assign(*m_reply, m_pos, n);
        m_pos += n;
        end = m_pos == m_reply->size();
        // Once the reply is used up, further calls return false until another command arrives.
        if (end)
            m_reply = nullptr;
        return true;
    }
    void wake() override {}
    uint8_t statusByte() override { return 0; }
    void trigger() override {}
    void clear() override {}

private:
    std::mutex m_mutex;
    const std::string m_idn = kIdn;
    std::string m_block;
    // Points at m_idn or m_block, which keep their contents after construction; null means nothing
    // is waiting to be sent.
    const std::string *m_reply = nullptr;
    size_t m_pos = 0;
};

std::shared_ptr<SimBus> g_bus = std::make_shared<SimBus>();

struct Rig {
    std::shared_ptr<Instrument> app = std::make_shared<Instrument>();
    std::shared_ptr<SimUsbDevice> device;
    ViSession rm = VI_NULL, vi = VI_NULL;

    explicit Rig(uint32_t maxTransferSize = 0) {
        SimUsbConfig c;
        c.record = false;
        c.maxTransferSize = maxTransferSize;
        device = std::make_shared<SimUsbDevice>(c, app);
        g_bus->replaceAll({device});
        viOpenDefaultRM(&rm);
        viOpen(rm, "USB0::0x1111::0x2222::SN1::INSTR", VI_NULL, VI_NULL, &vi);
    }
    ~Rig() {
        // Sessions are closed before the bus is emptied, so the device is still attached while
        // they shut down.
        viClose(vi);
        viClose(rm);
        g_bus->replaceAll({});
    }
};

bool exchange(ViSession vi, const char *cmd, char *buf, ViUInt32 size, ViUInt32 &got) {
    ViUInt32 n = 0;
    // The read is attempted only after a successful write. Requiring exactly VI_SUCCESS also
    // rejects a read that stopped because the buffer was full.
    return viWrite(vi, reinterpret_cast<ViConstBuf>(cmd), ViUInt32(std::strlen(cmd)), &n) ==
               VI_SUCCESS &&
           viRead(vi, reinterpret_cast<ViPBuf>(buf), size, &got) == VI_SUCCESS;
}

// The floor: the instrument asked and answered without the protocol.
void direct(benchmark::State &state, const char *cmd, size_t size) {
    Instrument app;
    std::string out;
    std::string buf(size, '\0');
    bool end = false;
    for (auto _ : state) {
        app.received(reinterpret_cast<const uint8_t *>(cmd), std::strlen(cmd), true);
        // size is the whole reply's length, so one call fetches it all; Instrument ignores the
        // timeout, deadline and callback arguments.
        app.reply(size, -1, {}, {}, out, end);
        std::memcpy(buf.data(), out.data(), out.size());
        benchmark::DoNotOptimize(buf.data());
    }
}

void throughUsbTmc(benchmark::State &state, const char *cmd, size_t size, uint32_t cap) {
    Rig rig(cap);
    // The spare byte lets viRead finish on the end of the message; a buffer of exactly size bytes
    // would be filled and give VI_SUCCESS_MAX_CNT, which exchange() refuses.
    std::string buf(size + 1, '\0');
    // Taken after the rig has opened its session, so the traffic of opening is not counted.
    const SimUsbLog before = rig.device->log();
    for (auto _ : state) {
        ViUInt32 got = 0;
        if (!exchange(rig.vi, cmd, buf.data(), ViUInt32(buf.size()), got) || got != size) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    const SimUsbLog after = rig.device->log();
    const double reads = double(state.iterations());
    state.counters["transfers_per_read"] = double(after.inTransfers - before.inTransfers) / reads;
    state.counters["bulk_in_per_read"] = double(after.bulkInReads - before.bulkInReads) / reads;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_IdnDirect(benchmark::State &state) {
    // The subtraction leaves out the string's terminating zero, which the instrument does not
    // send.
    direct(state, "*IDN?\n", sizeof kIdn - 1);
}
void BM_IdnUsbTmc(benchmark::State &state) {
    throughUsbTmc(state, "*IDN?\n", sizeof kIdn - 1, 0);
}
void BM_Read204800Direct(benchmark::State &state) {
    direct(state, "DATA?\n", kBlock);
}
// state.range(0): the device's largest TransferSize (0: as much as asked).
void BM_Read204800UsbTmc(benchmark::State &state) {
    throughUsbTmc(state, "DATA?\n", kBlock, uint32_t(state.range(0)));
}

}  // namespace

namespace pvisa {
// The backend gets the same bus object that Rig fills, which is how a session reaches the
// simulated device.
std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(usbtmc::makeUsbTmcBackend({g_bus}));
    return backends;
}
}  // namespace pvisa

BENCHMARK(BM_IdnDirect);
BENCHMARK(BM_IdnUsbTmc);
BENCHMARK(BM_Read204800Direct);
// With a cap of 4096, a read needs at least 204800 / 4096 = 50 transfers.
BENCHMARK(BM_Read204800UsbTmc)->Arg(0)->Arg(4096);

BENCHMARK_MAIN();
