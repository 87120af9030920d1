// Replacing a file so that a reader, a crash or a full disk sees the old file
// or the new one, never a part of either, and no temporary file is left.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Creates a new file in the folder of `target`, has `fill` write it (returns 0
// or a system error number), flushes it to disk and renames it over `target`,
// then flushes the folder. `target` is the file itself, not a link to it.
// `mode` gives the permission bits of the new file; -1 means 0666 less the
// umask, as for any new file.
//
// The new file has no name while it is written (O_TMPFILE), so a process
// killed then leaves nothing behind; it is named "<target>.tmp-XXXXXX" just
// before the rename (where the file system has no unnamed files, it is
// written under that name). Naming and renaming hold a lock on the folder,
// and a save removes the temporary files of earlier saves of `target` that
// were killed in between. On any failure nothing new is left and `target` is
// as it was. Returns 0 or the system error number.
int replace_file(const std::string &target, const std::function<int(int fd)> &fill, int mode = -1);

// Writes all of `size` bytes, going on after EINTR and short writes.
// Returns 0 or the system error number.
int write_all(int fd, const char *data, size_t size);

}  // namespace platform
