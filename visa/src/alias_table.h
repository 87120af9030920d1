// Aliases: short names for resources, from the alias file and the sim definitions.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rsrc_name.h"

namespace pvisa {

// The alias file holds one "alias = resource name" per line; '#' starts a
// comment, blank lines are ignored, alias comparison ignores letter case.
// Its location is $PARLANTO_VISA_ALIASES, else
// $XDG_CONFIG_HOME/ostvale/visa-aliases.conf (~/.config when unset).
class AliasTable {
public:
    struct Entry {
        std::string alias;
        std::string resource;  // as written
    };
    // What an alias stands for, parsed once when the table is built.
    struct Target {
        ViStatus status = VI_SUCCESS;  // of parsing the resource name
        ResourceName name;
    };

    static std::string defaultPath();
    // Whether a text can be an alias: printable ASCII without quotes, no
    // "::", no blank at either end. Other texts that are no resource name
    // are malformed names, not unknown aliases.
    static bool mayBeAlias(std::string_view text);
    // The entries of an alias file; a missing or unreadable file gives none.
    static std::vector<Entry> readFile(const std::string &path);

    // File entries win over declared ones.
    void build(const std::vector<Entry> &file, const std::vector<Entry> &declared);

    // The resource an alias stands for; nullptr when it is no alias.
    const Target *resolve(std::string_view alias) const;
    // The first alias of a canonical resource name; nullptr when none.
    const std::string *aliasOf(std::string_view canonical) const;

private:
    void add(const Entry &e);

    std::unordered_map<std::string, Target> m_targets;       // by folded alias
    std::unordered_map<std::string, std::string> m_aliases;  // by folded canonical name
};

}  // namespace pvisa
