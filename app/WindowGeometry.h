// Size, position and zoom state of the main window, kept between runs.
#pragma once

#include <cstdint>

namespace parlanto {

struct WindowGeometry {
    static constexpr int32_t kCentered = INT32_MIN;  // 0x80000000: no stored position
    enum Zoom : int32_t { Normal = 0, Minimised = 1, Maximised = 2 };

    int32_t Top = kCentered;
    int32_t Left = kCentered;
    int32_t Height = 350;
    int32_t Width = 550;
    int32_t Zoom = Normal;

    bool operator==(const WindowGeometry &) const = default;
};

}  // namespace parlanto
