// Attribute table: width, scope, access and accepted values of every attribute.
#include <cstring>

#include "runtime.h"

namespace pvisa {

namespace {

// Width class of an attribute. It decides which numbers fitsWidth accepts, how many bytes
// writeValue puts in the caller's variable, and how setAttribute masks a value before storing it.
enum class Type { U8, U16, U32, I16, I32, Bool, U64, Str };

// Which sessions carry an attribute.
enum Scope : unsigned {
    // scopeOf maps an object to one of these single bits, or to 0, while a table row holds the OR
    // of the kinds that carry it, so a plain AND tells whether the attribute applies. A new kind
    // needs its own unused bit and a case in scopeOf.
    kRm = 1,
    kGpib = 2,
    kAsrl = 4,
    kUsb = 8,
    kTcpip = 16,
    kSocket = 32,
    kIntfc = 64,
    kUsbRaw = 128,
    // The unions add up: kMsg is 2+4+8+16+32 = 62, kInstr adds 64 and 128 to give 254, and kAll
    // adds kRm to give 255. INTFC and raw USB sessions therefore lack the message settings such as
    // the termination character.
    kMsg = kGpib | kAsrl | kUsb | kTcpip | kSocket,
    kInstr = kMsg | kIntfc | kUsbRaw,
    kAll = kInstr | kRm,
};

using Check = bool (*)(ViAttrState);

// One row per attribute. A writable row lives in the object's attrs map, seeded from initial. A
// read-only row is never stored: its value comes from the instrument or from the switch in
// getAttribute, so a new read-only row needs a case there unless only an instrument can answer it.
struct AttrDef {
    ViAttr id;
    Type type;
    unsigned scope;
    bool writable;
    // Copied into attrs without passing check or the width mask, so it must be a valid value
    // already. Read-only rows leave it at 0 and nothing reads it.
    ViAttrState initial;
    Check check;  // nullptr: any value of the width
};

// For line states that can be set. VI_STATE_UNKNOWN is -1 and arrives as a large unsigned number,
// so it is refused here although the 16-bit width would admit it.
bool oneOrZero(ViAttrState v) {
    return v <= 1;
}
bool dataBits(ViAttrState v) {
    return v >= 5 && v <= 8;
}
bool parity(ViAttrState v) {
    return v <= VI_ASRL_PAR_SPACE;
}
// The constants are 10, 15 and 20, with gaps between them, so they are compared one by one instead
// of as a range.
bool stopBits(ViAttrState v) {
    return v == VI_ASRL_STOP_ONE || v == VI_ASRL_STOP_ONE5 || v == VI_ASRL_STOP_TWO;
}
// Flow control is a set of bits that may be combined: XON/XOFF (1) with RTS/CTS (2) gives 3 and
// passes, while 8 has a bit outside the mask and fails. The mask is widened before it is inverted
// so that the upper bits are tested too.
bool flow(ViAttrState v) {
    return (v &
            ~ViAttrState(VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS | VI_ASRL_FLOW_DTR_DSR)) == 0;
}
// Input stops at TERMCHAR (2); BREAK (3) is accepted for output only, by endOut below.
bool endIn(ViAttrState v) {
    return v <= VI_ASRL_END_TERMCHAR;
}
bool endOut(ViAttrState v) {
    return v <= VI_ASRL_END_BREAK;
}
bool baud(ViAttrState v) {
    return v >= 1 && v <= 4000000;
}
bool readBufMode(ViAttrState v) {
    return v == VI_FLUSH_ON_ACCESS || v == VI_FLUSH_DISABLE;
}
bool writeBufMode(ViAttrState v) {
    return v == VI_FLUSH_ON_ACCESS || v == VI_FLUSH_WHEN_FULL;
}
// The cast makes both forms of -1, 0xFFFF and the full 64-bit sign extension, compare equal to
// VI_TRIG_SW.
bool trigId(ViAttrState v) {
    return static_cast<ViInt16>(v) == VI_TRIG_SW;
}
// Read as signed so that a negative length is refused: 0xFFFF fits the width but becomes -1 here.
// The cast drops upper bits, which is sound only because setAttribute tests the width first.
bool breakLen(ViAttrState v) {
    ViInt16 s = static_cast<ViInt16>(v);
    return s >= 1 && s <= 500;
}
// Only zero needs refusing here; the upper limit comes from the 32-bit width.
bool queueLength(ViAttrState v) {
    return v >= 1;
}
bool hislipMessageKb(ViAttrState v) {
    return v >= 1;
}

// findAttr takes the first row with a matching id, so an id must appear once. Differences between
// kinds of session go into the scope or into ioProtOk, not into a second row.
const AttrDef kAttrs[] = {
    // Identity and state (read-only, computed).
    {VI_ATTR_RSRC_CLASS, Type::Str, kAll, false, 0, nullptr},
    {VI_ATTR_RSRC_NAME, Type::Str, kAll, false, 0, nullptr},
    {VI_ATTR_RSRC_IMPL_VERSION, Type::U32, kAll, false, 0, nullptr},
    {VI_ATTR_RSRC_LOCK_STATE, Type::U32, kAll, false, 0, nullptr},
    {VI_ATTR_RSRC_SPEC_VERSION, Type::U32, kAll, false, 0, nullptr},
    {VI_ATTR_RSRC_MANF_NAME, Type::Str, kAll, false, 0, nullptr},
    {VI_ATTR_RSRC_MANF_ID, Type::U16, kAll, false, 0, nullptr},
    {VI_ATTR_RM_SESSION, Type::U32, kInstr, false, 0, nullptr},
    {VI_ATTR_INTF_TYPE, Type::U16, kInstr, false, 0, nullptr},
    {VI_ATTR_INTF_NUM, Type::U16, kInstr, false, 0, nullptr},
    {VI_ATTR_INTF_INST_NAME, Type::Str, kInstr, false, 0, nullptr},
    {VI_ATTR_GPIB_PRIMARY_ADDR, Type::U16, kGpib | kIntfc, false, 0, nullptr},
    {VI_ATTR_GPIB_SECONDARY_ADDR, Type::U16, kGpib | kIntfc, false, 0, nullptr},
    // REN is recorded for USB too: USB488 devices have the line as a message.
    {VI_ATTR_GPIB_REN_STATE, Type::I16, kGpib | kIntfc | kUsb, false, 0, nullptr},
    {VI_ATTR_MANF_ID, Type::U16, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_MODEL_CODE, Type::U16, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_MANF_NAME, Type::Str, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_MODEL_NAME, Type::Str, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_USB_SERIAL_NUM, Type::Str, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_USB_INTFC_NUM, Type::I16, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_USB_PROTOCOL, Type::I16, kUsb | kUsbRaw, false, 0, nullptr},
    {VI_ATTR_TCPIP_ADDR, Type::Str, kTcpip | kSocket, false, 0, nullptr},
    {VI_ATTR_TCPIP_HOSTNAME, Type::Str, kTcpip | kSocket, false, 0, nullptr},
    {VI_ATTR_TCPIP_DEVICE_NAME, Type::Str, kTcpip, false, 0, nullptr},
    {VI_ATTR_TCPIP_PORT, Type::U16, kSocket, false, 0, nullptr},
    {VI_ATTR_TCPIP_IS_HISLIP, Type::Bool, kTcpip, false, 0, nullptr},
    {VI_ATTR_TCPIP_HISLIP_VERSION, Type::U32, kTcpip, false, 0, nullptr},
    {VI_ATTR_4882_COMPLIANT, Type::Bool, kGpib | kUsb | kTcpip, false, 0, nullptr},
    {VI_ATTR_RD_BUF_SIZE, Type::U32, kMsg, false, 0, nullptr},
    {VI_ATTR_WR_BUF_SIZE, Type::U32, kMsg, false, 0, nullptr},
    {VI_ATTR_ASRL_AVAIL_NUM, Type::U32, kAsrl, false, 0, nullptr},
    {VI_ATTR_ASRL_CTS_STATE, Type::I16, kAsrl, false, 0, nullptr},
    {VI_ATTR_ASRL_DCD_STATE, Type::I16, kAsrl, false, 0, nullptr},
    {VI_ATTR_ASRL_DSR_STATE, Type::I16, kAsrl, false, 0, nullptr},
    {VI_ATTR_ASRL_RI_STATE, Type::I16, kAsrl, false, 0, nullptr},
    {VI_ATTR_ASRL_WIRE_MODE, Type::I16, kAsrl, false, 0, nullptr},
    // Stored settings.
    {VI_ATTR_TMO_VALUE, Type::U32, kAll, true, 2000, nullptr},
    {VI_ATTR_MAX_QUEUE_LENGTH, Type::U32, kAll, true, 50, queueLength},
    {VI_ATTR_USER_DATA_32, Type::U32, kAll, true, 0, nullptr},
    {VI_ATTR_USER_DATA_64, Type::U64, kAll, true, 0, nullptr},
    {VI_ATTR_SEND_END_EN, Type::Bool, kMsg, true, VI_TRUE, nullptr},
    {VI_ATTR_TERMCHAR, Type::U8, kMsg, true, '\n', nullptr},
    {VI_ATTR_TERMCHAR_EN, Type::Bool, kMsg, true, VI_FALSE, nullptr},
    {VI_ATTR_SUPPRESS_END_EN, Type::Bool, kMsg, true, VI_FALSE, nullptr},
    {VI_ATTR_IO_PROT, Type::U16, kMsg, true, VI_PROT_NORMAL, nullptr},
    {VI_ATTR_TRIG_ID, Type::I16, kMsg, true, static_cast<ViAttrState>(-1), trigId},
    {VI_ATTR_RD_BUF_OPER_MODE, Type::U16, kMsg, true, VI_FLUSH_DISABLE, readBufMode},
    {VI_ATTR_WR_BUF_OPER_MODE, Type::U16, kMsg, true, VI_FLUSH_WHEN_FULL, writeBufMode},
    {VI_ATTR_DMA_ALLOW_EN, Type::Bool, kMsg, true, VI_FALSE, nullptr},
    {VI_ATTR_FILE_APPEND_EN, Type::Bool, kMsg, true, VI_FALSE, nullptr},
    {VI_ATTR_GPIB_READDR_EN, Type::Bool, kGpib, true, VI_TRUE, nullptr},
    {VI_ATTR_GPIB_UNADDR_EN, Type::Bool, kGpib, true, VI_FALSE, nullptr},
    {VI_ATTR_USB_MAX_INTR_SIZE, Type::U16, kUsb | kUsbRaw, true, 0, nullptr},
    {VI_ATTR_TCPIP_NODELAY, Type::Bool, kSocket, true, VI_TRUE, nullptr},
    {VI_ATTR_TCPIP_KEEPALIVE, Type::Bool, kTcpip | kSocket, true, VI_FALSE, nullptr},
    // HiSLIP: the mode the instrument suggests is taken at open, the largest
    // message this side takes (1 MiB) announced then.
    {VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, Type::Bool, kTcpip, true, VI_FALSE, nullptr},
    {VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, Type::U32, kTcpip, true, 1024, hislipMessageKb},
    {VI_ATTR_ASRL_BAUD, Type::U32, kAsrl, true, 9600, baud},
    {VI_ATTR_ASRL_DATA_BITS, Type::U16, kAsrl, true, 8, dataBits},
    {VI_ATTR_ASRL_PARITY, Type::U16, kAsrl, true, VI_ASRL_PAR_NONE, parity},
    {VI_ATTR_ASRL_STOP_BITS, Type::U16, kAsrl, true, VI_ASRL_STOP_ONE, stopBits},
    {VI_ATTR_ASRL_FLOW_CNTRL, Type::U16, kAsrl, true, VI_ASRL_FLOW_NONE, flow},
    {VI_ATTR_ASRL_END_IN, Type::U16, kAsrl, true, VI_ASRL_END_TERMCHAR, endIn},
    {VI_ATTR_ASRL_END_OUT, Type::U16, kAsrl, true, VI_ASRL_END_NONE, endOut},
    {VI_ATTR_ASRL_XON_CHAR, Type::U8, kAsrl, true, 0x11, nullptr},
    {VI_ATTR_ASRL_XOFF_CHAR, Type::U8, kAsrl, true, 0x13, nullptr},
    {VI_ATTR_ASRL_REPLACE_CHAR, Type::U8, kAsrl, true, 0, nullptr},
    {VI_ATTR_ASRL_DTR_STATE, Type::I16, kAsrl, true, VI_STATE_ASSERTED, oneOrZero},
    {VI_ATTR_ASRL_RTS_STATE, Type::I16, kAsrl, true, VI_STATE_ASSERTED, oneOrZero},
    {VI_ATTR_ASRL_BREAK_STATE, Type::I16, kAsrl, true, VI_STATE_UNASSERTED, oneOrZero},
    {VI_ATTR_ASRL_BREAK_LEN, Type::I16, kAsrl, true, 250, breakLen},
    {VI_ATTR_ASRL_ALLOW_TRANSMIT, Type::Bool, kAsrl, true, VI_TRUE, nullptr},
};

// Linear search. The pointer refers to the static table and stays valid; nullptr means the id is
// unknown, which callers must test before using the row.
const AttrDef *findAttr(ViAttr id) {
    for (const AttrDef &d : kAttrs) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

// Gives the single scope bit of an object. With 0, for other kinds of object or interface, no row
// matches and every get or set ends in VI_ERROR_NSUP_ATTR.
unsigned scopeOf(const Object &obj) {
    if (obj.kind == Kind::Rm)
        return kRm;
    if (obj.kind != Kind::Session)
        return 0;
    const ResourceName &n = static_cast<const Session &>(obj).name;
    // Tested before the interface type, because an INTFC session also has one and would otherwise
    // be taken for an instrument on that bus.
    if (n.rsrcClass == "INTFC")
        return kIntfc;
    switch (n.intfType) {
        case VI_INTF_GPIB:
            return kGpib;
        case VI_INTF_ASRL:
            return kAsrl;
        case VI_INTF_USB:
            return n.rsrcClass == "RAW" ? kUsbRaw : kUsb;
        case VI_INTF_TCPIP:
            return n.rsrcClass == "SOCKET" ? kSocket : kTcpip;
    }
    return 0;
}

// A value fits the width when its upper bits are zero or, for signed
// attributes, a sign extension (ctypes clients pass -1 as 0xFFFF...).
bool fitsWidth(Type t, ViAttrState v) {
    switch (t) {
        case Type::U8:
            return v <= 0xFF;
        case Type::U16:
            return v <= 0xFFFF;
        case Type::Bool:
            // A boolean is stored in 16 bits, yet just 0 and 1 are accepted; 2 is refused and not
            // treated as true.
            return v <= 1;
        case Type::U32:
            return v <= 0xFFFFFFFFull;
        case Type::I16:
            // Two ranges pass: 0 to 0xFFFF, and the sign extensions of -32768 to -1. So -1 is
            // accepted as 0xFFFF or as 0xFFFFFFFFFFFFFFFF, while 0x10000 is refused.
            return v <= 0xFFFF || v >= 0xFFFFFFFFFFFF8000ull;
        case Type::I32:
            return v <= 0xFFFFFFFFull || v >= 0xFFFFFFFF80000000ull;
        case Type::U64:
            return true;
        case Type::Str:
            // Strings cannot be passed as a number, so no value fits.
            return false;
    }
    return false;
}

// The accepted protocols depend on the kind of session, which a Check function cannot see as it
// gets the value alone. The switch compares whole values, so scope must be a single bit from
// scopeOf, not a union such as kMsg.
bool ioProtOk(unsigned scope, ViAttrState v) {
    switch (scope) {
        case kGpib:
            return v == VI_PROT_NORMAL || v == VI_PROT_HS488;
        case kAsrl:
        case kSocket:
            return v == VI_PROT_NORMAL || v == VI_PROT_4882_STRS;
        case kUsb:
            return v == VI_PROT_NORMAL || v == VI_PROT_USBTMC_VENDOR;
        default:
            return v == VI_PROT_NORMAL;
    }
}

// Cuts the text to VI_FIND_BUFLEN - 1 characters and adds the terminator, so the caller's buffer
// needs room for up to VI_FIND_BUFLEN bytes. With the usual 256, a text of 300 characters leaves
// 255 and a NUL.
void writeString(void *out, const std::string &s) {
    char *dst = static_cast<char *>(out);
    size_t n = s.size() < VI_FIND_BUFLEN - 1 ? s.size() : VI_FIND_BUFLEN - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Narrows the value first and then copies exactly that many bytes: a wider write would overrun the
// caller's variable. memcpy also spares out from having to be aligned.
void writeValue(void *out, Type t, ViAttrState v) {
    switch (t) {
        case Type::U8: {
            ViUInt8 x = static_cast<ViUInt8>(v);
            std::memcpy(out, &x, sizeof x);
            break;
        }
        case Type::U16:
        case Type::I16:
        // Signed and unsigned share the same bits, so a stored 0xFFFF reads back as -1 through a
        // ViInt16. ViBoolean is 16 bits wide as well.
        case Type::Bool: {
            ViUInt16 x = static_cast<ViUInt16>(v);
            std::memcpy(out, &x, sizeof x);
            break;
        }
        case Type::U32:
        case Type::I32: {
            ViUInt32 x = static_cast<ViUInt32>(v);
            std::memcpy(out, &x, sizeof x);
            break;
        }
        case Type::U64:
            std::memcpy(out, &v, sizeof v);
            break;
        // Writes nothing; callers send strings to writeString instead.
        case Type::Str:
            break;
    }
}

// Pads to four digits, so 0x1AB becomes "0x01AB". That is six characters and a NUL, which fit in
// buf.
std::string hex4(ViUInt16 v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

}  // namespace

void initRmAttributes(Object &rm) {
    for (const AttrDef &d : kAttrs) {
        // Of the writable rows, only those with scope kAll include the resource manager: timeout,
        // queue length and the two user data values.
        if (d.writable && (d.scope & kRm))
            rm.attrs[d.id] = d.initial;
    }
}

// The scope is worked out from s.name, so the name must be filled in before this call. The
// defaults go straight into attrs: the instrument is not told and maxQueueLength is not touched
// here.
void initSessionAttributes(Session &s) {
    unsigned scope = scopeOf(s);
    for (const AttrDef &d : kAttrs) {
        if (d.writable && (d.scope & scope))
            s.attrs[d.id] = d.initial;
    }
}

// Gathers the stored settings a transfer needs into one value, so attributes changed later do not
// alter a copy already taken.
IoSettings ioSettings(const Session &s) {
    // Uses find because s is const and a lookup must not add entries. A setting this kind of
    // session lacks reads as 0, for example the termination character of an INTFC session.
    auto at = [&](ViAttr a) {
        auto it = s.attrs.find(a);
        return it == s.attrs.end() ? ViAttrState(0) : it->second;
    };
    IoSettings io;
    io.tmoValue = static_cast<ViUInt32>(at(VI_ATTR_TMO_VALUE));
    io.termChar = static_cast<ViUInt8>(at(VI_ATTR_TERMCHAR));
    io.termCharEn = at(VI_ATTR_TERMCHAR_EN) != 0;
    io.sendEndEn = at(VI_ATTR_SEND_END_EN) != 0;
    io.suppressEndEn = at(VI_ATTR_SUPPRESS_END_EN) != 0;
    io.intfType = s.name.intfType;
    io.ioProt = static_cast<ViUInt16>(at(VI_ATTR_IO_PROT));
    // Other interfaces have no such attributes, so these two fields keep the defaults of
    // IoSettings instead of being overwritten with 0.
    if (s.name.intfType == VI_INTF_ASRL) {
        io.asrlEndIn = static_cast<ViUInt16>(at(VI_ATTR_ASRL_END_IN));
        io.asrlEndOut = static_cast<ViUInt16>(at(VI_ATTR_ASRL_END_OUT));
    }
    return io;
}

// Tests the width alone, not the accepted values; an unknown attribute gives false.
bool attributeValueFits(ViAttr attr, ViAttrState value) {
    const AttrDef *d = findAttr(attr);
    return d && fitsWidth(d->type, value);
}

// Looks for the value in three places in turn: the live instrument, then the stored settings, then
// what can be computed from the resource name and the runtime. On an error nothing is written to
// out.
ViStatus getAttribute(ViObject handle, Object &obj, ViAttr attr, void *out) {
    const AttrDef *d = findAttr(attr);
    unsigned scope = scopeOf(obj);
    if (!d || !(d->scope & scope))
        return VI_ERROR_NSUP_ATTR;
    // Comes after the support test, so an unsupported attribute gives VI_ERROR_NSUP_ATTR even when
    // out is null.
    if (!out)
        return VI_ERROR_INV_PARAMETER;
    Session *live = obj.kind == Kind::Session ? static_cast<Session *>(&obj) : nullptr;
    if (live && live->instrument) {
        AttrValue value;
        // An empty optional means the instrument has no answer and the search goes on below. A
        // status, even an error, is final and hides any stored or computed value.
        if (std::optional<ViStatus> st = live->instrument->getAttribute(attr, value)) {
            if (*st < VI_SUCCESS)
                return *st;
            if (d->type == Type::Str)
                writeString(out, value.text);
            else
                writeValue(out, d->type, value.number);
            // Returned as it came, so a positive completion or warning code reaches the caller
            // along with the value.
            return *st;
        }
    }
    if (d->writable) {
        writeValue(out, d->type, obj.attrs[attr]);
        return VI_SUCCESS;
    }
    Runtime &rt = Runtime::instance();
    const Session *s = obj.kind == Kind::Session ? static_cast<Session *>(&obj) : nullptr;
    // Null for the resource manager. Cases below that use n without a test belong to rows whose
    // scope leaves out kRm; giving such a row kRm would dereference null here.
    const ResourceName *n = s ? &s->name : nullptr;
    ViAttrState v = 0;
    std::string str;
    switch (attr) {
        case VI_ATTR_RSRC_CLASS:
            str = n ? n->rsrcClass : "INSTR";
            break;
        case VI_ATTR_RSRC_NAME:
            str = n ? n->canonical : "::INSTR0::RM";
            break;
        case VI_ATTR_RSRC_IMPL_VERSION: {
            ViVersion version = 0;
            if (ViStatus st = rt.implVersion(version); st != VI_SUCCESS)
                return st;
            v = version;
            break;
        }
        case VI_ATTR_RSRC_SPEC_VERSION:
            v = VI_SPEC_VERSION;
            break;
        case VI_ATTR_RSRC_MANF_NAME:
            str = kManufacturerName;
            break;
        case VI_ATTR_RSRC_MANF_ID:
            v = kManufacturerId;
            break;
        case VI_ATTR_RSRC_LOCK_STATE:
            if (n) {
                v = s->instrument->externalLock();
                // The runtime's own lock table, kept by canonical name, is consulted only when the
                // instrument reports no external lock. For the resource manager v stays 0, which
                // is VI_NO_LOCK.
                if (v == VI_NO_LOCK)
                    v = rt.lockState(n->canonical);
            }
            break;
        case VI_ATTR_RM_SESSION:
            v = obj.rm;
            break;
        case VI_ATTR_INTF_TYPE:
            v = n->intfType;
            break;
        case VI_ATTR_INTF_NUM:
            v = n->board;
            break;
        case VI_ATTR_INTF_INST_NAME:
            return VI_ERROR_NSUP_ATTR;  // only the backend knows
        case VI_ATTR_GPIB_PRIMARY_ADDR:
            // A negative number in the name stands for an absent part: the primary address and the
            // USB interface then read as 0, the secondary as VI_NO_SEC_ADDR.
            v = n->primary < 0 ? 0 : n->primary;
            break;
        case VI_ATTR_GPIB_SECONDARY_ADDR:
            v = n->secondary < 0 ? VI_NO_SEC_ADDR : n->secondary;
            break;
        case VI_ATTR_GPIB_REN_STATE:
            v = static_cast<ViUInt16>(VI_STATE_UNKNOWN);
            break;
        case VI_ATTR_MANF_ID:
            v = n->vendorId;
            break;
        case VI_ATTR_MODEL_CODE:
            v = n->productId;
            break;
        case VI_ATTR_MANF_NAME:
            // Reached when the instrument supplied no name; the id from the resource name stands
            // in for it as text.
            str = hex4(n->vendorId);
            break;
        case VI_ATTR_MODEL_NAME:
            str = hex4(n->productId);
            break;
        case VI_ATTR_USB_SERIAL_NUM:
            str = n->serial;
            break;
        case VI_ATTR_USB_INTFC_NUM:
            v = n->usbInterface < 0 ? 0 : n->usbInterface;
            break;
        case VI_ATTR_USB_PROTOCOL:
            v = 1;  // USB488
            break;
        case VI_ATTR_TCPIP_ADDR:
        case VI_ATTR_TCPIP_HOSTNAME:
            str = n->host;
            break;
        case VI_ATTR_TCPIP_DEVICE_NAME:
            str = n->lanDevice;
            break;
        case VI_ATTR_TCPIP_PORT:
            v = n->port;
            break;
        case VI_ATTR_TCPIP_IS_HISLIP:
            v = VI_FALSE;  // a HiSLIP instrument says otherwise
            break;
        case VI_ATTR_4882_COMPLIANT:
            v = VI_TRUE;
            break;
        case VI_ATTR_RD_BUF_SIZE:
        case VI_ATTR_WR_BUF_SIZE:
            v = 4096;
            break;
        case VI_ATTR_ASRL_AVAIL_NUM:
            v = 0;
            break;
        case VI_ATTR_ASRL_CTS_STATE:
        case VI_ATTR_ASRL_DCD_STATE:
        case VI_ATTR_ASRL_DSR_STATE:
        case VI_ATTR_ASRL_RI_STATE:
            v = static_cast<ViUInt16>(VI_STATE_UNKNOWN);
            break;
        case VI_ATTR_ASRL_WIRE_MODE:
            v = VI_ASRL_WIRE_232_DTE;
            break;
        default:
            // Also the end for a row without a case, such as VI_ATTR_TCPIP_HISLIP_VERSION, which
            // only an instrument can answer.
            return VI_ERROR_NSUP_ATTR;
    }
    (void)handle;
    if (d->type == Type::Str)
        writeString(out, str);
    else
        writeValue(out, d->type, v);
    return VI_SUCCESS;
}

// Every test comes before the first change, and the instrument is asked before anything is stored,
// so a refused value leaves the old one in place.
ViStatus setAttribute(Object &obj, ViAttr attr, ViAttrState value) {
    const AttrDef *d = findAttr(attr);
    unsigned scope = scopeOf(obj);
    if (!d || !(d->scope & scope))
        return VI_ERROR_NSUP_ATTR;
    if (!d->writable)
        return VI_ERROR_ATTR_READONLY;
    // The width goes first because some checks cast to 16 bits: a break length of 0x10001 would
    // look like 1 to breakLen, but is refused here.
    if (!attributeValueFits(attr, value) || (d->check && !d->check(value)))
        return VI_ERROR_NSUP_ATTR_STATE;
    if (attr == VI_ATTR_IO_PROT && !ioProtOk(scope, value))
        return VI_ERROR_NSUP_ATTR_STATE;
    ViStatus hookStatus = VI_SUCCESS;
    if (obj.kind == Kind::Session) {
        Session &s = static_cast<Session &>(obj);
        hookStatus = s.instrument->setAttribute(attr, value);
        // Only negative codes are failures. A positive one lets the value be stored and is
        // returned at the end.
        if (hookStatus < VI_SUCCESS)
            return hookStatus;
        // The session keeps this limit in a field of its own too, and both copies must change
        // together.
        if (attr == VI_ATTR_MAX_QUEUE_LENGTH)
            s.maxQueueLength = static_cast<ViUInt32>(value);
    }
    // Keep the value in its own width so reads give back what fits.
    switch (d->type) {
        // Drops the sign extension that fitsWidth let through: -1 for a 16-bit attribute is kept
        // as 0xFFFF.
        case Type::U8:
            value &= 0xFF;
            break;
        case Type::U16:
        case Type::I16:
        case Type::Bool:
            value &= 0xFFFF;
            break;
        case Type::U32:
        case Type::I32:
            value &= 0xFFFFFFFFull;
            break;
        default:
            // 64-bit values stay whole; strings never get this far because fitsWidth refuses them.
            break;
    }
    obj.attrs[attr] = value;
    return hookStatus;
}

}  // namespace pvisa
