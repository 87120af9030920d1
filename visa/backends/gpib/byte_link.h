// The adapter's own link as a stream of bytes: a serial port (through the
// serial backend's port code) or a TCP connection. Every wait ends at its
// deadline or at cancel().
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gpib_config.h"
#include "visa.h"

namespace pvisa::gpib {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max(): no deadline

// `ms` from now; VI_TMO_INFINITE is no deadline.
Deadline deadlineIn(ViUInt32 ms);

class ByteLink {
public:
    virtual ~ByteLink() = default;
    // Sends all of `bytes`. VI_SUCCESS, VI_ERROR_TMO, VI_ERROR_ABORT,
    // VI_ERROR_IO (the link went away).
    virtual ViStatus send(const std::string &bytes, Deadline deadline) = 0;
    // Waits until something has arrived and appends what has (at least one
    // byte) to `rx`. VI_ERROR_TMO when nothing came by the deadline (a
    // deadline already passed only takes what is there), VI_ERROR_ABORT,
    // VI_ERROR_IO.
    virtual ViStatus receive(std::string &rx, Deadline deadline) = 0;
    // Ends the wait in progress and every later one until resume(). Any thread.
    virtual void cancel() = 0;
    virtual void resume() = 0;
    // Where the adapter is, for VI_ATTR_INTF_INST_NAME: "/dev/ttyUSB0",
    // "192.0.2.20:1234".
    virtual std::string where() const = 0;
};

// Opens the board's link, locked against other programs (two programs on one
// adapter corrupt each other's traffic). VI_ERROR_RSRC_BUSY when another has
// it, VI_ERROR_RSRC_NFOUND when it is not there, VI_ERROR_NPERMISSION, or a
// connection's status; the open waits at most until `deadline`.
ViStatus openLink(const BoardConfig &board, Deadline deadline, std::unique_ptr<ByteLink> &out);

}  // namespace pvisa::gpib
