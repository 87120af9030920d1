/*
 * Joins argv into one text line, then matches that line against a table of argument records and
 * writes the results through the pointers held in the records. Defaults are stored first, so a
 * value on the command line simply overwrites them. Records with a tag are matched next, then the
 * others take the leftover words from left to right, and anything still left is an error. Text
 * that has been used is overwritten with spaces rather than removed, so positions stay valid and
 * an error mark lines up with the copy of the line given to the caller. The describe and dump
 * functions only read the table.
 */
#include "args.h"

#include <locale.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace tollgate {

namespace {

constexpr const char *kWhitespace = " \f\n\r\v\t";

// strchr also finds the terminator of the set, so '\0' has to be ruled out first or the end of a
// text would count as whitespace.
bool isWs(char c) {
    return c != '\0' && std::strchr(kWhitespace, c) != nullptr;
}

bool isEmpty(const char *s) {
    return !s || !*s;
}

const char *defaultName(ArgType type) {
    switch (type) {
        case arg_int:
            return "<int>";
        case arg_dbl:
            return "<double>";
        case arg_str:
            return "<string>";
        case arg_bool:
            return "<bool>";
        default:
            return "";
    }
}

// The names are indexed by the enum value, so their order must follow ArgType and arg_lit must
// stay the last entry.
const char *typeName(ArgType type) {
    static const char *const names[] = {"arg_int", "arg_dbl", "arg_str", "arg_bool", "arg_lit"};
    return type <= arg_lit ? names[type] : "?";
}

// Gives the placeholder for messages and help text. An arg_lit record without a name yields an
// empty text, so only its tag shows.
const char *nameOf(const ArgRecord &r) {
    return r.name ? r.name : defaultName(r.type);
}

// Copies as much of `text` as fits, always terminated.
void copyCut(char *out, size_t size, const char *text, size_t length) {
    if (!out || size == 0)
        return;
    // One byte is kept for the terminator: with size 5, "abcdef" becomes "abcd". The early return
    // above keeps size - 1 from wrapping around at 0.
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Stores a text value, rejecting one that does not fit the destination.
bool storeText(const ArgRecord &r, const char *text, size_t length) {
    // A record without a destination still accepts its text, which is checked for syntax and then
    // dropped.
    if (!r.value)
        return true;
    // The terminator counts too: a value_size of 4 takes "abc" but not "abcd".
    if (length + 1 > r.value_size)
        return false;
    std::memcpy(r.value, text, length);
    static_cast<char *>(r.value)[length] = '\0';
    return true;
}

// Shared by the int, bool and literal types, so the destination of all three must be an int32_t.
// parseLong has already limited n to that range.
void storeInt(const ArgRecord &r, long n) {
    if (r.value)
        *static_cast<int32_t *>(r.value) = int32_t(n);
}

// Number conversions in the C locale, whatever the program's locale is.
locale_t cLocale() {
    // Created once on first use and kept for the life of the program. Without it, a locale with a
    // decimal comma would make "1.5" stop after the 1.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// The conversions stop short of a number that is cut off after its prefix: "0x" is
// read as 0 and "1e" as 1, leaving the "x" or "e" behind as if it were a word of its
// own. A scanner reading the longest possible number would fail there instead.
bool cutOffHexPrefix(const char *s, const char *end) {
    if (*s == '+' || *s == '-')
        ++s;
    // For "-0x" the sign is skipped, the conversion ends right after the 0 and the next character
    // is x, so the text is rejected. "0x1F" ends later and passes.
    return end == s + 1 && *s == '0' && (*end == 'x' || *end == 'X');
}

// Needs at least one converted character, because it looks at end[-1]; parseDouble therefore tests
// for an empty conversion first.
bool cutOffExponent(const char *s, const char *end) {
    if (*s == '+' || *s == '-')
        ++s;
    const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const unsigned char last = static_cast<unsigned char>(end[-1]);
    // Only a number that ends in a digit or a point can have lost its exponent. In hex form the
    // letter e is itself a digit, so the exponent letter there is p: "0x1p" is cut off, "0x1e" is
    // not.
    const bool afterMantissa = last == '.' || (hex ? std::isxdigit(last) : std::isdigit(last));
    return afterMantissa && (hex ? (*end == 'p' || *end == 'P') : (*end == 'e' || *end == 'E'));
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Text after the
// number is not an error here; *end tells the caller where it begins.
bool parseLong(const char *s, char **end, long *out) {
    // strtol sets errno on failure but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long n = std::strtol(s, end, 0);
    // long may be wider than 32 bits, so ERANGE alone does not catch a number such as 3000000000
    // that cannot be stored in an int32_t.
    if (*end == s || errno == ERANGE || n < INT32_MIN || n > INT32_MAX || cutOffHexPrefix(s, *end))
        return false;
    *out = n;
    return true;
}

// Underflow only loses precision and is kept; overflow has no value to keep.
bool parseDouble(const char *s, char **end, double *out) {
    errno = 0;
    double d = strtod_l(s, end, cLocale());
    // "1e999" gives infinity with ERANGE and is refused, while a written "inf" sets no error and
    // is accepted.
    if (*end == s || (errno == ERANGE && std::isinf(d)) || cutOffHexPrefix(s, *end) ||
        cutOffExponent(s, *end))
        return false;
    *out = d;
    return true;
}

// Boolean word: a leading part of FALSE, NO or (from two letters) OFF is 0; of TRUE,
// YES or (from two letters) ON is 1; anything else -1.
int convertBool(const char *word, size_t length) {
    while (length > 0 && isWs(*word)) {
        ++word;
        --length;
    }
    if (length == 0)
        return -1;
    std::string upper(word, length);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    // The length test comes before compare, which would otherwise read past the end of a keyword
    // shorter than the word. The minimum of two letters leaves a lone "o" undecided between ON and
    // OFF, so it gives -1.
    auto leadingPartOf = [&](const char *keyword, size_t minLength) {
        return upper.size() >= minLength && upper.size() <= std::strlen(keyword) &&
               upper.compare(0, upper.size(), keyword, upper.size()) == 0;
    };
    if (leadingPartOf("FALSE", 1) || leadingPartOf("NO", 1) || leadingPartOf("OFF", 2))
        return 0;
    if (leadingPartOf("TRUE", 1) || leadingPartOf("YES", 1) || leadingPartOf("ON", 2))
        return 1;
    return -1;
}

// Holds the line being consumed and borrows the table and the two output buffers, which must
// outlive it. The steps are to run in the order checkTable, taggedPass, untaggedPass, checkRest,
// each relying on what the previous one stored or blanked. A step that returns false has already
// reported the error through fail.
class Parser {
public:
    Parser(ArgRecord *table, int count, char *error, size_t errorSize, char *mark, size_t markSize)
        : m_table(table),
          m_count(count),
          m_error(error),
          m_errorSize(errorSize),
          m_mark(mark),
          m_markSize(markSize) {}

    std::string line;

    bool checkTable();
    bool taggedPass();
    bool untaggedPass();
    bool checkRest();

private:
    // The indices are 4 and 5 because the implicit this counts as the first argument.
    bool fail(size_t markAt, size_t carets, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    size_t skipWs(size_t pos) const;
    size_t wordLength(size_t pos) const;
    // Replaces text by the same number of spaces, so the line never changes length and positions
    // found earlier remain correct.
    void blank(size_t pos, size_t length) { line.replace(pos, length, length, ' '); }
    bool readWord(size_t pos, size_t *consumed, size_t *start, size_t *length) const;
    bool scan(const ArgRecord &r, size_t pos, size_t *consumed);

    ArgRecord *m_table;
    int m_count;
    char *m_error;
    size_t m_errorSize;
    char *m_mark;
    size_t m_markSize;
};

// Always returns false, so that a caller can report and leave in one statement. Either buffer may
// be null or of size zero, and then that part is left out.
bool Parser::fail(size_t markAt, size_t carets, const char *format, ...) {
    if (m_error && m_errorSize > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(m_error, m_errorSize, format, args);
        va_end(args);
    }
    if (m_mark && m_markSize > 0) {
        // With markAt 5 and carets 3 the mark is five spaces and "^^^". Zero for both gives an
        // empty mark, used for errors in the table itself.
        std::string mark(markAt, ' ');
        mark.append(carets, '^');
        copyCut(m_mark, m_markSize, mark.data(), mark.size());
    }
    return false;
}

size_t Parser::skipWs(size_t pos) const {
    while (pos < line.size() && isWs(line[pos]))
        ++pos;
    return pos;
}

// Gives 0 when pos is at whitespace or at the end of the line.
size_t Parser::wordLength(size_t pos) const {
    size_t end = pos;
    while (end < line.size() && !isWs(line[end]))
        ++end;
    return end - pos;
}

// Optional whitespace and one word that fits the scan buffer.
bool Parser::readWord(size_t pos, size_t *consumed, size_t *start, size_t *length) const {
    *start = skipWs(pos);
    *length = wordLength(*start);
    // *consumed is written only on success and includes the whitespace skipped before the word, so
    // blanking from pos covers both.
    if (*length == 0 || *length >= kScanBufferSize)
        return false;
    *consumed = *start + *length - pos;
    return true;
}

// Reads the value of `r` at `pos`; on success *consumed is the number of characters used.
bool Parser::scan(const ArgRecord &r, size_t pos, size_t *consumed) {
    *consumed = 0;
    size_t start = 0;
    size_t length = 0;
    switch (r.type) {
        case arg_int:
        case arg_dbl: {
            // The conversions skip whitespace by the C library's idea of it; only our own
            // whitespace may stand before a number.
            const char *s = line.c_str() + skipWs(pos);
            if (std::isspace(static_cast<unsigned char>(*s)))
                return false;
            char *end = nullptr;
            long n = 0;
            double d = 0;
            // The number may end in the middle of a word: from "12abc" only "12" is used, and
            // "abc" stays in the line for a later record or for checkRest.
            if (r.type == arg_int ? !parseLong(s, &end, &n) : !parseDouble(s, &end, &d))
                return false;
            if (r.type == arg_int)
                storeInt(r, n);
            else if (r.value)
                *static_cast<double *>(r.value) = d;
            *consumed = size_t(end - line.c_str()) - pos;
            return true;
        }
        case arg_str: {
            // A quoted text first: it may hold whitespace.
            size_t q = skipWs(pos);
            // With "-s'a b'" and pos 2, the quote is at 2 and the closing one at 6, so three
            // characters are stored and five consumed, both quotes included.
            if (q < line.size() && line[q] == '\'') {
                size_t close = line.find('\'', q + 1);
                size_t textEnd = close == std::string::npos ? line.size() : close;
                size_t textLength = textEnd - (q + 1);
                if (textLength > 0) {
                    if (textLength >= kScanBufferSize)
                        return false;
                    if (!storeText(r, line.data() + q + 1, textLength))
                        return false;
                    // Without its closing quote the text is stored but stays in the line.
                    *consumed = close == std::string::npos ? 0 : close + 1 - pos;
                    return true;
                }
            }
            if (!readWord(pos, consumed, &start, &length))
                return false;
            return storeText(r, line.data() + start, length);
        }
        case arg_bool: {
            if (!readWord(pos, consumed, &start, &length))
                return false;
            int b = convertBool(line.data() + start, length);
            if (b < 0)
                return false;
            storeInt(r, b);
            return true;
        }
        // A literal takes no value from the line. With a tag, finding the tag is enough to store
        // 1; with a name, the next word must also equal it exactly, including case. Without a name
        // nothing is consumed.
        case arg_lit:
            if (r.tag)
                storeInt(r, 1);
            if (r.name) {
                if (!readWord(pos, consumed, &start, &length) ||
                    line.compare(start, length, r.name) != 0)
                    return false;
            }
            storeInt(r, 1);
            return true;
    }
    return false;
}

bool Parser::checkTable() {
    // All tags are checked before any default is stored, so a bad tag leaves the destinations
    // untouched. An empty tag would match at any position, and one starting with whitespace could
    // match the blanks left by used text.
    for (int i = 0; i < m_count; ++i) {
        const char *tag = m_table[i].tag;
        if (tag && (!*tag || isWs(*tag)))
            return fail(0, 0, "arg[%d], invalid tag \"%s\"", i, tag);
    }
    for (int i = 0; i < m_count; ++i) {
        const ArgRecord &r = m_table[i];
        const char *text = r.default_text;
        if (!text)
            continue;
        char *end = nullptr;
        switch (r.type) {
            case arg_int:
            case arg_lit: {
                long n = 0;
                // A default must be a number to its very end, unlike one on the command line,
                // hence the test of *end. Literals take an int here as well, usually "0" for an
                // absent flag.
                if (!parseLong(text, &end, &n) || *end)
                    return fail(0, 0, "arg[%d].defaultstr == \"%s\", invalid int", i, text);
                storeInt(r, n);
                break;
            }
            case arg_dbl: {
                double d = 0;
                if (!parseDouble(text, &end, &d) || *end)
                    return fail(0, 0, "arg[%d].defaultstr == \"%s\", invalid double", i, text);
                if (r.value)
                    *static_cast<double *>(r.value) = d;
                break;
            }
            case arg_str:
                if (!storeText(r, text, std::strlen(text)))
                    return fail(0, 0, "arg[%d].defaultstr == \"%s\", invalid string", i, text);
                break;
            case arg_bool: {
                int b = convertBool(text, std::strlen(text));
                if (b < 0)
                    return fail(0, 0, "arg[%d].defaultstr == \"%s\", invalid bool", i, text);
                storeInt(r, b);
                break;
            }
        }
    }
    return true;
}

bool Parser::taggedPass() {
    // Goes in table order, not in the order of the line. Tags are found as plain text rather than
    // whole words, so a longer tag must stand before one that begins it: with "-a" ahead of "-ab",
    // the text "-ab" is read as "-a" followed by "b".
    for (int i = 0; i < m_count; ++i) {
        const ArgRecord &r = m_table[i];
        if (!r.tag)
            continue;
        const size_t tagLength = std::strlen(r.tag);
        size_t at = line.find(r.tag);
        if (at == std::string::npos) {
            // The default is already in the destination from checkTable. A tagged literal needs
            // one too if it is to be optional, since an absent tag is otherwise an error.
            if (r.default_text)
                continue;
            return fail(line.size(), 1, "missing %s%s argument", r.tag, nameOf(r));
        }
        blank(at, tagLength);
        const size_t pos = at + tagLength;
        size_t consumed = 0;
        if (!scan(r, pos, &consumed))
            return fail(pos, 1, "invalid %s%s argument", r.tag, nameOf(r));
        blank(pos, consumed);
        // The search runs only after tag and value are blanked, so a value that contains the tag,
        // as in "-f -fast", is not taken for a repeat.
        size_t again = line.find(r.tag);
        if (again != std::string::npos)
            return fail(again, tagLength, "repeat tag");
    }
    return true;
}

bool Parser::untaggedPass() {
    for (int i = 0; i < m_count; ++i) {
        const ArgRecord &r = m_table[i];
        if (r.tag)
            continue;
        // Used text is all spaces by now, so the first word found from the start is the leftmost
        // one not yet claimed.
        const size_t pos = skipWs(0);
        if (pos == line.size() && !r.default_text)
            return fail(line.size(), 1, "%s argument expected", nameOf(r));
        size_t consumed = 0;
        // A record with a default may decline the word, which then stays for the next one: with an
        // optional int before a string, "abc" leaves the int at its default and goes to the
        // string.
        if (scan(r, pos, &consumed)) {
            blank(pos, consumed);
        } else if (!r.default_text) {
            return fail(pos, wordLength(pos), "invalid %s argument", nameOf(r));
        }
    }
    return true;
}

// Also catches words that optional records declined and the tail of a number such as "12abc".
bool Parser::checkRest() {
    const size_t pos = skipWs(0);
    if (pos == line.size())
        return true;
    return fail(pos, wordLength(pos), "unexpected argument");
}

}  // namespace

// Returns 1 on success and 0 on any failure. After a failure the destinations may already hold
// defaults and values from records handled before the error.
int parse_command_line(int argc, const char *const *argv, ArgRecord *table, int count,
                       char *line_copy, size_t line_copy_size, char *error_text,
                       size_t error_text_size, char *error_mark, size_t error_mark_size) {
    // The outputs are emptied first, so a return on bad arguments leaves terminated texts rather
    // than old contents.
    copyCut(line_copy, line_copy_size, "", 0);
    copyCut(error_text, error_text_size, "", 0);
    copyCut(error_mark, error_mark_size, "", 0);
    if (count < 0 || (count > 0 && !table) || (argc > 0 && !argv))
        return 0;
    for (int i = 0; i < argc; ++i) {
        if (!argv[i])
            return 0;
    }
    try {
        Parser p(table, count, error_text, error_text_size, error_mark, error_mark_size);
        // Quoting adds two characters and every argument a separating space.
        size_t total = 1;
        for (int i = 0; i < argc; ++i)
            total += std::strlen(argv[i]) + 3;
        p.line.reserve(total);
        bool nameQuoted = false;
        for (int i = 0; i < argc; ++i) {
            // Quotes keep an argument with whitespace together once all are joined, so that a
            // string record can read it whole.
            const bool quote = std::strpbrk(argv[i], kWhitespace) != nullptr;
            if (i == 0)
                nameQuoted = quote;
            if (quote)
                p.line.append("'").append(argv[i]).append("'");
            else
                p.line.append(argv[i]);
            p.line.push_back(' ');
        }
        // Must be taken before anything is blanked, as the caller shows it together with the error
        // mark, whose columns refer to this text.
        copyCut(line_copy, line_copy_size, p.line.data(), p.line.size());
        if (!p.checkTable())
            return 0;
        if (argc > 0) {
            // The program name is blanked so that neither a tag nor an untagged record can match
            // inside it. A name of 7 characters with a space in it takes 9 in the line, because of
            // its quotes.
            const size_t nameLength = std::strlen(argv[0]) + (nameQuoted ? 2 : 0);
            p.line.replace(0, nameLength, nameLength, ' ');
        }
        if (!p.checkTable() || !p.taggedPass() || !p.untaggedPass() || !p.checkRest())
            return 0;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

const char *describe_syntax(const ArgRecord *table, int count) {
    // The result lives in a static buffer: the next call overwrites it, the caller must not free
    // it, and concurrent calls would share it. Text beyond 1023 characters is cut.
    static char buffer[1024];
    std::string text;
    for (int i = 0; i < count; ++i) {
        const ArgRecord &r = table[i];
        if (isEmpty(r.tag) && isEmpty(r.name))
            continue;
        if (!text.empty())
            text.push_back(' ');
        // Brackets mark a record that may be omitted: tag "-n" of type int with a default gives
        // "[-n<int>]".
        if (r.default_text)
            text.push_back('[');
        text.append(r.tag ? r.tag : "").append(nameOf(r));
        if (r.default_text)
            text.push_back(']');
    }
    copyCut(buffer, sizeof buffer, text.data(), text.size());
    return buffer;
}

const char *describe_glossary(const ArgRecord *table, int count, const char *prefix) {
    // Separate from the buffer of describe_syntax, so both results can be used at once, but each
    // further call here replaces the last glossary.
    static char buffer[8192];
    std::string text;
    for (int i = 0; i < count; ++i) {
        const ArgRecord &r = table[i];
        if (!r.description)
            continue;
        // Nothing is put between name and description, so a description has to bring its own
        // leading space or tab.
        text.append(prefix ? prefix : "")
            .append(r.tag ? r.tag : "")
            .append(nameOf(r))
            .append(r.description)
            .push_back('\n');
    }
    copyCut(buffer, sizeof buffer, text.data(), text.size());
    return buffer;
}

void dump_arg_table(std::FILE *stream, const ArgRecord *table, int count) {
    // A null pointer prints as NULL without quotes, which keeps it distinct from the text "NULL".
    auto quoted = [](const char *s) {
        return s ? "\"" + std::string(s) + "\"" : std::string("NULL");
    };
    for (int i = 0; i < count; ++i) {
        const ArgRecord &r = table[i];
        std::string value = "NULL";
        if (r.value) {
            char number[64];
            switch (r.type) {
                case arg_int:
                case arg_bool:
                case arg_lit:
                    std::snprintf(number, sizeof number, "%d",
                                  *static_cast<const int32_t *>(r.value));
                    value = number;
                    break;
                case arg_dbl:
                    // A very large double needs over 300 digits with %f; snprintf cuts it to the
                    // 63 that fit.
                    std::snprintf(number, sizeof number, "%f",
                                  *static_cast<const double *>(r.value));
                    value = number;
                    break;
                case arg_str: {
                    // Without a size the buffer can only hold what the caller put there,
                    // terminated as every text here is.
                    const char *s = static_cast<const char *>(r.value);
                    const size_t length = r.value_size ? strnlen(s, r.value_size) : std::strlen(s);
                    value = "\"" + std::string(s, length) + "\"";
                    break;
                }
                default:
                    value = "?";
            }
        }
        std::fprintf(stream, "%3d: %-15s %-15s %10s = %-10s %s\n", i, quoted(r.tag).c_str(),
                     quoted(r.name).c_str(), typeName(r.type), value.c_str(),
                     quoted(r.description).c_str());
    }
}

}  // namespace tollgate
