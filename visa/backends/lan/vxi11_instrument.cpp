// VXI-11 (ONC RPC) instruments: not built yet, so such names are not found.
#include "lan_instruments.h"

namespace pvisa::lan {

ViStatus openVxi11Instrument(const ResourceName &, ViUInt32, const AttrMap &, EventSink &,
                             std::unique_ptr<Instrument> &) {
    return VI_ERROR_RSRC_NFOUND;
}

bool probeVxi11(const ResourceName &, ViUInt32) {
    return false;
}

}  // namespace pvisa::lan
