// The hive reader. Properties: every line is kept byte for byte, so writing
// what was read gives the text back (a file of blank lines only is written
// as a new file); a value set in the program's key reads back after a write
// and a new read, whatever else the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "prefstore.h"

using namespace prefstore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const Hive hive = data[0] & 1 ? Hive::Machine : Hive::User;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    Registry reg = Registry::parse(hive, text);
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank && reg.serialize() != text)
        std::abort();

    const std::string key = std::string(hive_root(hive)) + "\\Software\\Ostvale GmbH\\Fuzz";
    reg.set(key, "Text", make_string("a \"quoted\" \\ value"));
    reg.set(key, "Number", make_dword(0xdeadbeef));
    const uint8_t blob[] = {0, 1, 0xfe, 0xff};
    reg.set(key, "Blob", make_binary(blob, sizeof blob));
    const Registry back = Registry::parse(hive, reg.serialize());
    char got[64];
    int32_t number = 0;
    uint8_t bytes[4] = {};
    if (read_string(back, key, "Text", got, sizeof got) != kOk ||
        std::string_view(got) != "a \"quoted\" \\ value")
        std::abort();
    if (read_dword(back, key, "Number", &number) != kOk || uint32_t(number) != 0xdeadbeef)
        std::abort();
    if (read_binary(back, key, "Blob", bytes, sizeof bytes) != kOk ||
        std::string_view(reinterpret_cast<char *>(bytes), 4) !=
            std::string_view(reinterpret_cast<const char *>(blob), 4))
        std::abort();
    return 0;
}
