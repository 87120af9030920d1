/*
 * Fills an index of resources backend by backend and resolves names against it, trying the exact
 * name first, then its equivalent, then, for a USB name without interface number, the first
 * interface listed.
 */
#include "catalog.h"

namespace pvisa {

void Catalog::add(Backend *backend, std::vector<ResourceEntry> &&entries,
                  std::vector<AliasTable::Entry> &declared) {
    m_all.reserve(m_all.size() + entries.size());
    m_byName.reserve(m_all.size() + entries.size());
    for (ResourceEntry &e : entries) {
        // The number stored is the position the entry gets at the push_back below. A duplicate is
        // skipped before that, and its aliases with it.
        if (!m_byName.emplace(foldCase(e.name.canonical), m_all.size()).second)
            continue;
        if (e.name.usbInterface >= 0)
            m_anyInterface.emplace(foldCase(interfaceFreeName(e.name)), m_all.size());
        for (std::string &a : e.aliases)
            declared.push_back({std::move(a), e.name.canonical});
        m_all.push_back({std::move(e.name), backend, e.token});
    }
}

const Catalog::Listed *Catalog::byName(const std::string &canonical) const {
    auto it = m_byName.find(foldCase(canonical));
    // The pointer goes into m_all, so a later add() may invalidate it.
    return it == m_byName.end() ? nullptr : &m_all[it->second];
}

const Catalog::Listed *Catalog::find(const ResourceName &name) const {
    if (const Listed *l = byName(name.canonical))
        return l;
    if (std::string other = equivalentName(name); !other.empty()) {
        if (const Listed *l = byName(other))
            return l;
    }
    if (name.intfType == VI_INTF_USB && name.usbInterface < 0) {
        auto it = m_anyInterface.find(foldCase(name.canonical));
        if (it != m_anyInterface.end())
            return &m_all[it->second];
    }
    return nullptr;
}

}  // namespace pvisa
