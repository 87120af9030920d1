// HiSLIP instruments (TCPIP::host::hislip<N>[,port]::INSTR): not built yet.
#include "lan_instruments.h"

namespace pvisa::lan {

ViStatus openHislipInstrument(const ResourceName &, ViUInt32, const AttrMap &, EventSink &,
                              std::unique_ptr<Instrument> &) {
    return VI_ERROR_RSRC_NFOUND;
}

bool probeHislip(const ResourceName &, ViUInt32) {
    return false;
}

}  // namespace pvisa::lan
