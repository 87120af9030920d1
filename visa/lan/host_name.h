// The host of a LAN resource name, checked before anything is asked of a
// resolver: a name in a host name's alphabet, a dotted IPv4 address, or a
// bracketed IPv6 address with an optional zone. Header-only so that the
// runtime core's name parser and the LAN library share one rule.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pvisa::lan {

enum class HostKind { Invalid, Name, IPv4, IPv6 };

namespace detail {

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
inline bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Four decimal parts of 0-255, no leading zeros (inet_aton would read them
// as octal), nothing else.
inline bool isDottedQuad(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    while (i <= s.size()) {
        size_t start = i;
        unsigned value = 0;
        while (i < s.size() && isDigit(s[i]) && i - start < 3)
            value = value * 10 + unsigned(s[i++] - '0');
        const size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0'))
            return false;
        ++parts;
        if (i == s.size())
            break;
        if (s[i] != '.' || parts == 4)
            return false;
        ++i;
    }
    return parts == 4;
}

// RFC 1123 labels: letters, digits and inner hyphens, 1-63 characters, at
// most 253 in all (a final dot allowed). A name of digits and dots alone is
// no host name: the resolver would read "10.1" as an address.
inline bool isHostName(std::string_view s) {
    if (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    if (s.empty() || s.size() > 253)
        return false;
    bool letter = false;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!isLetter(c) && !isDigit(c) && c != '-')
                return false;
            letter = letter || isLetter(c) || c == '-';
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return letter;
}

// An interface name or number after '%'.
inline bool isZone(std::string_view z) {
    if (z.empty() || z.size() > 64)
        return false;
    for (char c : z) {
        if (!isLetter(c) && !isDigit(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

}  // namespace detail

// What a resource name's host field is; Invalid for anything else (spaces,
// other punctuation, an unbracketed IPv6 address, an empty field).
inline HostKind classifyHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = host.substr(1, host.size() - 2);
        std::string_view zone;
        if (size_t pct = inner.find('%'); pct != std::string_view::npos) {
            zone = inner.substr(pct + 1);
            inner = inner.substr(0, pct);
            if (!detail::isZone(zone))
                return HostKind::Invalid;
        }
        if (inner.empty() || inner.size() > 45)
            return HostKind::Invalid;
        char text[64] = {};
        inner.copy(text, inner.size());
        unsigned char addr[16];
        return inet_pton(AF_INET6, text, addr) == 1 ? HostKind::IPv6 : HostKind::Invalid;
    }
    if (detail::isDottedQuad(host))
        return HostKind::IPv4;
    return detail::isHostName(host) ? HostKind::Name : HostKind::Invalid;
}

// The text a resolver takes for a checked host: brackets removed.
inline std::string resolverHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace pvisa::lan
