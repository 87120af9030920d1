// Proof that another thread waits: it sleeps in the kernel. Tests wait for
// this instead of sleeping a while and hoping the other thread got there.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

// The calling thread's id, as /proc names it.
inline pid_t currentThreadId() {
    return pid_t(::syscall(SYS_gettid));
}

// Whether a thread of this process is asleep in the kernel (state S).
inline bool threadSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Returns once `ready()` holds and thread `*tid` (set by that thread when it
// starts) sleeps in the kernel. No time limit: a waiter that never gets
// there fails the test on its time limit.
template <class F>
void waitUntilSleeping(const std::atomic<pid_t> &tid, F ready) {
    while (tid == 0 || !ready() || !threadSleeping(tid))
        std::this_thread::yield();
}
