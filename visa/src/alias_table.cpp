#include "alias_table.h"

#include <cstdlib>
#include <fstream>

#include "rsrc_name.h"

namespace pvisa {

namespace {

std::string trim(const std::string &s) {
    const char *ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Alias entries may name a resource loosely ("gpib::12"); compare canonical forms.
std::string canonicalOf(const std::string &name) {
    ResourceName r;
    return parseResourceName(name, r) == VI_SUCCESS ? r.canonical : name;
}

}  // namespace

std::string AliasTable::defaultPath() {
    if (const char *p = std::getenv("PARLANTO_VISA_ALIASES"))
        return p;
    std::string base;
    if (const char *x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (const char *h = std::getenv("HOME"))
        base = std::string(h) + "/.config";
    else
        return {};
    return base + "/ostvale/visa-aliases.conf";
}

void AliasTable::loadFile(const std::string &path) {
    m_fileEntries.clear();
    if (path.empty())
        return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        Entry e{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
        if (!e.alias.empty() && !e.resource.empty() && e.alias.find("::") == std::string::npos)
            m_fileEntries.push_back(std::move(e));
    }
}

void AliasTable::setDeclared(std::vector<Entry> entries) {
    m_declared = std::move(entries);
}

const std::string *AliasTable::resolve(std::string_view alias) const {
    for (const auto *list : {&m_fileEntries, &m_declared}) {
        for (const Entry &e : *list) {
            if (equalsIgnoreCase(e.alias, alias))
                return &e.resource;
        }
    }
    return nullptr;
}

std::string AliasTable::aliasOf(std::string_view canonical) const {
    for (const auto *list : {&m_fileEntries, &m_declared}) {
        for (const Entry &e : *list) {
            if (equalsIgnoreCase(canonicalOf(e.resource), canonical))
                return e.alias;
        }
    }
    return {};
}

}  // namespace pvisa
