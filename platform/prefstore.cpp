#include "prefstore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prefstore {

namespace {

constexpr const char *kHeader = "REGEDIT4";
// regedit keeps exported lines within 80 columns; continuation lines are indented by two.
constexpr size_t kWrapColumn = 80;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Key and value names hold no control characters: such a name cannot come from a
// sound file and could not be written back as one line.
bool isCleanName(std::string_view s) {
    for (char c : s) {
        if (isControl(c))
            return false;
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses 1..maxDigits hex digits making up all of `s`.
bool parseHexNumber(std::string_view s, size_t maxDigits, uint32_t *out) {
    if (s.empty() || s.size() > maxDigits)
        return false;
    uint32_t n = 0;
    for (char c : s) {
        int d = hexDigit(c);
        if (d < 0)
            return false;
        n = (n << 4) | uint32_t(d);
    }
    *out = n;
    return true;
}

// "d0,07,00,00" with blanks anywhere between the bytes; an empty list is allowed. Each
// byte is exactly two digits and the list ends in one: a cut-off line ("80,2" or "80,")
// must not read as a shorter value.
bool parseHexList(std::string_view s, std::vector<uint8_t> *out) {
    out->clear();
    s = trimBlanks(s);
    if (s.empty())
        return true;
    while (true) {
        size_t comma = s.find(',');
        std::string_view token = trimBlanks(s.substr(0, comma));
        uint32_t byte = 0;
        if (token.size() != 2 || !parseHexNumber(token, 2, &byte))
            return false;
        out->push_back(uint8_t(byte));
        if (comma == std::string_view::npos)
            return true;
        s.remove_prefix(comma + 1);
    }
}

// Reads a quoted text starting at s[*pos] == '"'; leaves *pos behind the closing quote.
// Only \\ and \" are escapes; any other backslash stands for itself.
bool parseQuoted(std::string_view s, size_t *pos, std::string *out) {
    out->clear();
    size_t i = *pos;
    if (i >= s.size() || s[i] != '"')
        return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"'))
            c = s[++i];
        out->push_back(c);
    }
    return false;
}

void appendQuoted(std::string *out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"')
            out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

bool parseValueData(std::string_view s, Value *value) {
    s = trimBlanks(s);
    if (!s.empty() && s.front() == '"') {
        size_t pos = 0;
        std::string text;
        if (!parseQuoted(s, &pos, &text) || !trimBlanks(s.substr(pos)).empty())
            return false;
        value->type = kString;
        value->data.assign(text.begin(), text.end());
        value->data.push_back(0);
        return true;
    }
    if (s.substr(0, 6) == "dword:") {
        uint32_t n = 0;
        if (!parseHexNumber(trimBlanks(s.substr(6)), 8, &n))
            return false;
        *value = make_dword(n);
        return true;
    }
    if (s.substr(0, 4) == "hex:") {
        value->type = kBinary;
        return parseHexList(s.substr(4), &value->data);
    }
    if (s.substr(0, 4) == "hex(") {
        size_t close = s.find("):");
        uint32_t type = 0;
        if (close == std::string_view::npos || !parseHexNumber(s.substr(4, close - 4), 8, &type))
            return false;
        value->type = type;
        return parseHexList(s.substr(close + 2), &value->data);
    }
    return false;
}

// A value line: "name"=data or @=data.
bool parseValueLine(std::string_view line, std::string *name, Value *value) {
    size_t pos = 0;
    if (!line.empty() && line[0] == '@') {
        name->clear();
        pos = 1;
    } else if (!parseQuoted(line, &pos, name) || !isCleanName(*name)) {
        return false;
    }
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    if (pos >= line.size() || line[pos] != '=')
        return false;
    return parseValueData(line.substr(pos + 1), value);
}

// A kString value can be written as "text" only when it is a text without control
// characters (a tab aside) and with exactly one terminating zero; everything else keeps
// its bytes as hex(1), so the file holds no control bytes but its line breaks.
bool writableAsText(const Value &value) {
    const auto &d = value.data;
    if (value.type != kString || d.empty() || d.back() != 0)
        return false;
    for (size_t i = 0; i + 1 < d.size(); ++i) {
        if (isControl(char(d[i])) && d[i] != '\t')
            return false;
    }
    return true;
}

void appendHexList(std::string *out, size_t lineStart, const std::vector<uint8_t> &data) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        out->push_back(digits[data[i] >> 4]);
        out->push_back(digits[data[i] & 15]);
        if (i + 1 == data.size())
            break;
        out->push_back(',');
        // Room for the next "xx," and the continuation backslash.
        if (out->size() - lineStart + 4 > kWrapColumn) {
            out->append("\\\n  ");
            lineStart = out->size() - 2;
        }
    }
}

void appendValueLine(std::string *out, std::string_view name, const Value &value) {
    size_t lineStart = out->size();
    if (name.empty())
        out->push_back('@');
    else
        appendQuoted(out, name);
    out->push_back('=');
    if (writableAsText(value)) {
        appendQuoted(out, std::string_view(reinterpret_cast<const char *>(value.data.data()),
                                           value.data.size() - 1));
    } else if (value.type == kDword && value.data.size() == 4) {
        char buf[16];
        uint32_t n = uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 |
                     uint32_t(value.data[2]) << 16 | uint32_t(value.data[3]) << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        out->append(buf);
    } else {
        if (value.type == kBinary) {
            out->append("hex:");
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
            out->append(buf);
        }
        appendHexList(out, lineStart, value.data);
    }
    out->push_back('\n');
}

// One line of the file without its line break (and a CR before it).
class LineReader {
public:
    explicit LineReader(std::string_view text) : m_text(text) {}
    bool atEnd() const { return m_pos >= m_text.size(); }
    std::string_view peek() const {
        size_t end = m_text.find('\n', m_pos);
        std::string_view line = m_text.substr(
            m_pos, end == std::string_view::npos ? std::string_view::npos : end - m_pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }
    void next() {
        size_t end = m_text.find('\n', m_pos);
        m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

// Only a hex list is ever split over lines, so a line that begins a key, a value or a
// comment is never taken as the continuation of the one before: a damaged line ending
// in a backslash cannot swallow the sound line after it.
bool startsEntry(std::string_view content) {
    const char c = content.front();
    return c == '[' || c == '"' || c == '@' || c == ';';
}

// A comment line is kept when it is plain printable text that cannot be read as the
// start of a continuation.
bool isCleanComment(std::string_view content) {
    if (content.empty() || content.front() != ';' || content.back() == '\\')
        return false;
    for (char c : content) {
        if (c != '\t' && (isControl(c) || static_cast<unsigned char>(c) >= 0x80))
            return false;
    }
    return true;
}

// "[full key name]" on one line, with a clean, non-empty name.
bool parseKeyLine(std::string_view content, std::string *key) {
    if (content.size() <= 2 || content.front() != '[' || content.back() != ']')
        return false;
    std::string_view name = content.substr(1, content.size() - 2);
    if (!isCleanName(name) || trimBlanks(name).empty())
        return false;
    key->assign(name);
    return true;
}

// An entry of a key section: a value, or a comment line kept as written.
struct Item {
    bool comment = false;
    std::string name;  // value name, or the comment's text
    Value value;
};

struct Section {
    bool valid = false;  // false: the comments before the first key
    std::string key;     // full key name
    std::vector<Item> items;
};

}  // namespace

struct Registry::Impl {
    Hive hive = Hive::User;
    std::vector<Section> sections;

    std::string fullKey(std::string_view key) const {
        std::string full = hive_root(hive);
        full.push_back('\\');
        full.append(key);
        return full;
    }

    Section *findSection(std::string_view fullName) {
        for (auto &s : sections) {
            if (s.valid && equalsNoCase(s.key, fullName))
                return &s;
        }
        return nullptr;
    }

    static Item *findItem(Section &s, std::string_view name) {
        for (auto &item : s.items) {
            if (!item.comment && equalsNoCase(item.name, name))
                return &item;
        }
        return nullptr;
    }
};

Registry::Registry() : Registry(Hive::User) {}
Registry::Registry(Hive hive) : m_impl(std::make_unique<Impl>()) {
    m_impl->hive = hive;
}
Registry::~Registry() = default;
Registry::Registry(const Registry &other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
Registry &Registry::operator=(const Registry &other) {
    if (this != &other)
        m_impl = std::make_unique<Impl>(*other.m_impl);
    return *this;
}
Registry::Registry(Registry &&other) noexcept = default;
Registry &Registry::operator=(Registry &&other) noexcept = default;

// Reads what can be read and drops the rest: a line that is neither a key, a value nor
// a clean comment, and the values under a key line that cannot be read (they belong to
// no key), so the next write leaves a clean file with every readable key in it.
Registry Registry::parse(Hive hive, std::string_view text) {
    Registry reg(hive);
    auto &sections = reg.m_impl->sections;
    LineReader lines(text);
    if (!lines.atEnd() && trimBlanks(lines.peek()) == kHeader)
        lines.next();
    // Where values go: a valid section, or nowhere (under a damaged key line).
    constexpr size_t kNowhere = size_t(-1);
    size_t current = kNowhere;
    bool beforeFirstKey = true;
    for (; !lines.atEnd(); lines.next()) {
        std::string_view content = trimBlanks(lines.peek());
        if (content.empty())
            continue;
        if (content.front() == '[') {
            beforeFirstKey = false;
            std::string key;
            current = kNowhere;
            if (!parseKeyLine(content, &key))
                continue;
            Section *existing = reg.m_impl->findSection(key);
            if (!existing) {
                sections.push_back({true, std::move(key), {}});
                existing = &sections.back();
            }
            current = size_t(existing - sections.data());
            continue;
        }
        if (content.front() == ';') {
            if (!isCleanComment(content) || (current == kNowhere && !beforeFirstKey))
                continue;
            if (beforeFirstKey && sections.empty())
                sections.push_back(Section{});
            Section &target = current != kNowhere ? sections[current] : sections.front();
            target.items.push_back({true, std::string(content), {}});
            continue;
        }
        if (content.front() != '"' && content.front() != '@')
            continue;
        std::string logical(content);
        while (!logical.empty() && logical.back() == '\\') {
            LineReader ahead = lines;
            ahead.next();
            if (ahead.atEnd())
                break;
            std::string_view more = trimBlanks(ahead.peek());
            if (more.empty() || startsEntry(more))
                break;
            logical.pop_back();
            logical.append(more);
            lines = ahead;
        }
        Item item;
        if (current == kNowhere || logical.find('\0') != std::string::npos ||
            !parseValueLine(logical, &item.name, &item.value))
            continue;
        Section &section = sections[current];
        // A repeated name: the later line wins, as on import.
        if (Item *existing = Impl::findItem(section, item.name))
            existing->value = std::move(item.value);
        else
            section.items.push_back(std::move(item));
    }
    return reg;
}

Registry Registry::load(Hive hive, const std::string &path) {
    std::string text;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return Registry(hive);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return parse(hive, text);
}

std::string Registry::serialize() const {
    std::string out = kHeader;
    out.append("\n\n");
    for (const auto &s : m_impl->sections) {
        if (s.valid) {
            out.push_back('[');
            out.append(s.key);
            out.append("]\n");
        }
        for (const auto &item : s.items) {
            if (item.comment) {
                out.append(item.name);
                out.push_back('\n');
            } else {
                appendValueLine(&out, item.name, item.value);
            }
        }
        out.push_back('\n');
    }
    return out;
}

bool Registry::hasKey(std::string_view key) const {
    return m_impl->findSection(m_impl->fullKey(key)) != nullptr;
}

const Value *Registry::find(std::string_view key, std::string_view name) const {
    Section *s = m_impl->findSection(m_impl->fullKey(key));
    if (!s)
        return nullptr;
    Item *item = Impl::findItem(*s, name);
    return item ? &item->value : nullptr;
}

void Registry::set(std::string_view key, std::string_view name, Value value) {
    if (key.empty() || !isCleanName(key) || !isCleanName(name))
        return;
    std::string full = m_impl->fullKey(key);
    Section *s = m_impl->findSection(full);
    if (!s) {
        m_impl->sections.push_back({true, full, {}});
        s = &m_impl->sections.back();
    }
    if (Item *item = Impl::findItem(*s, name))
        item->value = std::move(value);
    else
        s->items.push_back({false, std::string(name), std::move(value)});
}

std::string hive_path(Hive hive) {
    const char *env =
        std::getenv(hive == Hive::User ? "PARLANTO_USER_HIVE" : "PARLANTO_MACHINE_HIVE");
    if (env && *env)
        return env;
    if (hive == Hive::Machine)
        return "/etc/ostvale/machine.reg";
    std::string base;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd *pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/ostvale/user.reg";
}

const char *hive_root(Hive hive) {
    return hive == Hive::User ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

int read_dword(const Registry &reg, std::string_view key, std::string_view name, int32_t *out) {
    const Value *v = reg.find(key, name);
    if (!v)
        return kErrNotFound;
    if (v->type != kDword || v->data.size() != 4)
        return kErrWrongType;
    uint32_t n = uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 |
                 uint32_t(v->data[3]) << 24;
    if (out)
        *out = int32_t(n);
    return kOk;
}

int read_string(const Registry &reg, std::string_view key, std::string_view name, char *out,
                size_t size) {
    const Value *v = reg.find(key, name);
    if (!v)
        return kErrNotFound;
    if (v->type != kString && v->type != kExpandString)
        return kErrWrongType;
    // A value stored without its terminating zero still gets one here.
    bool terminated = !v->data.empty() && v->data.back() == 0;
    size_t needed = v->data.size() + (terminated ? 0 : 1);
    if (!out || needed > size)
        return kErrTooLarge;
    if (!v->data.empty())
        std::memcpy(out, v->data.data(), v->data.size());
    out[needed - 1] = '\0';
    return kOk;
}

int read_binary(const Registry &reg, std::string_view key, std::string_view name, void *out,
                size_t size) {
    const Value *v = reg.find(key, name);
    if (!v)
        return kErrNotFound;
    if (v->type != kBinary)
        return kErrWrongType;
    if (v->data.size() > size || (!out && !v->data.empty()))
        return kErrTooLarge;
    if (!v->data.empty())
        std::memcpy(out, v->data.data(), v->data.size());
    return kOk;
}

Value make_string(std::string_view text) {
    Value v;
    v.type = kString;
    v.data.assign(text.begin(), text.end());
    v.data.push_back(0);
    return v;
}

Value make_dword(uint32_t number) {
    Value v;
    v.type = kDword;
    v.data = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24)};
    return v;
}

Value make_binary(const void *data, size_t size) {
    Value v;
    v.type = kBinary;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (size > 0)
        v.data.assign(bytes, bytes + size);
    return v;
}

// ---- Transaction ----------------------------------------------------------

namespace {

int statusFromErrno(int err) {
    return (err == EACCES || err == EPERM || err == EROFS) ? kErrAccess : kErrIo;
}

std::string parentFolder(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int makeFolders(const std::string &folder, mode_t mode) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? kOk : kErrIo;
    if (errno != ENOENT)
        return statusFromErrno(errno);
    std::string parent = parentFolder(folder);
    if (parent != folder) {
        int rc = makeFolders(parent, mode);
        if (rc != kOk)
            return rc;
    }
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return statusFromErrno(errno);
    return kOk;
}

// Reads the whole file; a missing file is an empty one. Any other failure is reported,
// so an unreadable hive is never replaced by one without its keys.
int readWholeFile(const std::string &path, std::string *text, mode_t *mode) {
    text->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? kOk : statusFromErrno(errno);
    struct stat st;
    if (fstat(fd, &st) == 0)
        *mode = st.st_mode & 07777;
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return statusFromErrno(err);
        }
        if (n == 0)
            break;
        text->append(buf, size_t(n));
    }
    close(fd);
    return kOk;
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return statusFromErrno(errno);
        data.remove_prefix(size_t(n));
    }
    return kOk;
}

class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() {
        if (m_fd >= 0)
            close(m_fd);
    }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;

private:
    int m_fd = -1;
};

}  // namespace

