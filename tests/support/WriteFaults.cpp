/*
 * Stands between the program and four file calls, and makes them fail or kill the process on
 * demand. The WriteFaults functions store one fault in g_state; each __wrap_ function checks it
 * and otherwise hands the call to its __real_ counterpart. Writes and fsyncs are matched to the
 * folder through their descriptor, renames through the target path.
 */
#include "WriteFaults.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

extern "C" {
// The linker's --wrap option sends calls of open to __wrap_open and binds __real_open to the
// library's own function; likewise for the others.
int __real_open(const char *path, int flags, ...);
ssize_t __real_write(int fd, const void *data, size_t size);
int __real_fsync(int fd);
int __real_rename(const char *from, const char *to);
}

namespace parlanto::test {

namespace {

enum class Fault { None, FailWrites, FailFsync, DieWhileWriting, DieAtRename };

struct State {
    Fault fault = Fault::None;
    std::string folder;  // with a final '/'
    size_t budget = 0;
    int error = 0;
} g_state;
bool g_unnamedFiles = true;

bool isUnder(const char *path) {
    return path && strncmp(path, g_state.folder.c_str(), g_state.folder.size()) == 0;
}

// Whether the descriptor is a regular file under the folder; an unnamed file
// shows as "<folder>/#<inode> (deleted)".
bool fdIsUnder(int fd) {
    // Pipes, sockets and terminals pass untouched, so a test's output does not use up the budget.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    // The kernel reports an absolute path with links resolved, so the armed folder must be given
    // in that form to match. readlink() adds no final zero.
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    return isUnder(path);
}

void arm(Fault fault, const std::string &folder, size_t budget, int error) {
    g_state.fault = fault;
    // The final slash keeps "/tmp/a" from matching "/tmp/ab/x". An empty folder stays empty and
    // matches every path.
    g_state.folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    g_state.budget = budget;
    g_state.error = error;
}

}  // namespace

void WriteFaults::failWrites(const std::string &folder, size_t budget, int error) {
    arm(Fault::FailWrites, folder, budget, error);
}
void WriteFaults::failFsync(const std::string &folder, int error) {
    arm(Fault::FailFsync, folder, 0, error);
}
void WriteFaults::dieWhileWriting(const std::string &folder, size_t budget) {
    arm(Fault::DieWhileWriting, folder, budget, 0);
}
void WriteFaults::dieAtRename(const std::string &folder) {
    arm(Fault::DieAtRename, folder, 0, 0);
}
void WriteFaults::clear() {
    g_state = State();
}
void WriteFaults::setUnnamedFiles(bool supported) {
    g_unnamedFiles = supported;
}

}  // namespace parlanto::test

using parlanto::test::Fault;
using parlanto::test::g_state;
using parlanto::test::g_unnamedFiles;

extern "C" int __wrap_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // O_TMPFILE shares bits with O_DIRECTORY, so all its bits are compared. The mode is fetched
    // only when the flags require the caller to pass one.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (!g_unnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_write(int fd, const void *data, size_t size) {
    const bool limited =
        g_state.fault == Fault::FailWrites || g_state.fault == Fault::DieWhileWriting;
    if (!limited || size == 0 || !parlanto::test::fdIsUnder(fd))
        return __real_write(fd, data, size);
    if (g_state.budget == 0) {
        if (g_state.fault == Fault::DieWhileWriting)
            raise(SIGKILL);
        errno = g_state.error;
        return -1;
    }
    // With a budget of 10, two writes of 8 bytes return 8 and then 2; the next non-empty write
    // finds 0 left and fails or kills the process.
    const size_t allowed = size < g_state.budget ? size : g_state.budget;
    const ssize_t n = __real_write(fd, data, allowed);
    if (n > 0)
        g_state.budget -= size_t(n);
    return n;
}

extern "C" int __wrap_fsync(int fd) {
    if (g_state.fault == Fault::FailFsync && parlanto::test::fdIsUnder(fd)) {
        errno = g_state.error;
        return -1;
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char *from, const char *to) {
    // The process dies before the real rename, so whatever had the target name is still in place.
    if (g_state.fault == Fault::DieAtRename && parlanto::test::isUnder(to))
        raise(SIGKILL);
    return __real_rename(from, to);
}
