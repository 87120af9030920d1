// The two records that describe the one instrument connection: the settings
// the user chooses and the state of the open session.
#pragma once

#include <strings.h>
#include <cstdint>

#include <cstring>
#include <iterator>
#include <type_traits>

#include "visa.h"

namespace parlanto {

// What a field holds, as the stored formats write it.
enum class FieldType : uint8_t {
    Unsigned,   // an unsigned number
    Signed,     // a signed number
    Boolean,    // 0 or 1
    Character,  // a byte value; setup files write it as a signed byte
};

// The groups of fields, as setup files name their sections.
enum class FieldGroup : uint8_t { Generic, UserInterface, Serial };

// The connection settings, the one list of them: name (also the value name in
// the preferences and setup files), C++ type (its width is part of the stored
// formats), field type, group and default, in declared order.
#define PARLANTO_CONNECTION_FIELDS(X)                            \
    X(tmo_value, uint32_t, Unsigned, Generic, 2000)              \
    X(io_prot, int16_t, Signed, Generic, VI_PROT_NORMAL)         \
    X(termchar, uint8_t, Unsigned, Generic, 0x0A)                \
    X(termchar_en, uint16_t, Boolean, Generic, 1)                \
    X(send_end_en, uint16_t, Boolean, Generic, 1)                \
    X(suppress_end_en, uint16_t, Boolean, Generic, 1)            \
    X(autoquery, uint16_t, Boolean, UserInterface, 0)            \
    X(gtl_on_disconnect, uint16_t, Boolean, UserInterface, 0)    \
    X(baud, uint32_t, Unsigned, Serial, 9600)                    \
    X(data_bits, uint16_t, Unsigned, Serial, 8)                  \
    X(parity, uint16_t, Unsigned, Serial, VI_ASRL_PAR_NONE)      \
    X(stop_bits, uint16_t, Unsigned, Serial, VI_ASRL_STOP_ONE)   \
    X(flow_cntrl, uint16_t, Unsigned, Serial, VI_ASRL_FLOW_NONE) \
    X(end_in, uint16_t, Unsigned, Serial, VI_ASRL_END_NONE)      \
    X(end_out, uint16_t, Unsigned, Serial, VI_ASRL_END_NONE)     \
    X(xon_char, uint8_t, Character, Serial, 0x11)                \
    X(xoff_char, uint8_t, Character, Serial, 0x13)               \
    X(replace_char, uint8_t, Character, Serial, 0x00)            \
    X(dtr_state, int16_t, Signed, Serial, VI_STATE_UNASSERTED)

struct ConnectionSettings {
#define PARLANTO_DECLARE_FIELD(name, type, fieldType, group, value) type name = value;
    PARLANTO_CONNECTION_FIELDS(PARLANTO_DECLARE_FIELD)
#undef PARLANTO_DECLARE_FIELD

    bool operator==(const ConnectionSettings &) const = default;
};

// Names a field of ConnectionSettings.
enum class ConnectionField : uint8_t {
#define PARLANTO_FIELD_ID(name, type, fieldType, group, value) name,
    PARLANTO_CONNECTION_FIELDS(PARLANTO_FIELD_ID)
#undef PARLANTO_FIELD_ID
};

// One row of the field table.
struct ConnectionFieldInfo {
    ConnectionField id;
    const char *name;
    FieldType type;
    FieldGroup group;
    int width;  // bytes
    int64_t defaultValue;
    // The value (signed fields keep their sign), and the value cut to the
    // field's width.
    int64_t (*get)(const ConnectionSettings &);
    void (*set)(ConnectionSettings &, int64_t);
};

namespace detail {
template <auto Member>
int64_t getField(const ConnectionSettings &s) {
    return s.*Member;
}
template <auto Member>
void setField(ConnectionSettings &s, int64_t value) {
    s.*Member = static_cast<std::remove_reference_t<decltype(s.*Member)>>(value);
}
}  // namespace detail

// The nineteen fields in declared order; kConnectionFields[int(id)] is field id.
inline constexpr ConnectionFieldInfo kConnectionFields[] = {
#define PARLANTO_FIELD_ROW(name, type, fieldType, group, value) \
    {ConnectionField::name,                                     \
     #name,                                                     \
     FieldType::fieldType,                                      \
     FieldGroup::group,                                         \
     int(sizeof(type)),                                         \
     int64_t(value),                                            \
     &detail::getField<&ConnectionSettings::name>,              \
     &detail::setField<&ConnectionSettings::name>},
    PARLANTO_CONNECTION_FIELDS(PARLANTO_FIELD_ROW)
#undef PARLANTO_FIELD_ROW
};

inline constexpr int kConnectionFieldCount = int(std::size(kConnectionFields));
static_assert(kConnectionFieldCount == 19);

inline const ConnectionFieldInfo &fieldInfo(ConnectionField id) {
    return kConnectionFields[int(id)];
}

inline constexpr int kPatternSize = 512;   // 511 characters and a zero
inline constexpr int kResourceSize = 256;  // VISA's buffer size for names

struct SessionState {
    int32_t online = 0;
    ViSession vi = 0;
    char pattern[kPatternSize] = {};
    char resource[kResourceSize] = {};
    char alias[kResourceSize] = {};
    uint16_t type = 0;
};

// True when `resource`, a full resource name as viParseRsrcEx expands it,
// is a LAN raw socket ("TCPIP0::host::5025::SOCKET"): the name ends with
// its resource class.
inline bool is_socket_resource(const char *resource) {
    static constexpr char kSuffix[] = "::SOCKET";
    constexpr size_t n = sizeof kSuffix - 1;
    const size_t length = resource ? std::strlen(resource) : 0;
    return length > n && strncasecmp(resource + length - n, kSuffix, n) == 0;
}

}  // namespace parlanto
