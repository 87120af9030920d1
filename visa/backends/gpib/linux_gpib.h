// Boards of the Linux GPIB driver through its library, libgpib.so.0,
// loaded with dlopen when it is there: the runtime neither links against
// it nor needs it. PARLANTO_VISA_LIBGPIB names another file (an empty value:
// none).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "plusplus_adapter.h"

namespace pvisa::gpib {

struct LinuxGpibApi;

class LinuxGpib {
public:
    LinuxGpib();
    ~LinuxGpib();

    struct Listed {
        ViUInt16 board = 0;
        std::vector<GpibAddress> found;  // the listeners on the bus
    };

    // Loads the library if that has not happened, finds its boards (except
    // the numbers in `taken`, boards of "++" controllers) and the listeners on
    // each; a board's listeners are kept for a few seconds.
    void refresh(const std::vector<ViUInt16> &taken);
    std::vector<Listed> listed() const;
    bool hasBoard(ViUInt16 board) const;
    ViStatus open(const ResourceName &name, const AttrMap &initial,
                  std::unique_ptr<Instrument> &out);

private:
    std::shared_ptr<const LinuxGpibApi> api() const;

    mutable std::mutex m_mutex;
    std::string m_loadedPath;
    std::shared_ptr<const LinuxGpibApi> m_api;
    std::vector<Listed> m_listed;
    std::vector<std::chrono::steady_clock::time_point> m_listedAt;
};

// The driver's time-out code for a VISA time-out in ms: the nearest standard
// value not below it (T10us … T1000s), TNONE (0) for none or beyond 1000 s.
int timeoutCode(ViUInt32 ms);

}  // namespace pvisa::gpib
