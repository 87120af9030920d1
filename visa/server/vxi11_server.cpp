// VXI-11 resources: not served yet.
#include "server.h"

namespace pvisa::server {

namespace {

// Fails every start() with a fixed error text and opens nothing, so stop() has nothing to undo and
// the resources go unused.
class NoVxi11 : public ProtocolServer {
public:
    bool start(std::string &error) override {
        error = "VXI-11 resources cannot be served yet";
        return false;
    }
    void stop() override {}
};

}  // namespace

std::unique_ptr<ProtocolServer> makeVxi11Server(Server &, std::vector<ServedResource *>) {
    return std::make_unique<NoVxi11>();
}

}  // namespace pvisa::server
