/*
 * Turns session state and connection settings into sections of "name = value" items, parses such
 * text back, and replaces the file on disk. Writing runs from format_setup_text() through
 * SetupWriter to replace_file_atomically(), so the text is complete before the file is touched.
 * Reading goes from readWholeFile() to a SetupDocument, where read_setup_text() looks items up by
 * section and name. Both directions walk the same field table, so a field added there is also
 * expected when reading.
 */
#include "SetupFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ProductInfo.h"
#include "UiServices.h"
#include "replacefile.h"

namespace parlanto {

namespace {

// These names are both written and searched for: changing more than letter case leaves items
// unfound in files saved earlier.
const char kInstrumentSection[] = "Instrument Attributes";
const char kGenericSection[] = "Generic Connection Attributes";
const char kUserInterfaceSection[] = "User Interface Attributes";
const char kAsrlSection[] = "ASRL Interface Attributes";

// The file's section of each group of fields.
const char *sectionOf(FieldGroup group) {
    // A group yields the address of the same array at each call, which format_setup_text() relies
    // on when it compares pointers.
    switch (group) {
        case FieldGroup::Generic:
            return kGenericSection;
        case FieldGroup::UserInterface:
            return kUserInterfaceSection;
        case FieldGroup::Serial:
            break;
    }
    return kAsrlSection;
}

// Texts longer than this are split into "name LineNNNN" items.
constexpr size_t kTextLineLength = 80;
// Only this much of a line is looked at when reading.
constexpr size_t kLineLimit = 255;
// Links followed to the file written, as many as the system follows.
constexpr int kMaxLinkHops = 40;

// ---- writing ---------------------------------------------------------------

class SetupWriter {
public:
    void section(const char *name) {
        if (!m_text.empty())
            line("");
        m_text += '[';
        m_text += name;
        line("]");
    }

    // Looks at no more than `size` bytes, so an array without a terminating zero is handled.
    // Exactly 80 characters still fit one item; 200 become Line0001 and Line0002 with 80 each and
    // Line0003 with 40.
    void text(const char *name, const char *value, size_t size) {
        const std::string_view v(value, strnlen(value, size));
        if (v.size() <= kTextLineLength) {
            item(name, quoted(v));
            return;
        }
        int number = 1;
        for (size_t at = 0; at < v.size(); at += kTextLineLength, ++number) {
            char lineName[64];
            std::snprintf(lineName, sizeof lineName, "%s Line%04d", name, number);
            // Each piece is quoted on its own, so blanks at a cut survive the reader's trimming.
            item(lineName, quoted(v.substr(at, kTextLineLength)));
        }
    }

    void number(const char *name, int64_t value) { item(name, std::to_string(value)); }

    void setting(const ConnectionFieldInfo &field, const ConnectionSettings &settings) {
        const int64_t value = field.get(settings);
        switch (field.type) {
            case FieldType::Unsigned:
            case FieldType::Signed:
                number(field.name, value);
                break;
            case FieldType::Character:
                // Narrowed to signed: a byte of 200 is written as -56, and 255 as -1.
                number(field.name, static_cast<int8_t>(value));
                break;
            case FieldType::Boolean:
                item(field.name, value != 0 ? "True" : "False");
                break;
        }
    }

    std::string finish() {
        line("");
        return std::move(m_text);
    }

private:
    // Nothing is escaped; the reader strips just the outer pair, so inner quotes come back
    // unchanged.
    static std::string quoted(std::string_view v) {
        std::string q;
        q.reserve(v.size() + 2);
        q += '"';
        q += v;
        q += '"';
        return q;
    }

    void item(std::string_view name, std::string_view value) {
        m_text += name;
        m_text += " = ";
        m_text += value;
        line("");
    }

    void line(std::string_view rest) {
        m_text += rest;
        m_text += "\r\n";
    }

