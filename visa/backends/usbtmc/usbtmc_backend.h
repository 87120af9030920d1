// The USB-TMC backend: every USB-TMC interface on the given transports as
// USB<board>::0x<vid>::0x<pid>::<serial>[::<interface>]::INSTR (the
// interface number only when it is not 0), opened by claiming that
// interface alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "usb_transport.h"

namespace pvisa::usbtmc {

// The backend over these transports, listed in this order.
std::unique_ptr<Backend> makeUsbTmcBackend(std::vector<std::shared_ptr<UsbTransport>> transports);
// The runtime's: the machine's devices through libusb, then the simulated
// bus the sim definition files fill.
std::unique_ptr<Backend> makeUsbTmcBackend();

// The serial field of a device's name: the serial-number string without
// the NUL or blank padding some devices send and with characters a name
// cannot hold replaced; a device without a readable one is named by where
// it is plugged in ("NOSERIAL-1-2.3").
std::string serialField(const DeviceInfo &device);

// The longest resource name a client can hold (VI_FIND_BUFLEN less the zero).
constexpr size_t kMaxNameLength = 255;

// The name an interface of a device is listed under. One that would be
// longer than kMaxNameLength keeps the start of its serial field followed
// by "~" and the FNV-1a hash (32 bits, eight upper-case hex digits) of the
// whole field, cut so that the name is exactly kMaxNameLength long.
std::string resourceText(const DeviceInfo &device, uint8_t interfaceNumber);

}  // namespace pvisa::usbtmc
