/*
 * Appends the all-resources pattern after the last entry, so existing entries keep their order.
 */
#include "SearchHistory.h"

#include <cstring>

namespace parlanto {

void SearchHistory::keep_all_resources_pattern() {
    const int n = count();
    if (n == kSlots || find(kAllResources) >= 0)
        return;
    std::strcpy(slot(n), kAllResources);
    truncate(n + 1);
}

}  // namespace parlanto
