#include "prefstore.h"

#include "replacefile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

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

// The name of a value line: "name" or @, then '='. Leaves *pos behind the '='.
bool parseValueName(std::string_view line, std::string *name, size_t *pos) {
    size_t i = 0;
    if (!line.empty() && line[0] == '@') {
        name->clear();
        i = 1;
    } else if (!parseQuoted(line, &i, name) || !isCleanName(*name)) {
        return false;
    }
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i >= line.size() || line[i] != '=')
        return false;
    *pos = i + 1;
    return true;
}

// Only hex lists are ever split over lines ("hex:" or "hex(N):" data).
bool isHexListData(std::string_view data) {
    data = trimBlanks(data);
    return data.substr(0, 4) == "hex:" || data.substr(0, 4) == "hex(";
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

// A continuation never goes into a line that begins a key, a value or a comment, nor
// into an empty one: a damaged hex list ending in a backslash cannot swallow the line
// after it, and a value written after it is read as itself.
bool startsEntry(std::string_view content) {
    const char c = content.front();
    return c == '[' || c == '"' || c == '@' || c == ';';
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

// Reads a whole hive file; a missing file is an empty one. A file that is not a regular
// one (a device or a FIFO would never end) or is larger than kMaxHiveSize is refused
// before anything is read. Any other failure is reported too, so an unreadable hive is
// never replaced by one without its keys.
int readHiveFile(const std::string &path, std::string *text, mode_t *mode) {
    text->clear();
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? kOk : statusFromErrno(errno);
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxHiveSize)
        return kErrUnusable;
    // Non-blocking, should it have become a FIFO since.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? kOk : statusFromErrno(errno);
    int rc = kOk;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxHiveSize)
        rc = kErrUnusable;
    else
        *mode = st.st_mode & 07777;
    char buf[65536];
    while (rc == kOk) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = statusFromErrno(errno);
        else if (n == 0)
            break;
        else if (text->size() + size_t(n) > kMaxHiveSize)
            rc = kErrUnusable;  // grew while being read
        else
            text->append(buf, size_t(n));
    }
    close(fd);
    if (rc != kOk)
        text->clear();
    return rc;
}

std::string lowerAsciiCopy(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = lowerAscii(c);
    return out;
}

}  // namespace

// The file is kept as its lines, byte for byte. A value the program sets replaces the
// line(s) of that value (and drops other lines of the same name in that key, damaged
// or repeated ones); a new value goes after the last line of its key; a new key goes
// at the end. Nothing else of the file changes, so the lines of other programs survive
// every write, also those this reader does not understand.
struct Registry::Impl {
    struct Line {
        size_t begin = 0;
        size_t end = 0;      // behind the line break, if there is one
        int64_t entry = -1;  // the value whose first line this is
        bool dropped = false;
    };
    // A value line (with its continuation lines), or a value added by set().
    struct Entry {
        std::string name;  // as spelled in the file
        Value value;
        bool readable = false;
        bool rewritten = false;  // written from name and value instead of the file's lines
        bool removed = false;
        size_t firstLine = 0, lastLine = 0;
        bool inFile = false;
    };
    struct Key {
        std::string name;    // as spelled in the file
        size_t anchor = 0;   // last non-blank line of the key's last section in the file
        int64_t added = -1;  // index into addedKeys for a key the file does not hold
    };
    struct AddedKey {
        std::string name;
        std::vector<size_t> entries;
    };
    struct Slot {
        std::vector<size_t> entries;  // every line of this name in this key, in file order
        int64_t readable = -1;        // the one that is read: the last readable one
    };

    Hive hive = Hive::User;
    std::string text;
    bool blank = true;  // nothing but blank lines: written as a new file
    bool crlf = false;  // the first line ends in CR LF
    std::vector<Line> lines;
    std::vector<Entry> entries;
    std::unordered_map<std::string, Key> keys;              // by lower-case full name
    std::unordered_map<std::string, Slot> slots;            // by lower-case "key\nname"
    std::unordered_map<size_t, std::vector<size_t>> after;  // entries added after a line
    std::vector<AddedKey> addedKeys;

    std::string fullKey(std::string_view key) const {
        std::string full = hive_root(hive);
        full.push_back('\\');
        full.append(key);
        return full;
    }

    static std::string slotName(const std::string &lowerKey, std::string_view name) {
        std::string id = lowerKey;
        id.push_back('\n');
        id.append(lowerAsciiCopy(name));
        return id;
    }

    // The line without its break and surrounding blanks.
    std::string_view content(size_t i) const {
        const Line &line = lines[i];
        std::string_view s = std::string_view(text).substr(line.begin, line.end - line.begin);
        if (!s.empty() && s.back() == '\n')
            s.remove_suffix(1);
        return trimBlanks(s);
    }

