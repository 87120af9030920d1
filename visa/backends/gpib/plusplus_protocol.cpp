/*
 * Turns instrument data and addresses into the adapter's line syntax and takes its replies apart
 * again, working purely on strings the caller owns. Received bytes go through takeLine first,
 * which consumes the buffer one line at a time; parseStatusByte or printable then interprets that
 * line. No state is kept between calls, so a partial line has to stay in the caller's buffer until
 * the rest arrives.
 */
#include "plusplus_protocol.h"

#include <algorithm>

namespace pvisa::gpib {

std::string escapeData(const ViByte *data, size_t len) {
    std::string out;
    out.reserve(len + len / 8 + 1);
    for (size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r' || c == '\n' || c == '\x1B' || c == '+')
            out += '\x1B';
        out += c;
    }
    out += '\n';
    return out;
}

std::string addressCommand(int primary, int secondary) {
    std::string cmd = "++addr " + std::to_string(primary);
    // Secondary 0 is a real address and goes out as 96, 5 as 101; a negative one is left out.
    if (secondary >= 0)
        cmd += " " + std::to_string(secondary + 96);
    return cmd + "\n";
}

bool takeLine(std::string &rx, std::string &line, bool &overflow) {
    const size_t end = rx.find('\n');
    overflow = false;
    if (end == std::string::npos) {
        overflow = rx.size() >= kMaxReplyLine;
        return false;
    }
    line.clear();
    for (size_t i = 0; i < end; ++i) {
        if (rx[i] != '\r' && rx[i] != '\0')
            line += rx[i];
    }
    rx.erase(0, end + 1);
    // An over-long line has already left rx by now, yet is still reported as overflow.
    overflow = line.size() > kMaxReplyLine;
    return !overflow;
}

std::optional<ViUInt16> parseStatusByte(const std::string &line) {
    const size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos)
        return std::nullopt;
    const size_t b = line.find_last_not_of(" \t");
    const std::string digits = line.substr(a, b - a + 1);
    // The three-digit cap keeps stoi in range; "999" passes here and fails the 255 test.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int v = std::stoi(digits);
    if (v > 255)
        return std::nullopt;
    return static_cast<ViUInt16>(v);
}

std::string printable(const std::string &line) {
    std::string out;
    for (char c : line) {
        if (c >= 0x20 && c < 0x7F)
            out += c;
    }
    const size_t a = out.find_first_not_of(' ');
    if (a == std::string::npos)
        return {};
    return out.substr(a, out.find_last_not_of(' ') - a + 1);
}

}  // namespace pvisa::gpib