Transaction::Transaction(Hive hive, std::string path) : m_hive(hive), m_path(std::move(path)) {}

void Transaction::set(std::string_view key, std::string_view name, Value value) {
    m_changes.push_back([k = std::string(key), n = std::string(name),
                         v = std::move(value)](Registry &reg) { reg.set(k, n, v); });
}

int Transaction::commit() {
    if (m_path.empty())
        return kErrIo;
    const bool user = m_hive == Hive::User;
    const std::string folder = parentFolder(m_path);
    int rc = makeFolders(folder, user ? 0700 : 0755);
    if (rc != kOk)
        return rc;

    const std::string lockPath = m_path + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, user ? 0600 : 0644);
    if (lockFd < 0) {
        const int err = errno;
        // An existing lock file we may only read still serves: flock works on read-only fds.
        if (err == EACCES || err == EROFS)
            lockFd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (lockFd < 0)
            return statusFromErrno(err);
    }
    FdCloser lockCloser(lockFd);  // closing releases the lock
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return statusFromErrno(errno);
    }

    std::string text;
    mode_t mode = user ? 0600 : 0644;
    rc = readWholeFile(m_path, &text, &mode);
    if (rc != kOk)
        return rc;
    Registry reg = Registry::parse(m_hive, text);
    for (auto &change : m_changes)
        change(reg);
    const std::string out = reg.serialize();

    std::string tmpPath = m_path + ".XXXXXX";
    int fd = mkstemp(tmpPath.data());
    if (fd < 0)
        return statusFromErrno(errno);
    rc = writeAll(fd, out);
    if (rc == kOk && fchmod(fd, mode) != 0)
        rc = statusFromErrno(errno);
    if (rc == kOk && fsync(fd) != 0)
        rc = statusFromErrno(errno);
    if (close(fd) != 0 && rc == kOk)
        rc = statusFromErrno(errno);
    if (rc == kOk && rename(tmpPath.c_str(), m_path.c_str()) != 0)
        rc = statusFromErrno(errno);
    if (rc != kOk) {
        unlink(tmpPath.c_str());
        return rc;
    }
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    m_changes.clear();
    return kOk;
}

}  // namespace prefstore
