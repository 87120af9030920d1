// The search-expression matcher: any expression and name, with the first
// byte splitting the input. The matcher is an automaton, so the time per
// input is bounded by the lengths; libFuzzer's -timeout catches a regression
// to backtracking and -rss_limit_mb one to unbounded state caches.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "find_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const std::string_view all(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t split = data[0] < all.size() ? data[0] : all.size();
    pvisa::FindExpression expr;
    if (expr.compile(all.substr(0, split)) != VI_SUCCESS)
        return 0;
    // The rest is a list of names separated by newlines, matched by one
    // compiled expression as viFindRsrc does.
    std::string_view names = all.substr(split);
    while (true) {
        const size_t end = names.find('\n');
        expr.matches(names.substr(0, end));
        if (end == std::string_view::npos)
            break;
        names.remove_prefix(end + 1);
    }
    return 0;
}
