// A read that waits forever in another thread, ended by viClose or
// viTerminate from this one.
#pragma once

#include <atomic>
#include <thread>

#include "VisaLibrary.h"
#include "thread_state.h"

// Returns the status the read ended with. The read is proven to wait (its
// thread sleeps in the kernel) before it is ended, so a close or terminate
// that came too early cannot pass for one that ended it.
inline ViStatus endBlockedRead(parlanto::VisaLibrary &lib, ViSession vi, bool close,
                               decltype(&viTerminate) terminate) {
    lib.viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    std::atomic<ViStatus> status{VI_SUCCESS};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = currentThreadId();
        char buf[64];
        ViUInt32 got = 0;
        status = lib.viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &got);
    });
    waitUntilSleeping(tid, [] { return true; });
    if (close)
        lib.viClose(vi);
    else
        terminate(vi, VI_NULL, VI_NULL);
    reader.join();
    return status;
}