    std::string m_text;
};

// ---- reading ---------------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Names hold no zero byte: it ends a line.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name is one stretch of the file and can be a view; the value needs its own string because
// later pieces of a run are appended to it.
struct Item {
    std::string_view name;  // trimmed
    std::string value;      // trimmed, quotes removed, runs joined
};

struct Section {
    std::string_view name;
    std::vector<Item> items;
};

// The file as sections of items, by the reading rules. Names are views into
// the bytes it was parsed from.
class SetupDocument {
public:
    // `i` runs on to the true line end even past the 255-character limit, so the rest of a long
    // line is dropped and not taken for a new line.
    explicit SetupDocument(std::string_view bytes) {
        size_t i = 0;
        const size_t n = bytes.size();
        while (i < n) {
            const size_t start = i;
            while (i < n && bytes[i] != '\r' && bytes[i] != '\n' && bytes[i] != '\0')
                ++i;
            parseLine(bytes.substr(start, std::min(i - start, kLineLimit)));
            if (i < n) {
                const char end = bytes[i++];
                // CR LF and LF CR are one line end each.
                if (i < n &&
                    ((end == '\r' && bytes[i] == '\n') || (end == '\n' && bytes[i] == '\r')))
                    ++i;
            }
        }
    }

    // The value of the first item of that name in the first section of that
    // name, or null.
    const std::string *find(std::string_view section, std::string_view name) const {
        // The search ends at the first section of that name, even when the item is not in it; a
        // second section of the same name is not consulted.
        for (const Section &s : m_sections) {
            if (!sameName(s.name, section))
                continue;
            for (const Item &item : s.items) {
                if (sameName(item.name, name))
                    return &item.value;
            }
            return nullptr;
        }
        return nullptr;
    }

private:
    void parseLine(std::string_view line) {
        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line.front() == ';')
            return;
        if (line.front() == '[') {
            // The last bracket closes the name, so "[a]b]" names "a]b". With other text behind it
            // the line is no header, and the items that follow still go to the section before.
            const size_t close = line.rfind(']');
            if (close == std::string_view::npos)
                return;
            const std::string_view name = trimmed(line.substr(1, close - 1));
            if (name.empty() || !trimmed(line.substr(close + 1)).empty())
                return;
            m_sections.push_back(Section{name, {}});
            m_runOpen = false;
            return;
        }
        // The first equals sign splits the line, so a value may hold more of them. Items ahead of
        // any section header are dropped.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || m_sections.empty())
            return;
        const std::string_view name = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        // Tested before the quotes come off: a bare "name =" gives no item, while a quoted empty
        // value gives an item with an empty string.
        if (name.empty() || value.empty())
            return;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        addItem(name, value);
    }

    // "name Line<digits>": the name before the suffix, and whether the
    // number is 1; false when there is no such suffix.
    static bool lineSuffix(std::string_view name, std::string_view *base, bool *first) {
        // For "pattern Line0012", `digits` stops at 12, "Line" starts at 8 and the blank is at 7.
        // The base is then "pattern", and "0012" shrinks to "12", so `first` is false. An index
        // below 5 leaves no room for the blank and the word.
        size_t digits = name.size();
        while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
            --digits;
        if (digits == name.size() || digits < 5)
            return false;
        const std::string_view word = name.substr(digits - 4, 4);
        if (!sameName(word, "Line") || !isBlank(name[digits - 5]))
            return false;
        std::string_view number = name.substr(digits);
        while (number.size() > 1 && number.front() == '0')
            number.remove_prefix(1);
        *base = trimmed(name.substr(0, digits - 5));
        *first = number == "1";
        return !base->empty();
    }

    // Number 1 starts a run under the base name. While it is open, further numbered items are
    // appended in file order, without comparing their base or number. With no run open they are
    // stored under their full name, and like any ordinary item they keep the run closed.
    void addItem(std::string_view name, std::string_view value) {
        std::vector<Item> &items = m_sections.back().items;
        std::string_view base;
        bool first = false;
        if (lineSuffix(name, &base, &first)) {
            if (first) {
                items.push_back(Item{base, std::string(value)});
                m_runOpen = true;
                return;
            }
            if (m_runOpen) {
                // An open run implies a last item in this section, because a new header clears the
                // flag; back() is therefore valid.
                items.back().value += value;
                return;
            }
        }
        m_runOpen = false;
        items.push_back(Item{name, std::string(value)});
    }

