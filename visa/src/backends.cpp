#include "backend.h"
#ifdef PARLANTO_VISA_WITH_SIM
#include "sim_backend.h"
#endif
#ifdef PARLANTO_VISA_WITH_SERIAL
#include "serial_backend.h"
#endif
#ifdef PARLANTO_VISA_WITH_USBTMC
#include "usbtmc_backend.h"
#endif

namespace pvisa {

// The simulator comes first: a simulated ASRL1::INSTR stands in for the
// machine's first serial port.
std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
#ifdef PARLANTO_VISA_WITH_SIM
    backends.push_back(sim::makeSimBackend());
#endif
#ifdef PARLANTO_VISA_WITH_SERIAL
    backends.push_back(serial::makeSerialBackend());
#endif
#ifdef PARLANTO_VISA_WITH_USBTMC
    backends.push_back(usbtmc::makeUsbTmcBackend());
#endif
    return backends;
}

}  // namespace pvisa
