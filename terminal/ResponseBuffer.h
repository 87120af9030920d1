// The size of the program-wide response buffer: the most bytes one read may
// return (the Bytes field's maximum), and the display limit of one transcript
// entry. The buffer holds one more byte for the terminating zero.
#pragma once

namespace parlanto {

inline constexpr int kResponseBufferSize = 204800;

}  // namespace parlanto
