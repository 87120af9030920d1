// What a "++" GPIB controller sends back, to the parser of its replies, and
// the same bytes as data and as a configuration file. Properties: the lines
// found do not depend on how the stream was cut into pieces; a line holds no
// CR, LF or NUL and is never longer than the bound; a status byte is 0–255
// and reads back from its own text; text to show is printable; escaped data
// is one adapter line that gives the data back; a configuration read and
// written again reads to the same boards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpib_config.h"
#include "plusplus_protocol.h"

using namespace pvisa::gpib;

namespace {

// The lines of `stream` arriving in pieces of `piece` bytes (0: at once),
// and whether a line overflowed (the parser then gives up on the stream).
std::vector<std::string> lines(const std::string &stream, size_t piece, bool &overflowed) {
    std::vector<std::string> found;
    std::string rx;
    overflowed = false;
    for (size_t pos = 0; pos < stream.size();) {
        const size_t len = piece == 0 ? stream.size() - pos : std::min(piece, stream.size() - pos);
        rx.append(stream, pos, len);
        pos += len;
        std::string line;
        bool overflow = false;
        while (takeLine(rx, line, overflow))
            found.push_back(line);
        if (overflow) {
            overflowed = true;
            return found;
        }
    }
    return found;
}

// The adapter's reading of one line: ESC takes the next byte as data; an
// unescaped CR or LF ends the line.
bool unescapeLine(const std::string &line, std::string &data) {
    data.clear();
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\x1B') {
            if (++i == line.size())
                return false;
            data += line[i];
        } else if (c == '\r' || c == '\n') {
            return i + 1 == line.size() && c == '\n';
        } else {
            data += c;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = data[0] % 17;
    const std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);

    bool overflowAll = false, overflowPieces = false;
    const std::vector<std::string> whole = lines(stream, 0, overflowAll);
    const std::vector<std::string> cut = lines(stream, piece, overflowPieces);
    // Lines before an overflow are the same whatever the pieces.
    const size_t common = std::min(whole.size(), cut.size());
    for (size_t i = 0; i < common; ++i) {
        if (whole[i] != cut[i])
            std::abort();
    }
    if (!overflowAll && !overflowPieces && whole != cut)
        std::abort();
    for (const std::string &line : whole) {
        if (line.size() > kMaxReplyLine ||
            line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            std::abort();
        if (const auto stb = parseStatusByte(line)) {
            if (*stb > 255 || parseStatusByte(std::to_string(*stb)) != stb)
                std::abort();
        }
        const std::string shown = printable(line);
        for (char c : shown) {
            if (c < 0x20 || c > 0x7E)
                std::abort();
        }
        if (!shown.empty() && (shown.front() == ' ' || shown.back() == ' '))
            std::abort();
    }

    std::string back;
    const std::string escaped =
        escapeData(reinterpret_cast<const ViByte *>(stream.data()), stream.size());
    if (!unescapeLine(escaped, back) || back != stream)
        std::abort();
    // An escaped line never starts a controller command.
    if (escaped.rfind("++", 0) == 0)
        std::abort();

    std::vector<std::string> problems;
    const std::vector<BoardConfig> boards = parseConfig(stream, problems);
    std::string again;
    for (const BoardConfig &b : boards) {
        if (b.link.intfType != VI_INTF_ASRL && b.link.intfType != VI_INTF_TCPIP)
            std::abort();
        again += "GPIB" + std::to_string(b.board) + " = " + b.link.canonical +
                 " end_gap_ms=" + std::to_string(b.endGapMs) + " baud=" + std::to_string(b.baud) +
                 "\n";
    }
    problems.clear();
    const std::vector<BoardConfig> reread = parseConfig(again, problems);
    if (reread.size() != boards.size() || !problems.empty())
        std::abort();
    for (size_t i = 0; i < boards.size(); ++i) {
        if (reread[i].board != boards[i].board ||
            reread[i].link.canonical != boards[i].link.canonical ||
            reread[i].endGapMs != boards[i].endGapMs || reread[i].baud != boards[i].baud)
            std::abort();
    }
    return 0;
}