    std::vector<Section> m_sections;
    // The last item of the current section began a "Line" run still going on.
    bool m_runOpen = false;
};

// Outcome of one item read: 1 found and valid, 0 absent, or negative.
constexpr int kFound = 1;
constexpr int kAbsent = 0;

// Takes one optional sign and then digits alone. Blank text counts as absent, a sign without
// digits as invalid. `out` is written on success only.
int parseDecimal(std::string_view text, bool isSigned, int64_t *out) {
    text = trimmed(text);
    if (text.empty())
        return kAbsent;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return kSetupInvalidValue;
    uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return kSetupInvalidValue;
        magnitude = magnitude * 10 + uint64_t(c - '0');
        // Checked at every digit: with at most 4294967295 carried over, the next multiplication by
        // ten cannot overflow 64 bits.
        if (magnitude > UINT32_MAX)
            return kSetupInvalidValue;
    }
    if (!isSigned) {
        if (negative)
            return kSetupInvalidValue;
        *out = int64_t(magnitude);
    } else if (negative) {
        // The negative side reaches one further: 2147483648 passes with a minus and is refused
        // without it.
        if (magnitude > uint64_t(INT32_MAX) + 1)
            return kSetupInvalidValue;
        *out = -int64_t(magnitude);
    } else {
        if (magnitude > uint64_t(INT32_MAX))
            return kSetupInvalidValue;
        *out = int64_t(magnitude);
    }
    return kFound;
}

int parseBoolean(std::string_view text, int64_t *out) {
    text = trimmed(text);
    if (text.empty())
        return kAbsent;
    if (sameName(text, "True"))
        *out = 1;
    else if (sameName(text, "False"))
        *out = 0;
    else
        return kSetupInvalidValue;
    return kFound;
}

// An unsigned item takes 0 to 4294967295, every other number -2147483648 to
// 2147483647 (characters are written signed).
int readValue(const SetupDocument &doc, const char *section, const char *name, FieldType type,
              int64_t *number) {
    const std::string *value = doc.find(section, name);
    if (!value)
        return kAbsent;
    return type == FieldType::Boolean ? parseBoolean(*value, number)
                                      : parseDecimal(*value, type != FieldType::Unsigned, number);
}

// A text too long for the buffer is cut to size - 1 bytes and still counts as found, so `size`
// must be at least 1. An absent item leaves `out` as it was, which the pattern default in
// read_setup_text() relies on.
int readText(const SetupDocument &doc, const char *name, char *out, size_t size) {
    const std::string *value = doc.find(kInstrumentSection, name);
    if (!value)
        return kAbsent;
    const size_t length = std::min(value->size(), size - 1);
    std::memcpy(out, value->data(), length);
    out[length] = '\0';
    return kFound;
}

// ---- files -----------------------------------------------------------------

int readWholeFile(const std::string &path, std::string *bytes) {
    // Non-blocking, so that a FIFO chosen by mistake cannot hold the program.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return kSetupUnreadable;
    struct stat st {};
    int status = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        status = kSetupUnreadable;
    else if (uint64_t(st.st_size) > kSetupFileMaxBytes)
        status = kSetupTooLarge;
    // The size may change while reading: the limit is kept on what arrives.
    char chunk[16384];
    // Failures leave through `status` and end of file through the break, so both reach the close
    // below. After a failure `bytes` may hold part of the file.
    while (status == 0) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            status = kSetupUnreadable;
        else if (got == 0)
            break;
        else if (bytes->size() + size_t(got) > kSetupFileMaxBytes)
            status = kSetupTooLarge;
        else
            bytes->append(chunk, size_t(got));
    }
    ::close(fd);
    return status;
}

}  // namespace

std::string format_setup_text(const SessionState &state, const ConnectionSettings &settings) {
    SetupWriter w;
    w.section(kInstrumentSection);
    w.text("pattern", state.pattern, sizeof state.pattern);
    w.text("resource", state.resource, sizeof state.resource);
    w.number("type", state.type);
    const char *section = nullptr;
    for (const ConnectionFieldInfo &field : kConnectionFields) {
        // A section is opened whenever the group changes between neighbouring fields, so the table
        // must keep each group together. A split group would get two sections of one name, and
        // find() looks into the first only.
        if (section != sectionOf(field.group)) {
            section = sectionOf(field.group);
            w.section(section);
        }
        w.setting(field, settings);
    }
    return w.finish();
}

