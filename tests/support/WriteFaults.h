// Faults injected into the file writes of our own code. A test program linked
// with parlanto_writefaults has its calls of open, write, fsync and rename
// (those of our static libraries, not the toolkit's) pass through here, so a
// test can fill the disk half-way through a save or end the process at the
// moment the new file is named.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

namespace parlanto::test {

struct WriteFaults {
    // Writes to files under `folder` take `budget` bytes in all, the write that
    // reaches it only in part; every write after that fails with `error`.
    static void failWrites(const std::string &folder, size_t budget, int error = ENOSPC);
    // fsync of a file under `folder` fails with `error`.
    static void failFsync(const std::string &folder, int error = EIO);
    // The process kills itself with SIGKILL once `budget` bytes went into
    // files under `folder` (0: at the first write).
    static void dieWhileWriting(const std::string &folder, size_t budget);
    // The process kills itself with SIGKILL when a file is about to be
    // renamed to a name in `folder`.
    static void dieAtRename(const std::string &folder);
    // No more faults (a file system without unnamed files stays so).
    static void clear();
    // Whether the file system lacks unnamed files (O_TMPFILE fails with
    // EOPNOTSUPP), as some network file systems do.
    static void setUnnamedFiles(bool supported);
};

}  // namespace parlanto::test
