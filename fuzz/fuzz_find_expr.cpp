// The search-expression matcher: any expression and name, with the first
// byte splitting the input. The name pattern is an automaton and the
// attribute clause compiles and evaluates with explicit stacks, so the time
// per input is bounded by the lengths and no nesting exhausts the stack;
// libFuzzer's -timeout catches a regression to backtracking and
// -rss_limit_mb one to unbounded state caches.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "find_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const std::string_view all(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = data[0] < all.size() ? data[0] : all.size();
    pvisa::SearchExpression expr;
    if (expr.compile(all.substr(0, split)) != VI_SUCCESS)
        return 0;
    // The rest is a list of names separated by newlines, matched by one
    // compiled expression as viFindRsrc does; a clause is evaluated for
    // each name that matches, with attribute values made from the name.
    std::string_view names = all.substr(split);
    while (true) {
        const size_t end = names.find('\n');
        const std::string_view name = names.substr(0, end);
        if (expr.name().matches(name)) {
            if (pvisa::AttributeFilter *filter = expr.filter()) {
                filter->matches([&](ViAttr attr, pvisa::AttrValue &value) {
                    if (attr % 3 == 0)
                        return false;  // an attribute the resource lacks
                    value.text = std::string(name);
                    value.number = name.empty() ? 0 : ViAttrState(name[0]) * attr;
                    return true;
                });
            }
        }
        if (end == std::string_view::npos)
            break;
        names.remove_prefix(end + 1);
    }
    return 0;
}