int read_setup_text(std::string_view bytes, const SetupOutputs &out) {
    const SetupDocument doc(bytes);
    // Positive means go on, zero that a required item is absent, negative that a value is invalid;
    // either of the last two stops the later reads. Outputs stored before that keep their new
    // values.
    int status = 1;
    if (out.pattern) {
        // The default goes in first and the result of readText() is ignored, so a missing pattern
        // is no error. An empty one gets the default too.
        std::strcpy(out.pattern, "?*");
        readText(doc, "pattern", out.pattern, kPatternSize);
        if (out.pattern[0] == '\0')
            std::strcpy(out.pattern, "?*");
    }
    if (out.resource && status > 0)
        status = readText(doc, "resource", out.resource, kResourceSize);
    if (out.type && status > 0) {
        int64_t number = 0;
        status = readValue(doc, kInstrumentSection, "type", FieldType::Unsigned, &number);
        if (status == kFound)
            *out.type = static_cast<uint16_t>(number);
    }
    if (out.settings) {
        for (const ConnectionFieldInfo &field : kConnectionFields) {
            if (status <= 0)
                break;
            const char *section = sectionOf(field.group);
            int64_t number = 0;
            // Older files lack this one: off unless it reads as a boolean.
            if (field.id == ConnectionField::gtl_on_disconnect) {
                // `status` is left alone here, so neither an absent item nor a bad value stops the
                // fields after it.
                field.set(*out.settings, 0);
                if (readValue(doc, section, field.name, field.type, &number) == kFound)
                    field.set(*out.settings, number);
                continue;
            }
            status = readValue(doc, section, field.name, field.type, &number);
            if (status == kFound)
                field.set(*out.settings, number);
        }
    }
    if (status == 0)
        return kSetupCorrupted;
    return status < 0 ? status : 0;
}

// Only a missing required item brings up a message box; other failures are just returned.
int read_setup_file(const std::string &path, const SetupOutputs &out, UiServices &ui) {
    std::string bytes;
    const int loaded = readWholeFile(path, &bytes);
    if (loaded < 0)
        return loaded;
    const int status = read_setup_text(bytes, out);
    if (status == kSetupCorrupted)
        ui.messageBox(QString::fromLatin1(product::kErrorTitle),
                      QStringLiteral("Setup file corrupted."));
    return status;
}

// On failure `error`, when given, receives an errno value; on success it is left untouched.
int replace_file_atomically(const std::string &path, std::string_view bytes, int *error) {
    auto refuse = [error](int reason) {
        if (error)
            *error = reason;
        return kSetupUnwritable;
    };
    if (path.empty())
        return refuse(ENOENT);
    if (path.back() == '/')
        return refuse(EISDIR);
    // A link is followed, also one whose file does not exist yet: the file it
    // names is written, the link stays a link.
    std::string target = path;
    // Each round replaces `target` with what the link names, until a name is no link or does not
    // exist. Forty links are followed; one more gives ELOOP, which also ends links that point in a
    // circle.
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            break;
        if (hops == kMaxLinkHops)
            return refuse(ELOOP);
        // One byte more than reported, because readlink() cuts a long name silently: a full buffer
        // means the name may be incomplete. A reported size of 0 falls back to PATH_MAX.
        std::vector<char> name(size_t(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
        const ssize_t length = ::readlink(target.c_str(), name.data(), name.size());
        if (length < 0)
            return refuse(errno);
        if (length == 0 || size_t(length) >= name.size())
            return refuse(length == 0 ? ENOENT : ENAMETOOLONG);
        const std::string next(name.data(), size_t(length));
        const size_t slash = target.rfind('/');
        // A relative link counts from the folder that holds it: "/a/b/setup" linking to
        // "../c/real" gives "/a/b/../c/real".
        target = next.front() == '/' || slash == std::string::npos
                     ? next
                     : target.substr(0, slash + 1) + next;
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode))
            return refuse(S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP);
        // A file the user may not change stays unchanged, whatever its folder allows.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        // The file was opened without O_TRUNC, merely to learn whether writing is permitted, so
        // its content is still intact.
        if (fd < 0)
            return refuse(errno);
        ::close(fd);
    }

    // The permission bits of an existing file are passed along, or -1 when there is none. A
    // non-zero result becomes the reason given to the caller.
    const int failure = platform::replace_file(
        target, [bytes](int fd) { return platform::write_all(fd, bytes.data(), bytes.size()); },
        exists ? int(st.st_mode & 07777) : -1);
    return failure == 0 ? 0 : refuse(failure);
}

int write_setup_file(const std::string &path, const SessionState &state,
                     const ConnectionSettings &settings, int *error) {
    // The formatted text is a temporary that lives until the call returns, so the view of it stays
    // valid throughout.
    return replace_file_atomically(path, format_setup_text(state, settings), error);
}

}  // namespace parlanto
