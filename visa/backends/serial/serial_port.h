// One open serial port (RS-232 or a USB adapter, any tty such as a
// pseudo-terminal): line settings through termios2, modem lines, break,
// reads that end on the VISA conditions, and cancellation from another thread.
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace pvisa::serial {

// Opens `path` without becoming its controlling terminal, exclusively (flock
// and TIOCEXCL), in raw mode with the initial attributes in effect.
// VI_ERROR_RSRC_NFOUND when there is no such tty, VI_ERROR_RSRC_BUSY when
// another session or program has it, VI_ERROR_NPERMISSION without access.
ViStatus openPort(const std::string &path, const std::string &description, const AttrMap &initial,
                  std::unique_ptr<Instrument> &out);

}  // namespace pvisa::serial
