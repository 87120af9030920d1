// The simulated-instrument backend: definition files named by
// PARLANTO_VISA_SIM (several separated by ':'), in the YAML instrument
// definition format, plus our extension keys under `parlanto:`.
#pragma once

#include <memory>

#include "backend.h"

namespace pvisa::sim {

std::unique_ptr<Backend> makeSimBackend();

}  // namespace pvisa::sim
