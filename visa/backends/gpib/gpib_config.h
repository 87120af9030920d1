// The GPIB boards a user configured: one line per board, naming the "++"
// adapter's own link as a resource name of this runtime.
//
//   # ~/.config/ostvale/visa-gpib.conf
//   GPIB0 = ASRL/dev/ttyUSB0::INSTR
//   GPIB1 = TCPIP::192.0.2.20::1234::SOCKET   end_gap_ms=60
#pragma once

#include <string>
#include <vector>

#include "rsrc_name.h"

namespace pvisa::gpib {

struct BoardConfig {
    ViUInt16 board = 0;
    ResourceName link;  // ASRL…::INSTR or TCPIP…::SOCKET
    // How long the adapter's output must pause before a read without a
    // termination character takes the reply as complete (the adapter cannot
    // pass EOI on by itself).
    unsigned endGapMs = 40;
    unsigned baud = 115200;  // serial links; USB adapters ignore it
};

// The file named by PARLANTO_VISA_GPIB, else
// $XDG_CONFIG_HOME/ostvale/visa-gpib.conf (~/.config/… when unset).
std::string configPath();

// Parses the text of a configuration file. Lines that cannot be used are
// skipped, each with a message in `problems` ("line 3: …"); of two lines for
// one board the first counts.
std::vector<BoardConfig> parseConfig(const std::string &text, std::vector<std::string> &problems);

// Reads and parses configPath(); a missing file is no boards and no problem.
std::vector<BoardConfig> readConfig(std::vector<std::string> &problems);

}  // namespace pvisa::gpib
