#include "parity_marks.h"

#include <cstring>

namespace pvisa::serial {

namespace {

// The same on bytes that hold no carried mark; returns the length left.
size_t unmarkInPlace(char *p, size_t n, char replace, std::string &carry) {
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        const void *mark = std::memchr(p + i, '\xFF', n - i);
        const size_t run =
            mark ? static_cast<size_t>(static_cast<const char *>(mark) - (p + i)) : n - i;
        std::memmove(p + w, p + i, run);
        w += run;
        i += run;
        if (i >= n)
            break;
        if (i + 1 >= n || (p[i + 1] == '\0' && i + 2 >= n)) {
            carry.assign(p + i, n - i);
            break;
        }
        const bool doubled = p[i + 1] == '\xFF';
        p[w++] = doubled ? '\xFF' : replace;
        i += doubled ? 2 : 3;
    }
    return w;
}

}  // namespace

size_t unmarkParity(char *p, size_t n, char replace, std::string &carry) {
    if (carry.empty())
        return std::memchr(p, '\xFF', n) ? unmarkInPlace(p, n, replace, carry) : n;
    // A mark is at most three bytes, each of them giving one at most: what
    // the carried start and p make fits in p.
    std::string joined = std::move(carry);
    carry.clear();
    joined.append(p, n);
    const size_t left = unmarkInPlace(joined.data(), joined.size(), replace, carry);
    std::memcpy(p, joined.data(), left);
    return left;
}

}  // namespace pvisa::serial
