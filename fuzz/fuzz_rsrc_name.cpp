// Resource names: parsing, the canonical form and the alias lookup.
// Property: the canonical form of a name parses again, to the same canonical
// form, interface, board and class; a LAN name's host is always one the
// host check passes, so nothing else reaches a resolver. Aliases are built
// and looked up too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alias_table.h"
#include "host_name.h"
#include "rsrc_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    pvisa::ResourceName name;
    if (pvisa::parseResourceName(text, name) == VI_SUCCESS) {
        pvisa::ResourceName again;
        if (pvisa::parseResourceName(name.canonical, again) != VI_SUCCESS)
            std::abort();
        if (again.canonical != name.canonical || again.intfType != name.intfType ||
            again.board != name.board || again.rsrcClass != name.rsrcClass ||
            again.host != name.host || again.port != name.port || again.lanDevice != name.lanDevice)
            std::abort();
        if (name.intfType == VI_INTF_TCPIP &&
            pvisa::lan::classifyHost(name.host) == pvisa::lan::HostKind::Invalid)
            std::abort();
        pvisa::equivalentName(name);
        pvisa::interfaceFreeName(name);
    }

    // The input as alias lines: "alias = resource" per line, then each
    // alias looked up by its upper-case spelling.
    std::vector<pvisa::AliasTable::Entry> entries;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            entries.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    pvisa::AliasTable table;
    table.build(entries, {});
    for (const auto &e : entries) {
        std::string upper = e.alias;
        for (char &c : upper)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        if (const pvisa::AliasTable::Target *t = table.resolve(upper)) {
            if (t->status == VI_SUCCESS)
                table.aliasOf(t->name.canonical);
        }
    }
    return 0;
}
