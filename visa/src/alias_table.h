// Aliases: short names for resources, from the alias file and the sim definitions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pvisa {

// The alias file holds one "alias = resource name" per line; '#' starts a
// comment, blank lines are ignored, alias comparison ignores letter case.
// Its location is $PARLANTO_VISA_ALIASES, else
// $XDG_CONFIG_HOME/ostvale/visa-aliases.conf (~/.config when unset).
class AliasTable {
public:
    struct Entry {
        std::string alias;
        std::string resource;  // as written; canonicalised by the caller
    };

    static std::string defaultPath();
    // Replaces the file entries; a missing or unreadable file gives none.
    void loadFile(const std::string &path);
    void setDeclared(std::vector<Entry> entries);

    // The resource an alias stands for; nullptr when it is no alias. File
    // entries win over declared ones.
    const std::string *resolve(std::string_view alias) const;
    // The first alias of a canonical resource name; empty when none.
    std::string aliasOf(std::string_view canonical) const;

private:
    std::vector<Entry> m_fileEntries;
    std::vector<Entry> m_declared;
};

}  // namespace pvisa
