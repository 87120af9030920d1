/*
 * Parses a resource string into a ResourceName and writes its canonical spelling.
 * parseResourceName splits the text at "::", picks a parser by the keyword that opens the first
 * field, and that parser checks the remaining fields and fills a local result, which reaches the
 * caller only on success. An unknown keyword gives VI_ERROR_RSRC_NFOUND, while a known one with
 * bad fields gives VI_ERROR_INV_RSRC_NAME. The fields are views into the input text, so whatever
 * is kept is copied into strings. The last two functions build other spellings from an already
 * parsed name.
 */
#include "rsrc_name.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "host_name.h"

namespace pvisa {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Changes only A to Z, whatever the locale; all other bytes pass through as they are.
std::string foldCase(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// Fields between "::". Of a run of three colons the last two separate;
// four or more cannot be told apart (false).
bool splitFields(std::string_view text, std::vector<std::string_view> &fields) {
    size_t start = 0;
    for (;;) {
        // A field in brackets (an IPv6 address) keeps its colons.
        size_t from = start;
        // Searching from the closing bracket keeps "[::1]" whole, brackets included. If the
        // bracket is never closed, the field is split like any other.
        if (from < text.size() && text[from] == '[') {
            size_t close = text.find(']', from);
            if (close != std::string_view::npos)
                from = close;
        }
        size_t pos = text.find("::", from);
        if (pos == std::string_view::npos) {
            // The last field is added even when empty, so `fields` has at least one entry and
            // callers may use f[0] without a check. A trailing "::" shows up as an empty field.
            fields.push_back(text.substr(start));
            return true;
        }
        size_t run = pos;
        while (run < text.size() && text[run] == ':')
            ++run;
        if (run - pos > 3)
            return false;
        // Ending the field two before the end of the run gives a third colon to the field on the
        // left: "a:::b" becomes "a:" and "b".
        fields.push_back(text.substr(start, run - 2 - start));
        start = run;
    }
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Decimal number without sign; false for empty text, other characters or overflow.
bool parseDecimal(std::string_view text, unsigned long max, unsigned long &value) {
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    // Written only on success, so a caller's default survives a failed parse. Leading zeros are
    // accepted: "007" gives 7.
    value = v;
    return true;
}

// USB ids may be written in hexadecimal (0x1AB) or decimal.
bool parseId(std::string_view text, unsigned long &value) {
    // The prefix alone decides the base: "1234" is decimal, that is 0x04D2, and not 0x1234.
    if (startsWithIgnoreCase(text, "0x")) {
        std::string_view digits = text.substr(2);
        // Four hex digits cannot exceed 0xFFFF, so this length test doubles as the range check.
        if (digits.empty() || digits.size() > 4)
            return false;
        unsigned long v = 0;
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return false;
            v = v * 16 + static_cast<unsigned long>(
                             std::isdigit(static_cast<unsigned char>(c))
                                 ? c - '0'
                                 : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        value = v;
        return true;
    }
    return parseDecimal(text, 0xFFFF, value);
}

// Splits "GPIB12" into keyword and board; an absent board number is 0.
bool splitBoard(std::string_view field, std::string_view keyword, ViUInt16 &board) {
    // "GPIB" gives board 0 and "GPIB12" board 12; anything but digits after the keyword, as in
    // "GPIBx", is refused.
    if (!startsWithIgnoreCase(field, keyword))
        return false;
    std::string_view digits = field.substr(keyword.size());
    if (digits.empty()) {
        board = 0;
        return true;
    }
    unsigned long v = 0;
    if (!parseDecimal(digits, 0xFFFF, v))
        return false;
    board = static_cast<ViUInt16>(v);
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool isClass(std::string_view field, std::string_view cls) {
    return equalsIgnoreCase(field, cls);
}

// Takes a primary address, an optional secondary one and an optional INSTR. The canonical name is
// rebuilt from the numbers, so "gpib::05" becomes "GPIB0::5::INSTR".
ViStatus parseGpib(const std::vector<std::string_view> &f, ResourceName &r) {
    r.intfType = VI_INTF_GPIB;
    std::vector<std::string_view> rest(f.begin() + 1, f.end());
    // INTFC names the board itself and is accepted only directly after it. In "GPIB0::5::INTFC"
    // the word would be read as a secondary address and refused as no number.
    if (rest.size() == 1 && isClass(rest[0], "INTFC")) {
        r.rsrcClass = "INTFC";
        r.canonical = "GPIB" + std::to_string(r.board) + "::INTFC";
        return VI_SUCCESS;
    }
    if (!rest.empty() && isClass(rest.back(), "INSTR"))
        rest.pop_back();
    if (rest.empty() || rest.size() > 2)
        return VI_ERROR_INV_RSRC_NAME;
    unsigned long primary = 0;
    if (!parseDecimal(rest[0], 30, primary))
        return VI_ERROR_INV_RSRC_NAME;
    r.primary = static_cast<int>(primary);
    r.rsrcClass = "INSTR";
    r.canonical = "GPIB" + std::to_string(r.board) + "::" + std::to_string(primary);
    if (rest.size() == 2) {
        unsigned long secondary = 0;
        if (!parseDecimal(rest[1], 30, secondary))
            return VI_ERROR_INV_RSRC_NAME;
        r.secondary = static_cast<int>(secondary);
        r.canonical += "::" + std::to_string(secondary);
    }
    r.canonical += "::INSTR";
    return VI_SUCCESS;
}

// Handles its own board number instead of using splitBoard, because a device path may follow the
// keyword directly, as in "ASRL/dev/ttyS0".
ViStatus parseAsrl(const std::vector<std::string_view> &f, ResourceName &r) {
    r.intfType = VI_INTF_ASRL;
    if (f.size() > 2 || (f.size() == 2 && !isClass(f[1], "INSTR")))
        return VI_ERROR_INV_RSRC_NAME;
    r.rsrcClass = "INSTR";
    // The caller has already matched the four letters of the keyword, so this cannot run past the
    // end.
    std::string_view head = f[0].substr(4);
    if (!head.empty() && head[0] == '/') {
        // Any tty by path; the board number stays 0 unless it is a ttyS port.
        if (head.size() < 2 || head.find_first_of(" \t") != std::string_view::npos)
            return VI_ERROR_INV_RSRC_NAME;
        r.devicePath = std::string(head);
        unsigned long n = 0;
        // Ports count from 1 here and from 0 in the path: "/dev/ttyS0" is board 1. The limit
        // 0xFFFE leaves room for the added one in 16 bits. The prefix test must come first, as it
        // proves there are nine characters to skip.
        if (head.substr(0, 9) == "/dev/ttyS" && parseDecimal(head.substr(9), 0xFFFE, n))
            r.board = static_cast<ViUInt16>(n + 1);
        // The path is kept as written, since its letter case matters. "ASRL/dev/ttyS0" and "ASRL1"
        // thus get the same board and devicePath but different canonical names.
        r.canonical = "ASRL" + r.devicePath + "::INSTR";
        return VI_SUCCESS;
    }
    unsigned long n = 0;
    // Unlike the other interfaces, a bare "ASRL" is refused: parseDecimal fails on empty text and
    // no default board is assumed.
    if (!parseDecimal(head, 0xFFFF, n))
        return VI_ERROR_INV_RSRC_NAME;
    r.board = static_cast<ViUInt16>(n);
    // Board 0 parses but gets no device path; n - 1 would wrap around for it.
    if (n > 0)
        r.devicePath = "/dev/ttyS" + std::to_string(n - 1);
    r.canonical = "ASRL" + std::to_string(n) + "::INSTR";
    return VI_SUCCESS;
}

// Builds the one USB spelling used throughout: ids as four upper-case hex digits, and the
// interface number left out when `usbInterface` is negative. The ids take 18 characters, well
// inside the buffer; the serial number, whose length is not limited, is appended outside it.
std::string usbCanonical(const ResourceName &r, int usbInterface) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "::0x%04X::0x%04X::", static_cast<unsigned>(r.vendorId),
                  static_cast<unsigned>(r.productId));
    std::string name = "USB" + std::to_string(r.board) + ids + r.serial;
    if (usbInterface >= 0)
        name += "::" + std::to_string(usbInterface);
    return name + "::" + r.rsrcClass;
}

// Expects vendor id, product id and serial number, then an optional interface number and an
// optional class, which defaults to INSTR. "usb::0x1ab::2::SN" gives
// "USB0::0x01AB::0x0002::SN::INSTR".
ViStatus parseUsb(const std::vector<std::string_view> &f, ResourceName &r) {
    r.intfType = VI_INTF_USB;
    std::vector<std::string_view> rest(f.begin() + 1, f.end());
    r.rsrcClass = "INSTR";
    // The class is removed first, so that the number of remaining fields alone tells whether an
    // interface number was given.
    if (!rest.empty() && (isClass(rest.back(), "INSTR") || isClass(rest.back(), "RAW"))) {
        r.rsrcClass = upper(rest.back());
        rest.pop_back();
    }
    if (rest.size() != 3 && rest.size() != 4)
        return VI_ERROR_INV_RSRC_NAME;
    unsigned long vid = 0, pid = 0;
    if (!parseId(rest[0], vid) || !parseId(rest[1], pid) || rest[2].empty())
        return VI_ERROR_INV_RSRC_NAME;
    r.vendorId = static_cast<ViUInt16>(vid);
    r.productId = static_cast<ViUInt16>(pid);
    // The serial number keeps its letter case, unlike the keyword, ids and class, which are
    // normalised.
    r.serial = std::string(rest[2]);
    if (rest.size() == 4) {
        unsigned long intf = 0;
        if (!parseDecimal(rest[3], 255, intf))
            return VI_ERROR_INV_RSRC_NAME;
        r.usbInterface = static_cast<int>(intf);
    }
    r.canonical = usbCanonical(r, r.usbInterface);
    return VI_SUCCESS;
}

// "inst0", "hislip0,4881", "gpib0,5": the keywords in lower case (they
// ignore case), HiSLIP's port; other device names as written. False for a
// HiSLIP name that is not "hislip<N>[,<port>]".
bool lanDevice(std::string_view field, ResourceName &r) {
    const std::string_view keywords[] = {"inst", "hislip", "gpib"};
    std::string_view keyword;
    // A keyword counts only with a digit right after it, so "inst0" matches but "instrument" does
    // not; in that case `keyword` stays empty and the name is kept as written.
    for (std::string_view k : keywords) {
        if (startsWithIgnoreCase(field, k) && field.size() > k.size() &&
            std::isdigit(static_cast<unsigned char>(field[k.size()]))) {
            keyword = k;
            break;
        }
    }
    // A name that begins with "hislip" but has no digit next is refused rather than taken as some
    // other device name.
    if (startsWithIgnoreCase(field, "hislip") && keyword != "hislip")
        return false;
    // Only the keyword is replaced: "HiSLIP0,4881" becomes "hislip0,4881". The port stays in the
    // text, so "hislip0" and "hislip0,4880" remain different names although both give port 4880.
    r.lanDevice = std::string(keyword) + std::string(field.substr(keyword.size()));
    if (keyword != "hislip")
        return true;
    std::string_view rest = field.substr(keyword.size());
    // Without a comma, find returns npos and substr(0, npos) takes the whole rest as the number;
    // the port then keeps its initial value.
    const size_t comma = rest.find(',');
    unsigned long n = 0, port = 4880;
    if (!parseDecimal(rest.substr(0, comma), 0xFFFF, n))
        return false;
    if (comma != std::string_view::npos && !parseDecimal(rest.substr(comma + 1), 0xFFFF, port))
        return false;
    r.port = static_cast<ViUInt16>(port);
    return true;
}

ViStatus parseTcpip(const std::vector<std::string_view> &f, ResourceName &r) {
    r.intfType = VI_INTF_TCPIP;
    std::vector<std::string_view> rest(f.begin() + 1, f.end());
    // The host is checked here, so that nothing else ever reaches a resolver.
    if (rest.empty() || lan::classifyHost(rest[0]) == lan::HostKind::Invalid)
        return VI_ERROR_INV_RSRC_NAME;
    // Copied as written, with the brackets of an IPv6 address, and used unchanged in the canonical
    // name.
    r.host = std::string(rest[0]);
    std::string prefix = "TCPIP" + std::to_string(r.board) + "::" + r.host + "::";
    // Tested before INSTR and the device name, so a last field "SOCKET" can never be taken as a
    // LAN device. Exactly host, port and class must be there.
    if (isClass(rest.back(), "SOCKET")) {
        // A socket needs its port; without one the class is no device name.
        unsigned long port = 0;
        if (rest.size() != 3 || !parseDecimal(rest[1], 0xFFFF, port))
            return VI_ERROR_INV_RSRC_NAME;
        r.port = static_cast<ViUInt16>(port);
        r.rsrcClass = "SOCKET";
        r.canonical = prefix + std::to_string(port) + "::SOCKET";
        return VI_SUCCESS;
    }
    // If the only field was "INSTR", it passed as a host above; removing it leaves nothing, and
    // the next test refuses the name.
    if (!rest.empty() && isClass(rest.back(), "INSTR"))
        rest.pop_back();
    if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1].empty()))
        return VI_ERROR_INV_RSRC_NAME;
    // A host alone means the device "inst0", so "TCPIP::host" and "TCPIP0::host::inst0::INSTR" get
    // the same canonical name.
    if (rest.size() == 1)
        r.lanDevice = "inst0";
    else if (!lanDevice(rest[1], r))
        return VI_ERROR_INV_RSRC_NAME;
    r.rsrcClass = "INSTR";
    r.canonical = prefix + r.lanDevice + "::INSTR";
    return VI_SUCCESS;
}

}  // namespace

