// The two records that describe the one instrument connection: the settings
// the user chooses and the state of the open session.
#pragma once

#include <cstdint>

#include "visa.h"

namespace parlanto {

// Field widths are part of the stored formats (preferences, setup files):
// keep them as they are.
struct ConnectionSettings {
    uint32_t tmo_value = 2000;
    int16_t io_prot = VI_PROT_NORMAL;
    uint8_t termchar = 0x0A;
    uint16_t termchar_en = 1;
    uint16_t send_end_en = 1;
    uint16_t suppress_end_en = 1;
    uint16_t autoquery = 0;
    uint16_t gtl_on_disconnect = 0;
    uint32_t baud = 9600;
    uint16_t data_bits = 8;
    uint16_t parity = VI_ASRL_PAR_NONE;
    uint16_t stop_bits = VI_ASRL_STOP_ONE;
    uint16_t flow_cntrl = VI_ASRL_FLOW_NONE;
    uint16_t end_in = VI_ASRL_END_NONE;
    uint16_t end_out = VI_ASRL_END_NONE;
    uint8_t xon_char = 0x11;
    uint8_t xoff_char = 0x13;
    uint8_t replace_char = 0x00;
    int16_t dtr_state = VI_STATE_UNASSERTED;

    bool operator==(const ConnectionSettings &) const = default;
};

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

}  // namespace parlanto
