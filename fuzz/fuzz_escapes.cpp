// The transcript's display escapes and the command line's backslash escapes.
// Properties: a display text holds only printable ASCII outside the cut tail
// (the last positions before the limit, where no escape fits), never a 0x00,
// and stays within the limit; a translation is never longer than its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommandTerminal.h"
#include "Transcript.h"

namespace {

void checkDisplay(const std::vector<char> &out, int n, int limit) {
    if (n < 0 || n > limit - 1 || out[size_t(n)] != '\0')
        std::abort();
    for (int i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(out[size_t(i)]);
        if (c == 0)
            std::abort();
        if (i < limit - 5 && (c < 0x20 || c > 0x7E))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose the limit, small ones included: the tail
    // rules matter most there.
    const int limit = 1 + ((data[0] | (data[1] << 8)) % 4096);
    data += 2;
    size -= 2;
    const std::vector<char> bytes(data, data + size);
    std::vector<char> text(bytes);
    text.push_back('\0');

    std::vector<char> out(size_t(limit) + 1, '\x7f');
    checkDisplay(out, parlanto::escape_for_display(text.data(), out.data(), limit), limit);
    checkDisplay(out, parlanto::escape_bytes_for_display(bytes.data(), size, out.data(), limit),
                 limit);

    // Exactly strlen(text) bytes of room, so an overlong result is a heap overflow.
    const size_t length = std::strlen(text.data());
    std::vector<char> translated(length);
    const int produced = parlanto::translate_escapes(text.data(), translated.data());
    if (produced < 0 || size_t(produced) > length)
        std::abort();
    return 0;
}
