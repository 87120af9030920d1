// The option parser: argument vectors built from the input (each 0x00 ends
// an argument), parsed against the checker's own table and against one with
// every argument type. Every output buffer sits in its own heap block of the
// declared size, so any write past one is found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "args.h"

using namespace tollgate;

namespace {

struct Buffer {
    explicit Buffer(size_t n) : bytes(new char[n]), size(n) {}
    std::unique_ptr<char[]> bytes;
    size_t size;
    // The parser leaves a terminated text in every text buffer it fills.
    void checkTerminated() const {
        if (size > 0 && std::memchr(bytes.get(), 0, size) == nullptr)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const bool allTypes = data[0] & 1;
    // Small output buffers make the cut and overflow paths reachable.
    const size_t outSize = (data[0] >> 1) % 4 == 0 ? 0 : size_t(data[0] >> 1);
    std::vector<std::string> words{"tollgate"};
    std::string word;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    words.push_back(word);
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());

    Buffer line(outSize), error(outSize), mark(outSize);
    Buffer version(80), title(256), message(1024), small(4);
    int32_t number = 0, flag = 0, lit = 0;
    double real = 0;
    if (!allTypes) {
        // The checker's table.
        ArgRecord table[] = {
            {"-version", nullptr, arg_str, version.bytes.get(), "0", "\tv", version.size},
            {"-title", nullptr, arg_str, title.bytes.get(), "DODO Ruzovov Edizari", "\tt",
             title.size},
            {"-message", nullptr, arg_str, message.bytes.get(), "", "\tm", message.size},
        };
        if (parse_command_line(int(argv.size()), argv.data(), table, 3, line.bytes.get(), line.size,
                               error.bytes.get(), error.size, mark.bytes.get(), mark.size)) {
            version.checkTerminated();
            title.checkTerminated();
            message.checkTerminated();
        }
        describe_syntax(table, 3);
        describe_glossary(table, 3, "  ");
    } else {
        ArgRecord table[] = {
            {"-n", "count", arg_int, &number, "0", "number", 0},
            {"-x", nullptr, arg_dbl, &real, "1.5", "real", 0},
            {"-b", nullptr, arg_bool, &flag, "no", "flag", 0},
            {"-l", nullptr, arg_lit, &lit, "0", "literal", 0},
            {"-s", nullptr, arg_str, small.bytes.get(), "ab", "small text", small.size},
            {nullptr, "rest", arg_str, message.bytes.get(), "", "untagged", message.size},
        };
        if (parse_command_line(int(argv.size()), argv.data(), table, 6, line.bytes.get(), line.size,
                               error.bytes.get(), error.size, mark.bytes.get(), mark.size)) {
            small.checkTerminated();
            message.checkTerminated();
            if (flag != 0 && flag != 1)
                std::abort();
        }
        describe_syntax(table, 6);
        describe_glossary(table, 6, "");
    }
    if (line.size)
        line.checkTerminated();
    if (error.size)
        error.checkTerminated();
    if (mark.size)
        mark.checkTerminated();
    return 0;
}
