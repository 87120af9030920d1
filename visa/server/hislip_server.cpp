// HiSLIP resources: not served yet.
#include "server.h"

namespace pvisa::server {

namespace {

class NoHislip : public ProtocolServer {
public:
    bool start(std::string &error) override {
        error = "HiSLIP resources cannot be served yet";
        return false;
    }
    void stop() override {}
};

}  // namespace

std::unique_ptr<ProtocolServer> makeHislipServer(Server &, std::vector<ServedResource *>) {
    return std::make_unique<NoHislip>();
}

}  // namespace pvisa::server
