// A read that waits forever in another thread, ended by viClose or
// viTerminate from this one.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "VisaLibrary.h"

// Returns the status the read ended with. A terminate that comes before the
// read has started ends nothing, so it is repeated until the read is over.
inline ViStatus endBlockedRead(parlanto::VisaLibrary &lib, ViSession vi, bool close,
                               decltype(&viTerminate) terminate) {
    lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    std::atomic<ViStatus> status{VI_SUCCESS};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[64];
        ViUInt32 got = 0;
        status = lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it start waiting
    if (close)
        lib.viClose(vi);
    while (!close && !done) {
        terminate(vi, VI_NULL, VI_NULL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    return status;
}
