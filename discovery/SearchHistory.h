// The Find Instrument dialog's search patterns: 20 slots of 512 bytes, newest
// first, no duplicates. The scan moves its pattern to the top (remember);
// the preferences store it.
#pragma once

#include "SlotHistory.h"

namespace parlanto {

class SearchHistory : public SlotHistory<20, 512> {
public:
    // The pattern that lists every resource.
    static constexpr char kAllResources[] = "?*";

    // "?*" stays on the list unless twenty other patterns fill it: appended
    // after the entries when it is missing and a slot is free.
    void keep_all_resources_pattern();
};

}  // namespace parlanto