    void parse();
    void addEntry(const std::string &lowerKey, Entry entry);
};

void Registry::Impl::addEntry(const std::string &lowerKey, Entry entry) {
    const size_t index = entries.size();
    Slot &slot = slots[slotName(lowerKey, entry.name)];
    slot.entries.push_back(index);
    if (entry.readable)
        slot.readable = int64_t(index);
    lines[entry.firstLine].entry = int64_t(index);
    entries.push_back(std::move(entry));
}

// One pass over the lines; keys and values are found through hash tables, so a hive of
// many keys loads in time proportional to its size.
void Registry::Impl::parse() {
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back({pos, end});
        pos = end;
    }
    crlf = !lines.empty() && lines[0].end - lines[0].begin >= 2 &&
           text.compare(lines[0].end - 2, 2, "\r\n") == 0;
    // Where the lines belong: a key (its lower-case name), or none (before the first
    // key, under a key line that cannot be read).
    std::pair<const std::string, Key> *current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = content(i);
        if (line.empty())
            continue;
        blank = false;
        if (line.front() == '[') {
            current = nullptr;
            std::string name;
            if (!parseKeyLine(line, &name))
                continue;
            auto [it, inserted] = keys.try_emplace(lowerAsciiCopy(name));
            if (inserted)
                it->second.name = std::move(name);
            it->second.anchor = i;
            current = &*it;
            continue;
        }
        Entry entry;
        size_t dataPos = 0;
        const bool named = (line.front() == '"' || line.front() == '@') &&
                           parseValueName(line, &entry.name, &dataPos);
        std::string logical(line);
        size_t last = i;
        if (named && isHexListData(line.substr(dataPos))) {
            while (!logical.empty() && logical.back() == '\\' && last + 1 < lines.size()) {
                const std::string_view more = content(last + 1);
                if (more.empty() || startsEntry(more))
                    break;
                logical.pop_back();
                logical.append(more);
                ++last;
            }
        }
        if (current)
            current->second.anchor = last;
        if (current && named) {
            entry.inFile = true;
            entry.firstLine = i;
            entry.lastLine = last;
            entry.readable =
                logical.find('\0') == std::string::npos &&
                parseValueData(std::string_view(logical).substr(dataPos), &entry.value);
            addEntry(current->first, std::move(entry));
        }
        i = last;
    }
}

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

Registry Registry::parse(Hive hive, std::string_view text) {
    Registry reg(hive);
    reg.m_impl->text.assign(text);
    reg.m_impl->parse();
    return reg;
}

Registry Registry::load(Hive hive, const std::string &path) {
    std::string text;
    mode_t mode = 0;
    if (readHiveFile(path, &text, &mode) != kOk)
        return Registry(hive);
    return parse(hive, text);
}

std::string Registry::serialize() const {
    const Impl &d = *m_impl;
    std::string out;
    out.reserve(d.text.size() + 4096);
    // New lines end the way the file's lines do (CRLF in a file written on Windows).
    const std::string_view eol = d.crlf ? "\r\n" : "\n";
    std::string scratch;
    auto emit = [&](const std::string &lines) {
        if (!d.crlf) {
            out.append(lines);
            return;
        }
        for (char c : lines) {
            if (c == '\n')
                out.push_back('\r');
            out.push_back(c);
        }
    };
    auto endLine = [&] {
        if (!out.empty() && out.back() != '\n')
            out.append(eol);
    };
    auto endsInBlankLine = [&out] {
        const size_t n = out.size();
        return n >= 2 && out[n - 1] == '\n' &&
               (out[n - 2] == '\n' || (n >= 3 && out[n - 2] == '\r' && out[n - 3] == '\n'));
    };
    auto appendEntry = [&](size_t index) {
        const Impl::Entry &e = d.entries[index];
        if (e.removed)
            return;
        scratch.clear();
        appendValueLine(&scratch, e.name, e.value);
        emit(scratch);
    };
    if (d.blank) {
        out = kHeader;
        out.append(eol).append(eol);
    } else {
        for (size_t i = 0; i < d.lines.size(); ++i) {
            const Impl::Line &line = d.lines[i];
            if (line.entry >= 0 && d.entries[size_t(line.entry)].rewritten) {
                endLine();
                appendEntry(size_t(line.entry));
            } else if (!line.dropped) {
                out.append(d.text, line.begin, line.end - line.begin);
            }
            auto added = d.after.find(i);
            if (added != d.after.end()) {
                endLine();
                for (size_t index : added->second)
                    appendEntry(index);
            }
        }
    }
    for (const Impl::AddedKey &key : d.addedKeys) {
        // One empty line before each key, as the format has it.
        endLine();
        if (!endsInBlankLine())
            out.append(eol);
        out.push_back('[');
        out.append(key.name);
        out.push_back(']');
        out.append(eol);
        for (size_t index : key.entries)
            appendEntry(index);
        out.append(eol);
    }
    return out;
}

