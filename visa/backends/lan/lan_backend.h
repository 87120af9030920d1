// The LAN backend: TCPIP INSTR and SOCKET resources by address, named in the
// alias file, typed as a search expression, or discovered when asked.
#pragma once

#include <memory>

#include "backend.h"

namespace pvisa::lan {

std::unique_ptr<Backend> makeLanBackend();

}  // namespace pvisa::lan
