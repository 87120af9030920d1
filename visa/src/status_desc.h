// Descriptions of the statuses the runtime returns.
#pragma once

#include "visa.h"

namespace pvisa {

// Our text for a status; nullptr when the status is not one we know.
const char *statusText(ViStatus status);

}  // namespace pvisa