bool Registry::hasKey(std::string_view key) const {
    return m_impl->keys.count(lowerAsciiCopy(m_impl->fullKey(key))) != 0;
}

const Value *Registry::find(std::string_view key, std::string_view name) const {
    const auto slot =
        m_impl->slots.find(Impl::slotName(lowerAsciiCopy(m_impl->fullKey(key)), name));
    if (slot == m_impl->slots.end() || slot->second.readable < 0)
        return nullptr;
    return &m_impl->entries[size_t(slot->second.readable)].value;
}

void Registry::set(std::string_view key, std::string_view name, Value value) {
    if (key.empty() || !isCleanName(key) || !isCleanName(name))
        return;
    Impl &d = *m_impl;
    const std::string full = d.fullKey(key);
    const std::string lowerKey = lowerAsciiCopy(full);
    auto [keyIt, newKey] = d.keys.try_emplace(lowerKey);
    if (newKey) {
        keyIt->second.name = full;
        keyIt->second.added = int64_t(d.addedKeys.size());
        d.addedKeys.push_back({full, {}});
    }
    Impl::Slot &slot = d.slots[Impl::slotName(lowerKey, name)];
    if (!slot.entries.empty()) {
        // The last line of this name takes the value; the others (repeated or damaged
        // lines of the same value) go.
        const size_t target = slot.entries.back();
        for (size_t index : slot.entries) {
            if (index == target)
                continue;
            Impl::Entry &e = d.entries[index];
            e.removed = true;
            if (e.inFile) {
                for (size_t l = e.firstLine; l <= e.lastLine; ++l)
                    d.lines[l].dropped = true;
            }
        }
        Impl::Entry &e = d.entries[target];
        e.value = std::move(value);
        e.readable = true;
        if (e.inFile) {
            e.rewritten = true;
            for (size_t l = e.firstLine + 1; l <= e.lastLine; ++l)
                d.lines[l].dropped = true;
        }
        slot.entries.assign(1, target);
        slot.readable = int64_t(target);
        return;
    }
    const size_t index = d.entries.size();
    Impl::Entry entry;
    entry.name.assign(name);
    entry.value = std::move(value);
    entry.readable = true;
    d.entries.push_back(std::move(entry));
    slot.entries.push_back(index);
    slot.readable = int64_t(index);
    const Impl::Key &k = keyIt->second;
    if (k.added >= 0)
        d.addedKeys[size_t(k.added)].entries.push_back(index);
    else
        d.after[k.anchor].push_back(index);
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

// The file a path names in the end: a hive that is a symbolic link is replaced where the
// link points, so the link stays and its target is updated. A missing file is its own
// end.
int resolveLinks(const std::string &path, std::string *target) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return statusFromErrno(errno);
            *target = p;
            return kOk;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = p;
            return kOk;
        }
        std::string link(size_t(PATH_MAX), '\0');
        const ssize_t n = readlink(p.c_str(), link.data(), link.size());
        if (n <= 0 || size_t(n) >= link.size())
            return kErrIo;
        link.resize(size_t(n));
        p = link.front() == '/' ? link : parentFolder(p) + "/" + link;
    }
    return kErrIo;  // a loop of links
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
    std::string path;
    int rc = resolveLinks(m_path, &path);
    if (rc != kOk)
        return rc;
    // A device, a FIFO, a folder or a file too large is never written, nor is a lock file
    // put beside it.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxHiveSize))
        return kErrUnusable;
    const std::string folder = parentFolder(path);
    rc = makeFolders(folder, user ? 0700 : 0755);
    if (rc != kOk)
        return rc;

    const std::string lockPath = path + ".lock";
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
    rc = readHiveFile(path, &text, &mode);
    if (rc != kOk)
        return rc;
    Registry reg = Registry::parse(m_hive, text);
    for (auto &change : m_changes)
        change(reg);
    const std::string out = reg.serialize();

    const int error = platform::replace_file(
        path, [&out](int fd) { return platform::write_all(fd, out.data(), out.size()); },
        int(mode));
    if (error != 0)
        return statusFromErrno(error);
    m_changes.clear();
    return kOk;
}

}  // namespace prefstore
