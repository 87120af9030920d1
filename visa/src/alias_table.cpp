/*
 * Maps short names to resource names and back. readFile() turns an alias file into entries,
 * build() passes those and the declared ones to add(), and resolve() and aliasOf() answer from the
 * two maps this fills. Both maps are keyed by case-folded text, so a lookup has to fold its
 * argument too. Nothing here locks, so build() must not overlap a lookup.
 */
#include "alias_table.h"

#include <cstdlib>
#include <fstream>

namespace pvisa {

namespace {

std::string trim(const std::string &s) {
    const char *ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    // For an all-blank text b is npos, and substr() would throw.
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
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

bool AliasTable::mayBeAlias(std::string_view text) {
    if (text.empty() || text.front() == ' ' || text.back() == ' ' ||
        text.find("::") != std::string_view::npos)
        return false;
    // Bytes from 0x80 up are allowed: users name instruments in their own
    // language (UTF-8); control characters would break lines and lists.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\'')
            return false;
    }
    return true;
}

std::vector<AliasTable::Entry> AliasTable::readFile(const std::string &path) {
    std::vector<Entry> entries;
    if (path.empty())
        return entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        // The first '=' splits, so "a=b=c" gives alias "a" and resource "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        Entry e{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
        // An alias must fit the 256-byte buffers it is returned in.
        if (mayBeAlias(e.alias) && !e.resource.empty() && e.alias.size() < VI_FIND_BUFLEN)
            entries.push_back(std::move(e));
    }
    return entries;
}

void AliasTable::add(const Entry &e) {
    Target t;
    // A name that does not parse is stored with its status, so resolve() still finds the alias and
    // its caller sees why the target fails.
    t.status = parseResourceName(e.resource, t.name);
    // Loosely written names ("gpib::12") are known by their canonical form.
    std::string canonical = foldCase(t.status == VI_SUCCESS ? t.name.canonical : e.resource);
    // emplace() keeps an existing key, so a repeated alias is ignored altogether. A second alias
    // of one resource resolves, but aliasOf() goes on reporting the first.
    if (m_targets.emplace(foldCase(e.alias), std::move(t)).second)
        m_aliases.emplace(std::move(canonical), e.alias);
}

void AliasTable::build(const std::vector<Entry> &file, const std::vector<Entry> &declared) {
    m_targets.clear();
    m_aliases.clear();
    m_targets.reserve(file.size() + declared.size());
    m_aliases.reserve(file.size() + declared.size());
    // The file comes first because add() keeps the first entry of an alias.
    for (const auto *list : {&file, &declared}) {
        for (const Entry &e : *list)
            add(e);
    }
}

const AliasTable::Target *AliasTable::resolve(std::string_view alias) const {
    auto it = m_targets.find(foldCase(alias));
    return it == m_targets.end() ? nullptr : &it->second;
}

const std::string *AliasTable::aliasOf(std::string_view canonical) const {
    auto it = m_aliases.find(foldCase(canonical));
    return it == m_aliases.end() ? nullptr : &it->second;
}

}  // namespace pvisa
