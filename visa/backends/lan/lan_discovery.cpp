// Discovery of LAN instruments on the networks: off, so nothing is found.
#include "lan_instruments.h"

namespace pvisa::lan {

void discoverInstruments(std::vector<ResourceEntry> &) {}

}  // namespace pvisa::lan
