// The byte level of the "++" GPIB controllers (the common GPIB-USB and
// GPIB-Ethernet adapters and the open-source microcontroller ones): data
// escaping, controller commands, and the parsing of what the adapter says.
// No I/O here, so the parser can be fed anything.
#pragma once

#include <optional>
#include <string>

#include "visa.h"

namespace pvisa::gpib {

// A controller reply line is never longer than this; more without a line
// end is not an adapter talking.
constexpr size_t kMaxReplyLine = 256;

// Data for the instrument as one adapter line: CR, LF, ESC and '+' are
// preceded by ESC, and a bare LF ends the line (the adapter sends what came
// before it as one message).
std::string escapeData(const ViByte *data, size_t len);

// "++addr <pad>[ <sad+96>]\n".
std::string addressCommand(int primary, int secondary);

// Takes the first complete line (up to '\n') off the front of `rx` into
// `line`, without CR and without NUL bytes (some adapters send a stray NUL
// before or after a reply). False when `rx` holds no complete line yet;
// `overflow` is set when it holds kMaxReplyLine bytes or more without one.
bool takeLine(std::string &rx, std::string &line, bool &overflow);

// The status byte in a serial-poll reply: a decimal number 0–255, blanks
// around it allowed. Nothing for anything else.
std::optional<ViUInt16> parseStatusByte(const std::string &line);

// A reply line as text to show (the adapter's version): printable ASCII
// only, other bytes dropped, blanks at the ends trimmed.
std::string printable(const std::string &line);

}  // namespace pvisa::gpib
