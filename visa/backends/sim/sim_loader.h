// The simulator's definition files for programs other than the runtime (the
// instrument server): each resource with its own simulated device, loaded
// as the sim backend loads them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rsrc_name.h"
#include "sim_device.h"

namespace pvisa::sim {

struct LoadedResource {
    ResourceName name;
    std::vector<std::string> aliases;
    std::shared_ptr<Device> device;
    std::string eomKey;       // the device's `eom` entry for this resource, "TCPIP SOCKET"
    std::string termination;  // what ends a message without END there (its `q`)
};

// Loads the files in order. A file that cannot be read or parsed adds
// nothing and one text to `errors` ("<path>: <why>").
std::vector<LoadedResource> loadDefinitions(const std::vector<std::string> &paths,
                                            std::vector<std::string> &errors);

}  // namespace pvisa::sim
