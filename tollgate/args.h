// Table-driven command-line option parser (plain C++, no Qt).
//
// The caller describes every accepted argument in an ArgRecord; the parser
// joins the argument vector into one line, puts the defaults into place,
// finds each tag anywhere in the line, reads the value behind it, then reads
// the untagged arguments in table order and requires that nothing is left.
//
// Every text destination is bounded: a value (or default) that does not fit
// its buffer is rejected, never cut, since a cut value would silently mean
// something else (a version string, a path). Such a value on the command line
// fails as "invalid %s%s argument" like any unreadable value; such a default
// fails the table check with "arg[%d].defaultstr == \"%s\", invalid string".
// An arg_str with value_size 0 accepts no text at all. Descriptive outputs
// (line copy, error text, error mark, syntax and glossary texts) are cut to
// their buffers.
//
// Numbers are bounded the same way: an integer outside 32 bits is rejected
// rather than wrapped, and so is a double that overflows; one that underflows
// is kept as the nearest value the double can hold. A number cut off after its
// prefix ("0x", "-0x", "1e", "1e+") is unreadable, not a number followed by a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tollgate {

enum ArgType : uint8_t {
    arg_int = 0,   // int32_t
    arg_dbl = 1,   // double
    arg_str = 2,   // char buffer of value_size bytes
    arg_bool = 3,  // int32_t, 0 or 1
    arg_lit = 4,   // int32_t, set to 1 when present
};

struct ArgRecord {
    const char *tag;   // "-title"; nullptr for an untagged argument
    const char *name;  // value name in messages; nullptr for the type's default name
    ArgType type;
    void *value;               // destination; nullptr to read without storing
    const char *default_text;  // nullptr: the argument is required
    const char *description;   // for the glossary and the dump only
    size_t value_size;         // arg_str: destination size including the terminating zero
};

// Size of the buffer a word or quoted text is read into (at most 1023 characters).
constexpr size_t kScanBufferSize = 1024;

// Parses argv (argv[0] is the program name) against the table. Returns 1 on
// success, 0 on the first problem. Each optional output (nullptr or size 0 to
// skip) is emptied first: `line_copy` receives the joined line, `error_text`
// the problem's message and `error_mark` spaces and carets that stand under
// the problem in the line copy. Values stored before a failure stay stored.
int parse_command_line(int argc, const char *const *argv, ArgRecord *table, int count,
                       char *line_copy, size_t line_copy_size, char *error_text,
                       size_t error_text_size, char *error_mark, size_t error_mark_size);

// One-line summary such as "[-version<string>] [-title<string>]". The text
// lives in a static 1024-byte buffer rebuilt on every call (not thread-safe).
const char *describe_syntax(const ArgRecord *table, int count);

// One line per described entry: prefix, tag, name, description. Static
// 8192-byte buffer rebuilt on every call (not thread-safe).
const char *describe_glossary(const ArgRecord *table, int count, const char *prefix);

// Writes one diagnostic line per entry, including its current value. An
// arg_str value is printed up to its terminating zero, within value_size when
// one is given.
void dump_arg_table(std::FILE *stream, const ArgRecord *table, int count);

}  // namespace tollgate
