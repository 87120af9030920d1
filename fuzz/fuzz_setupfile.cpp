// The setup-file reader: any bytes, read into the buffers the program uses.
// Property: what it reads is written and read again to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "SetupFile.h"

using namespace parlanto;

namespace {

struct Read {
    char pattern[kPatternSize];
    char resource[kResourceSize];
    uint16_t type = 0;
    ConnectionSettings settings{};
    SetupOutputs outputs() { return {pattern, resource, &type, &settings}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    Read first{};
    if (read_setup_text(bytes, first.outputs()) != 0)
        return 0;
    SessionState state{};
    std::memcpy(state.pattern, first.pattern, sizeof state.pattern);
    std::memcpy(state.resource, first.resource, sizeof state.resource);
    state.type = first.type;
    Read second{};
    if (read_setup_text(format_setup_text(state, first.settings), second.outputs()) != 0)
        std::abort();
    if (std::strcmp(first.pattern, second.pattern) != 0 ||
        std::strcmp(first.resource, second.resource) != 0 || first.type != second.type ||
        !(first.settings == second.settings))
        std::abort();
    return 0;
}
