// The HiSLIP message parser, as the runtime and the server use it on what a
// peer sends. Properties: no payload is kept beyond its bound; the messages
// found do not depend on how the stream was cut into pieces; a message made
// from what was found parses again to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hislip.h"

namespace {

struct Found {
    pvisa::hislip::Parser::Result result;
    pvisa::hislip::Header header;
    std::string payload;
};

// Every message of `data`, fed in pieces of `piece` bytes (0: all at once).
std::vector<Found> parse(const uint8_t *data, size_t size, size_t piece, uint64_t dataBound,
                         uint64_t otherBound) {
    using pvisa::hislip::Parser;
    Parser parser(dataBound, otherBound);
    std::vector<Found> found;
    size_t pos = 0;
    while (pos < size) {
        const size_t len = piece == 0 ? size - pos : std::min(piece, size - pos);
        size_t done = 0;
        while (done < len) {
            size_t used = 0;
            const Parser::Result r = parser.feed(data + pos + done, len - done, used);
            done += used;
            if (r == Parser::Result::NeedMore)
                break;
            if (r == Parser::Result::BadHeader) {
                found.push_back({r, {}, {}});
                return found;
            }
            // Nothing is kept beyond the bounds, whatever a header says.
            if (parser.payload().capacity() > std::max<uint64_t>({dataBound, otherBound, 30}))
                std::abort();
            found.push_back({r, parser.header(), parser.payload()});
        }
        pos += len;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose the bounds and the piece size.
    const uint64_t dataBound = uint64_t(data[0]) * 16;
    const size_t piece = data[1] % 17;
    data += 2;
    size -= 2;
    const std::vector<Found> whole = parse(data, size, 0, dataBound, 64);
    const std::vector<Found> pieces = parse(data, size, piece == 0 ? 1 : piece, dataBound, 64);
    if (whole.size() != pieces.size())
        std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
        const Found &a = whole[i], &b = pieces[i];
        if (a.result != b.result || a.payload != b.payload || a.header.type != b.header.type ||
            a.header.control != b.header.control || a.header.param != b.header.param ||
            a.header.length != b.header.length)
            std::abort();
        if (a.result != pvisa::hislip::Parser::Result::Message)
            continue;
        // Made again from its parts, the message parses to the same.
        const std::string again =
            pvisa::hislip::message(static_cast<pvisa::hislip::Type>(a.header.type),
                                   a.header.control, a.header.param, a.payload);
        const std::vector<Found> back =
            parse(reinterpret_cast<const uint8_t *>(again.data()), again.size(), 0, dataBound, 64);
        if (back.size() != 1 || back[0].payload != a.payload ||
            back[0].header.param != a.header.param)
            std::abort();
        pvisa::hislip::typeName(a.header.type);
        pvisa::hislip::isAsync(a.header.type);
    }
    return 0;
}
