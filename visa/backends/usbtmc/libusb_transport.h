// The machine's USB devices through libusb-1.0.
#pragma once

#include <memory>

#include "usb_transport.h"

namespace pvisa::usbtmc {

// nullptr when libusb cannot start (no USB on the machine): nothing is
// listed then and nothing fails.
std::shared_ptr<UsbTransport> makeLibusbTransport();

}  // namespace pvisa::usbtmc
