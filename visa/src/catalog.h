// The resources every backend lists and the aliases, indexed once when the
// resource manager opens: names are found by a hash of their folded
// canonical form, with the name equivalences clients rely on.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "alias_table.h"
#include "backend.h"

namespace pvisa {

class Catalog {
public:
    struct Listed {
        ResourceName name;
        Backend *backend = nullptr;
        size_t token = 0;
    };

    // Adds a backend's entries; the first of two equal names stays. Their
    // declared aliases go to `declared`.
    void add(Backend *backend, std::vector<ResourceEntry> &&entries,
             std::vector<AliasTable::Entry> &declared);
    // The listed resource a parsed name reaches (exactly, or through
    // equivalentName() and interfaceFreeName()); nullptr when none.
    const Listed *find(const ResourceName &name) const;
    const std::vector<Listed> &all() const { return m_all; }

    AliasTable aliases;

private:
    const Listed *byName(const std::string &canonical) const;

    std::vector<Listed> m_all;
    std::unordered_map<std::string, size_t> m_byName;
    std::unordered_map<std::string, size_t> m_anyInterface;  // USB without interface number
};

}  // namespace pvisa
