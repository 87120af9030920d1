// The instrument server's VXI-11 core channel as a client reaches it: a byte
// stream cut into request records (bounded as the server bounds them), each
// answered by one connection's request handling against a simulated device.
// Property: no crash, no read outside a record, and every answer is one
// well-formed RPC reply to the call it answers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rpc.h"
#include "vxi11_server.h"

using namespace pvisa;

namespace {

const char kDefinitions[] = R"(spec: "1.1"
devices:
  meter:
    eom:
      TCPIP INSTR: {q: "\n", r: "\n"}
    dialogues:
      - q: "*IDN?"
        r: "Ostvale Instruments,DM-3065,OV000123,1.02"
      - q: "*TRG"
        r: "TRIGGERED"
resources:
  TCPIP0::127.0.0.1::inst0::INSTR:
    device: meter
  TCPIP0::127.0.0.1::gpib0,5::INSTR:
    device: meter
)";

struct Fixture {
    std::unique_ptr<server::Server> server;
    std::vector<std::unique_ptr<server::ServedResource>> resources;
    std::unique_ptr<server::Vxi11Server> vxi11;
};

Fixture &fixture() {
    static Fixture *f = [] {
        auto *fx = new Fixture;
        char path[] = "/tmp/fuzz_vxi11_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, kDefinitions, sizeof kDefinitions - 1) < 0)
            std::abort();
        close(fd);
        std::vector<std::string> errors;
        std::vector<sim::LoadedResource> loaded = sim::loadDefinitions({path}, errors);
        unlink(path);
        if (!errors.empty() || loaded.empty()) {
            std::fprintf(stderr, "fuzz_vxi11_request: the definitions do not load\n");
            std::abort();
        }
        std::vector<server::ServedResource *> served;
        for (sim::LoadedResource &r : loaded) {
            fx->resources.push_back(std::make_unique<server::ServedResource>(std::move(r)));
            served.push_back(fx->resources.back().get());
        }
        // Never started: no socket, no portmapper.
        fx->server = std::make_unique<server::Server>(server::Options{});
        fx->vxi11 = std::make_unique<server::Vxi11Server>(*fx->server, served);
        return fx;
    }();
    return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &fx = fixture();
    server::Vxi11Session session(*fx.vxi11, nullptr, false);
    session.setMaxWait(0);
    lan::rpc::RecordAssembler records(64 * 1024);
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < size) {
        size_t used = 0;
        const auto res = records.feed(data + pos, size - pos, used);
        pos += used;
        if (res != lan::rpc::RecordAssembler::Result::Record)
            break;
        const std::vector<uint8_t> &rec = records.record();
        out.clear();
        const bool answered = session.handle(rec.data(), rec.size(), out);
        if (!answered) {
            if (!out.empty())
                std::abort();
            continue;
        }
        // One record, a reply with the call's transaction id.
        lan::rpc::RecordAssembler back(out.size());
        size_t backUsed = 0;
        if (back.feed(out.data(), out.size(), backUsed) !=
                lan::rpc::RecordAssembler::Result::Record ||
            backUsed != out.size())
            std::abort();
        lan::rpc::XdrReader r(back.record().data(), back.record().size());
        lan::rpc::ReplyHeader h;
        if (!lan::rpc::decodeReply(r, h))
            std::abort();
        uint32_t xid = 0, type = 0;
        lan::rpc::peekHeader(rec.data(), rec.size(), xid, type);
        if (h.xid != xid)
            std::abort();
    }
    return 0;
}
