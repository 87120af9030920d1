// The serial backend: the machine's serial ports (ttyS with a UART behind
// them, ttyUSB, ttyACM, ttyAMA, rfcomm) as ASRL<n>::INSTR for /dev/ttyS<n-1>
// and ASRL/dev/<name>::INSTR otherwise; any other tty opens by its path.
#pragma once

#include <memory>

#include "backend.h"

namespace pvisa::serial {

std::unique_ptr<Backend> makeSerialBackend();

}  // namespace pvisa::serial