// Works on a local result, so `out` is unchanged on failure, even when a parser has filled some
// members before giving up.
ViStatus parseResourceName(std::string_view text, ResourceName &out) {
    ResourceName r;
    if (text.empty())
        return VI_ERROR_INV_RSRC_NAME;
    std::vector<std::string_view> f;
    if (!splitFields(text, f)) {
        // The text could not be split, so its start alone decides between a malformed name of a
        // known interface and an interface that is not handled here.
        for (const char *keyword : {"ASRL", "GPIB", "USB", "TCPIP"}) {
            if (startsWithIgnoreCase(text, keyword))
                return VI_ERROR_INV_RSRC_NAME;
        }
        return VI_ERROR_RSRC_NFOUND;
    }
    // Stays in force when no keyword below matches, as for "VXI0::1::INSTR".
    ViStatus status = VI_ERROR_RSRC_NFOUND;
    if (startsWithIgnoreCase(f[0], "ASRL")) {
        status = parseAsrl(f, r);
    } else if (startsWithIgnoreCase(f[0], "GPIB")) {
        status = splitBoard(f[0], "GPIB", r.board) ? parseGpib(f, r) : VI_ERROR_INV_RSRC_NAME;
    } else if (startsWithIgnoreCase(f[0], "USB")) {
        status = splitBoard(f[0], "USB", r.board) ? parseUsb(f, r) : VI_ERROR_INV_RSRC_NAME;
    } else if (startsWithIgnoreCase(f[0], "TCPIP")) {
        status = splitBoard(f[0], "TCPIP", r.board) ? parseTcpip(f, r) : VI_ERROR_INV_RSRC_NAME;
    }
    if (status == VI_SUCCESS)
        out = std::move(r);
    return status;
}

// The shorter spelling of a name whose GPIB secondary address or USB interface number is 0:
// "GPIB0::5::0::INSTR" gives "GPIB0::5::INSTR". Empty when neither applies.
std::string equivalentName(const ResourceName &name) {
    if (name.intfType == VI_INTF_GPIB && name.secondary == 0)
        return "GPIB" + std::to_string(name.board) + "::" + std::to_string(name.primary) +
               "::INSTR";
    if (name.intfType == VI_INTF_USB && name.usbInterface == 0)
        return usbCanonical(name, -1);
    return {};
}

// Drops the USB interface number whatever its value, where equivalentName does so only for 0.
// Names of other interface types give an empty string.
std::string interfaceFreeName(const ResourceName &name) {
    return name.intfType == VI_INTF_USB ? usbCanonical(name, -1) : std::string();
}

}  // namespace pvisa
