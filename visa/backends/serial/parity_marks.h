// The kernel marks what it receives when PARMRK is on (and IGNPAR off):
// 0xFF 0xFF stands for a 0xFF byte, 0xFF 0x00 x for a byte x that arrived
// with a parity or framing error.
#pragma once

#include <cstddef>
#include <string>

namespace pvisa::serial {

// Undoes the marking of p[0, n) in place, after `carry`, the start of a mark
// that the previous call found cut by the end of its bytes. A byte received
// with an error becomes `replace`. The start of a mark cut by the end of p
// is left in `carry` for the next call. Returns how many bytes p holds now,
// never more than n.
size_t unmarkParity(char *p, size_t n, char replace, std::string &carry);

}  // namespace pvisa::serial
