// The sim-definition loader: the input is a definition file, loaded as the
// runtime loads PARLANTO_VISA_SIM; every resource it defines is opened and
// asked the first query of its device, without waiting.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend.h"
#include "sim_backend.h"

namespace {

struct NoEvents : pvisa::EventSink {
    void raise(ViEventType) override {}
};

const std::string &definitionFile() {
    static const std::string path = [] {
        char folder[] = "/tmp/fuzz-sim-XXXXXX";
        if (!mkdtemp(folder))
            std::abort();
        return std::string(folder) + "/definitions.yaml";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Loading reports each refused file on standard error: run with
    // -close_fd_mask=2 to keep that out of the fuzzer's output.
    setenv("PARLANTO_VISA_SIM", definitionFile().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::FILE *f = std::fopen(definitionFile().c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::unique_ptr<pvisa::Backend> backend = pvisa::sim::makeSimBackend();
    backend->refresh();
    std::vector<pvisa::ResourceEntry> entries;
    backend->list(entries);
    NoEvents events;
    pvisa::IoSettings io;
    io.tmoValue = VI_TMO_IMMEDIATE;
    for (const pvisa::ResourceEntry &e : entries) {
        std::unique_ptr<pvisa::Instrument> instrument;
        if (backend->open(e.name, e.token, VI_TMO_IMMEDIATE, {}, events, instrument) < VI_SUCCESS)
            continue;
        static const ViByte query[] = "*IDN?\n";
        ViUInt32 count = 0;
        instrument->write(query, sizeof query - 1, true, io, count);
        ViByte reply[256];
        instrument->read(reply, sizeof reply, io, count);
        ViUInt16 stb = 0;
        instrument->readStb(stb, io);
    }
    return 0;
}
