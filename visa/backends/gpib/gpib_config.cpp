/*
 * Turns the user's text file into BoardConfig records. readConfig opens the file that configPath
 * picks and hands its text to parseConfig, which takes each line through comment stripping, the
 * board key, the link and the options. A line that fails at one of these steps leaves a numbered
 * message and adds no board, so the other lines still count.
 */
#include "gpib_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pvisa::gpib {

namespace {

// Dropping '\r' lets files with CRLF line ends parse; '\n' is already gone after getline. Blank
// text gives an empty string.
std::string trim(const std::string &s) {
    const char *ws = " \t\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A decimal number within [lo, hi], all of `text`.
bool number(const std::string &text, unsigned lo, unsigned hi, unsigned &out) {
    // At most nine digits keep std::stoul from overflowing even a 32-bit unsigned long, and the
    // digit test refuses the signs and spaces it would accept. `out` is untouched on failure, so a
    // default stays in place.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v < lo || v > hi)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// "GPIB<n>" with n from 0 to 99, any letter case.
bool boardKey(const std::string &key, ViUInt16 &board) {
    // Five characters are the prefix and at least one digit. Leading zeros pass, so "gpib07" and
    // "GPIB7" both give board 7.
    if (key.size() < 5 || !equalsIgnoreCase(key.substr(0, 4), "GPIB"))
        return false;
    unsigned n = 0;
    if (!number(key.substr(4), 0, 99, n))
        return false;
    board = static_cast<ViUInt16>(n);
    return true;
}

}  // namespace

std::string configPath() {
    if (const char *chosen = std::getenv("PARLANTO_VISA_GPIB"))
        return chosen;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME falls through to HOME.
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/ostvale/visa-gpib.conf";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/ostvale/visa-gpib.conf";
}

std::vector<BoardConfig> parseConfig(const std::string &text, std::vector<std::string> &problems) {
    std::vector<BoardConfig> boards;
    std::istringstream in(text);
    std::string raw;
    for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
        const std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty())
            continue;
        auto problem = [&](const std::string &what) {
            problems.push_back("line " + std::to_string(lineNo) + ": " + what);
        };
        // The first '=' ends the key; later ones belong to the options.
        const size_t eq = line.find('=');
        BoardConfig b;
        if (eq == std::string::npos || !boardKey(trim(line.substr(0, eq)), b.board)) {
            problem("not of the form GPIB<board> = <adapter link>");
            continue;
        }
        std::istringstream words(line.substr(eq + 1));
        std::string link;
        words >> link;
        if (parseResourceName(link, b.link) != VI_SUCCESS ||
            !((b.link.intfType == VI_INTF_ASRL && b.link.rsrcClass == "INSTR") ||
              (b.link.intfType == VI_INTF_TCPIP && b.link.rsrcClass == "SOCKET"))) {
            problem("'" + link + "' is neither a serial (ASRL…::INSTR) nor a socket " +
                    "(TCPIP::host::port::SOCKET) resource");
            continue;
        }
        bool good = true;
        // "end_gap_ms=60" splits into key and value and sets 60; a word without '=' gets an empty
        // value, which number() refuses.
        for (std::string option; good && words >> option;) {
            const size_t is = option.find('=');
            const std::string key = option.substr(0, is);
            const std::string value = is == std::string::npos ? "" : option.substr(is + 1);
            if (key == "end_gap_ms" && number(value, 1, 10000, b.endGapMs))
                continue;
            if (key == "baud" && number(value, 50, 4000000, b.baud))
                continue;
            problem("unknown setting '" + option + "' (end_gap_ms=1…10000, baud=50…4000000)");
            good = false;
        }
        if (!good)
            continue;
        // Checked last, so a line rejected above does not claim its board number.
        bool taken = false;
        for (const BoardConfig &other : boards)
            taken = taken || other.board == b.board;
        if (taken) {
            problem("GPIB" + std::to_string(b.board) + " is configured on an earlier line");
            continue;
        }
        boards.push_back(std::move(b));
    }
    return boards;
}

std::vector<BoardConfig> readConfig(std::vector<std::string> &problems) {
    std::ifstream in(configPath());
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseConfig(text.str(), problems);
}

}  // namespace pvisa::gpib
