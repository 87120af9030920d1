// Names that come from a VISA library (aliases, resource names, interface
// descriptions) are bytes of unknown origin: an alias file or a device's
// serial number may hold UTF-8, stray bytes or line breaks. Shown to the
// user they are decoded as UTF-8 and kept to one readable line; what cannot
// be shown as itself is written the way the transcript writes bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlanto {

namespace display_text_detail {

inline void appendByteEscape(std::string &out, unsigned char byte) {
    if (byte == '\r') {
        out += "<CR>";
    } else if (byte == '\n') {
        out += "<LF>";
    } else {
        static const char kHex[] = "0123456789ABCDEF";
        out += '<';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        out += '>';
    }
}

// Characters that break a line or steer the text's direction: a name that
// holds one could show as two lines or read differently from its bytes.
inline bool isControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at the start of `s` and its
// code point, or 0 when it is not one (overlong, surrogate, past U+10FFFF, cut).
inline size_t decodeOne(std::string_view s, uint32_t &cp) {
    const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = b(i);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return length;
}

}  // namespace display_text_detail

// `bytes` as UTF-8 text for a list, a text box or a window title: well-formed
// UTF-8 is kept, every byte of a malformed sequence becomes "<XX>", CR and LF
// become "<CR>" and "<LF>", and the bytes of any other control character (C0,
// DEL, C1, line and paragraph separators, direction marks and overrides)
// become "<XX>" each. The result is always well-formed UTF-8 on one line.
inline std::string escape_name_for_display(std::string_view bytes) {
    using namespace display_text_detail;
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        uint32_t cp = 0;
        const size_t length = decodeOne(bytes, cp);
        if (length == 0) {
            appendByteEscape(out, static_cast<unsigned char>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (isControl(cp)) {
            for (size_t i = 0; i < length; ++i)
                appendByteEscape(out, static_cast<unsigned char>(bytes[i]));
        } else {
            out.append(bytes.data(), length);
        }
        bytes.remove_prefix(length);
    }
    return out;
}

// The same for a zero-terminated text in a buffer of `size` bytes (the
// program's fixed-size name buffers); stops at the first zero.
inline std::string escape_name_for_display(const char *text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0')
        ++n;
    return escape_name_for_display(std::string_view(text, n));
}

}  // namespace parlanto
