// The three LAN protocols behind the LAN backend, each opened and probed by
// a factory of its own: raw socket (TCPIP::host::port::SOCKET), HiSLIP
// (TCPIP::host::hislip<N>[,port]::INSTR) and VXI-11 (any other TCPIP INSTR
// name: no device name, inst<N>, gpib<N>,<addr>).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace pvisa::lan {

// An open time-out of 0 still gives a LAN instrument this long to answer.
constexpr ViUInt32 kDefaultOpenTimeoutMs = 2000;
inline ViUInt32 openTimeoutMs(ViUInt32 asked) {
    return asked == 0 ? kDefaultOpenTimeoutMs : asked;
}

// The protocol a TCPIP name is served by.
enum class Protocol { Socket, Hislip, Vxi11 };
Protocol protocolOf(const ResourceName &name);

// Each opens a session for `name` within `openTimeout` ms (0: 2,000 ms) with
// the session's initial attributes; VI_SUCCESS or the status viOpen returns
// (VI_ERROR_RSRC_NFOUND: no such host, refused, not answering;
// VI_ERROR_TMO: nothing within the time-out). `events` receives the
// session's service requests and outlives the instrument.
ViStatus openSocketInstrument(const ResourceName &name, ViUInt32 openTimeout,
                              const AttrMap &initial, EventSink &events,
                              std::unique_ptr<Instrument> &out);
ViStatus openHislipInstrument(const ResourceName &name, ViUInt32 openTimeout,
                              const AttrMap &initial, EventSink &events,
                              std::unique_ptr<Instrument> &out);
ViStatus openVxi11Instrument(const ResourceName &name, ViUInt32 openTimeout, const AttrMap &initial,
                             EventSink &events, std::unique_ptr<Instrument> &out);

// Whether the instrument behind `name` answers within `timeoutMs`: the
// connection opens and the protocol's greeting succeeds. Nothing stays open.
bool probeSocket(const ResourceName &name, ViUInt32 timeoutMs);
bool probeHislip(const ResourceName &name, ViUInt32 timeoutMs);
bool probeVxi11(const ResourceName &name, ViUInt32 timeoutMs);

// Instruments found on the networks (only when discovery is switched on;
// nothing otherwise). Called at every viOpenDefaultRM.
void discoverInstruments(std::vector<ResourceEntry> &out);

}  // namespace pvisa::lan
