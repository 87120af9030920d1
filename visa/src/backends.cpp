#include "backend.h"
#include "sim_backend.h"

namespace pvisa {

std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(sim::makeSimBackend());
    return backends;
}

}  // namespace pvisa
