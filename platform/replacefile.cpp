#include "replacefile.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char kTemporaryInfix[] = ".tmp-";
constexpr size_t kTemporarySuffixLength = 6;

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new named file beside `target`, 0666 less the umask; -1 with errno set
// when none can be created.
int createNamed(const std::string &target, std::string *name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::minstd_rand random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = target + kTemporaryInfix;
        for (size_t i = 0; i < kTemporarySuffixLength; ++i)
            *name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd =
            ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed file `fd` a free name beside `target`.
int nameUnnamed(int fd, const std::string &target, std::string *name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::minstd_rand random(seed());
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = target + kTemporaryInfix;
        for (size_t i = 0; i < kTemporarySuffixLength; ++i)
            *name += kLetters[random() % (sizeof kLetters - 1)];
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Removes "<target>.tmp-XXXXXX" files but `own`: those of a save that was
// killed after naming its file. Called with the folder locked, so no save is
// between naming and renaming one (where there are no unnamed files, a save
// that writes its named file at this moment loses it and fails).
void removeStaleTemporaries(const std::string &folder, const std::string &target,
                            const std::string &own) {
    const std::string prefix = target.substr(target.rfind('/') + 1) + kTemporaryInfix;
    const std::string_view ownName = std::string_view(own).substr(own.rfind('/') + 1);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + kTemporarySuffixLength ||
            name.substr(0, prefix.size()) != prefix)
            continue;
        bool ours = true;
        for (char c : name.substr(prefix.size()))
            ours = ours &&
                   ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        struct stat st;
        const std::string file = folder + "/" + std::string(name);
        if (ours && name != ownName && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(file.c_str());
    }
    ::closedir(dir);
}

// Holds an exclusive lock on a folder (flock on the folder itself) while
// files are named, renamed or removed in it; none where the folder cannot be
// opened for reading.
class FolderLock {
public:
    explicit FolderLock(const std::string &folder)
        : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (m_fd >= 0)
            ::close(m_fd);  // releases the lock
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int m_fd;
};

}  // namespace

int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        data += written;
        size -= size_t(written);
    }
    return 0;
}

int replace_file(const std::string &target, const std::function<int(int fd)> &fill, int mode) {
    const std::string folder = folderOf(target);
    std::string name;
    bool named = false;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // No unnamed files here (an older kernel, some network file systems).
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
        fd = createNamed(target, &name);
        if (fd < 0)
            return errno;
        named = true;
    }
    int error = fill(fd);
    if (error == 0 && mode >= 0 && ::fchmod(fd, mode_t(mode) & 07777) != 0)
        error = errno;
    // On disk before it takes the old file's place, so a crash cannot leave
    // an empty file behind.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    {
        const FolderLock lock(folder);
        if (error == 0)
            removeStaleTemporaries(folder, target, name);
        if (error == 0 && !named) {
            error = nameUnnamed(fd, target, &name);
            named = error == 0;
        }
        if (::close(fd) != 0 && error == 0)
            error = errno;
        if (error == 0 && ::rename(name.c_str(), target.c_str()) != 0)
            error = errno;
        if (error != 0) {
            if (named)
                ::unlink(name.c_str());
            return error;
        }
    }
    // The new name is on disk only once the folder is flushed too.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return 0;
}

}  // namespace platform
