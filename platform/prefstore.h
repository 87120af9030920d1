// Per-user and per-machine preferences hives, kept as files in the Windows
// registry export text format ("REGEDIT4"), so every value keeps its type.
// Plain C++ (no Qt): used by parlanto and by tollgate.
//
// Keys are given relative to the hive's root, for example
// "Software\\Ostvale GmbH\\Instrument Parlanto\\Panel"; in the file they stand
// under "HKEY_CURRENT_USER\\" (user hive) or "HKEY_LOCAL_MACHINE\\" (machine
// hive). Key and value names compare without regard to ASCII letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prefstore {

// Value type numbers, as the registry numbers them.
enum : uint32_t {
    kNone = 0,
    kString = 1,          // REG_SZ: bytes including the terminating zero
    kExpandString = 2,    // REG_EXPAND_SZ: the same, never expanded here
    kBinary = 3,          // REG_BINARY
    kDword = 4,           // REG_DWORD: 32-bit little-endian
    kDwordBigEndian = 5,  // REG_DWORD_BIG_ENDIAN
};

struct Value {
    uint32_t type = kNone;
    std::vector<uint8_t> data;
};

// Status codes: 0 success, negative failure.
enum : int {
    kOk = 0,
    kErrNotFound = -2,   // key or value missing
    kErrWrongType = -3,  // value has another type than asked for
    kErrTooLarge = -4,   // value does not fit the caller's buffer
    kErrAccess = -13,    // file or folder not writable (EACCES/EPERM/EROFS)
    kErrIo = -5,         // any other file system failure
    kErrUnusable = -6,   // the hive is not a regular file, or larger than kMaxHiveSize
};

// A hive larger than this reads as empty and is never written: our own values take a
// few tens of kilobytes, and a file without end (a device, a FIFO) must not be read
// for ever.
inline constexpr uint64_t kMaxHiveSize = 16u << 20;

enum class Hive { User, Machine };

// Location of a hive file. User: $PARLANTO_USER_HIVE, else
// $XDG_CONFIG_HOME/ostvale/user.reg (XDG_CONFIG_HOME defaulting to ~/.config).
// Machine: $PARLANTO_MACHINE_HIVE, else /etc/ostvale/machine.reg.
std::string hive_path(Hive hive);
// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char *hive_root(Hive hive);

// An in-memory image of one hive file. The file's lines are kept byte for byte:
// setting a value replaces only that value's line(s) (a new value goes after the last
// line of its key, a new key at the end), so the keys and values of other programs,
// lines this reader cannot parse, comments and blank lines all survive a write.
class Registry {
public:
    Registry();
    explicit Registry(Hive hive);
    ~Registry();
    Registry(const Registry &);
    Registry &operator=(const Registry &);
    Registry(Registry &&) noexcept;
    Registry &operator=(Registry &&) noexcept;

    // Reads a hive file. Missing, unreadable or malformed content reads as
    // empty for what cannot be parsed: a bad line, and the values under a bad
    // key line, are not readable (but kept). A file that is not a regular file
    // or is larger than kMaxHiveSize reads as empty. A hex list must hold
    // exactly two digits per byte; only a hex list continues over lines ending
    // in a backslash, never into an empty line or one that starts a key, value
    // or comment. Never throws.
    static Registry load(Hive hive, const std::string &path);
    static Registry parse(Hive hive, std::string_view text);
    std::string serialize() const;

    bool hasKey(std::string_view key) const;
    // nullptr when the key or value is missing.
    const Value *find(std::string_view key, std::string_view name) const;
    // Creates the key when missing. The value's line replaces the last line of
    // that name in the key; other lines of the same name there (repeated or
    // damaged) are dropped. A key or name holding a control character (a line
    // break, a zero byte, ...) is ignored.
    void set(std::string_view key, std::string_view name, Value value);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Typed reads with the rules the preferences rely on; the target is written
// only on success, otherwise it keeps what it held.
// A 32-bit number: only a kDword value of exactly 4 bytes.
int read_dword(const Registry &reg, std::string_view key, std::string_view name, int32_t *out);
// A string: kString or kExpandString whose stored size (terminating zero
// included) fits `size`; copied with its zero.
int read_string(const Registry &reg, std::string_view key, std::string_view name, char *out,
                size_t size);
// Raw bytes: kBinary not longer than `size`; a shorter value replaces only
// the first bytes of `out`.
int read_binary(const Registry &reg, std::string_view key, std::string_view name, void *out,
                size_t size);

Value make_string(std::string_view text);  // kString with its terminating zero
Value make_dword(uint32_t number);         // kDword, little-endian
Value make_binary(const void *data, size_t size);

// Applies a set of changes to a hive file atomically: takes an exclusive
// lock (a ".lock" file beside the hive, flock), re-reads the file so other
// processes' keys survive, applies the changes, writes a temporary file
// "<hive>.tmp-XXXXXX" in the same folder, fsyncs it and renames it over the
// hive. A hive that is a symbolic link is replaced where the link points.
// Temporary files left by a killed save are removed. Creates the folder when
// missing. Returns 0 or a negative status; on failure the old file is
// untouched. A hive that exists but cannot be read, is not a regular file or
// is larger than kMaxHiveSize is not replaced. After a successful commit the
// transaction holds no changes.
class Transaction {
public:
    Transaction(Hive hive, std::string path);
    void set(std::string_view key, std::string_view name, Value value);
    int commit();

private:
    Hive m_hive;
    std::string m_path;
    std::vector<std::function<void(Registry &)>> m_changes;
};

}  // namespace prefstore
