// The GPIB backend: instruments behind "++" controllers (GPIB-USB and
// GPIB-Ethernet adapters, configured in visa-gpib.conf) and behind boards of
// the Linux GPIB driver (libgpib.so.0, loaded when present), as
// GPIB<board>::<pad>[::<sad>]::INSTR and GPIB<board>::INTFC.
#pragma once

#include <memory>

#include "backend.h"

namespace pvisa::gpib {

std::unique_ptr<Backend> makeGpibBackend();

}  // namespace pvisa::gpib
