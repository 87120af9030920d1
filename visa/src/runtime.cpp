#include "runtime.h"

#include <chrono>
#include <cstring>

namespace pvisa {

Runtime &Runtime::instance() {
    // Never destroyed: clients may call in from atexit handlers and other
    // threads while the process ends.
    static Runtime *rt = new Runtime;
    return *rt;
}

Runtime::Runtime() : m_backends(makeBackends()) {}

ViStatus Runtime::openDefaultRm(ViSession &rm) {
    RuntimeOverrides overrides;
    {
        std::lock_guard<std::mutex> loading(m_loadMutex);
        auto catalog = std::make_shared<Catalog>();
        std::vector<AliasTable::Entry> declared;
        for (const auto &b : m_backends) {
            b->refresh();
            std::vector<ResourceEntry> entries;
            b->list(entries);
            catalog->add(b.get(), std::move(entries), declared);
            // The first backend to say something about the runtime wins.
            const RuntimeOverrides o = b->runtimeOverrides();
            if (!overrides.rmOpenStatus)
                overrides.rmOpenStatus = o.rmOpenStatus;
            if (!overrides.implVersion && !overrides.implVersionUnreadable) {
                overrides.implVersion = o.implVersion;
                overrides.implVersionUnreadable = o.implVersionUnreadable;
            }
        }
        const std::vector<AliasTable::Entry> file = AliasTable::readFile(AliasTable::defaultPath());
        addNamedResources(*catalog, file, declared);
        catalog->aliases.build(file, declared);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_catalog = std::move(catalog);
        m_overrides = overrides;
    }
    const ViStatus status = overrides.rmOpenStatus.value_or(VI_SUCCESS);
    if (status < VI_SUCCESS)
        return status;
    auto rmObj = std::make_shared<Object>(Kind::Rm);
    initRmAttributes(*rmObj);
    rm = add(rmObj);
    return status;
}

void Runtime::addNamedResources(Catalog &catalog, const std::vector<AliasTable::Entry> &file,
                                std::vector<AliasTable::Entry> &declared) const {
    // A name of the alias file that no backend listed is listed when a
    // backend says it stands for a device of its own (a tty under a udev
    // name, a configured LAN instrument). Names that reach a listed
    // resource through an equivalent name are that resource already.
    std::vector<ResourceName> named;
    for (const AliasTable::Entry &e : file) {
        ResourceName n;
        if (parseResourceName(e.resource, n) == VI_SUCCESS && !catalog.find(n))
            named.push_back(std::move(n));
    }
    for (const auto &b : m_backends) {
        std::vector<ResourceEntry> entries;
        for (auto n = named.begin(); n != named.end();) {
            if (b->listsNamed(*n)) {
                entries.push_back({std::move(*n), {}, SIZE_MAX});
                n = named.erase(n);
            } else {
                ++n;
            }
        }
        catalog.add(b.get(), std::move(entries), declared);
    }
}

ViStatus Runtime::implVersion(ViVersion &out) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_overrides.implVersionUnreadable)
        return VI_ERROR_NSUP_ATTR;
    out = m_overrides.implVersion.value_or(kImplVersion);
    return VI_SUCCESS;
}

ViSession Runtime::add(std::shared_ptr<Object> obj) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Handles are never reused, so a stale handle can never reach a new object.
    ViObject h = m_nextHandle++;
    if (obj->kind == Kind::Session)
        static_cast<Session &>(*obj).handle = h;
    m_objects.emplace(h, std::move(obj));
    return h;
}

ViUInt32 Runtime::newId() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nextHandle++;
}

std::shared_ptr<Object> Runtime::get(ViObject handle) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : it->second;
}

bool Runtime::close(ViObject handle) {
    std::vector<std::shared_ptr<Object>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_objects.find(handle);
        if (it == m_objects.end())
            return false;
        dropped.push_back(it->second);
        m_objects.erase(it);
        // An RM takes everything it opened along, a session its event contexts.
        const Kind kind = dropped.front()->kind;
        if (kind == Kind::Rm || kind == Kind::Session) {
            for (auto o = m_objects.begin(); o != m_objects.end();) {
                if ((kind == Kind::Rm && o->second->rm == handle) || o->second->owner == handle) {
                    dropped.push_back(o->second);
                    o = m_objects.erase(o);
                } else {
                    ++o;
                }
            }
        }
    }
    // A pending transfer is cancelled rather than waited for; session locks
    // go with the session, and the device is released before we return.
    for (const auto &o : dropped) {
        if (o->kind != Kind::Session)
            continue;
        auto s = std::static_pointer_cast<Session>(o);
        s->closing = true;
        if (s->instrument)
            s->instrument->cancel();
        s->stopThreads();
        std::lock_guard<std::mutex> io(s->ioMutex);
        std::lock_guard<std::mutex> busy(s->mutex);
        releaseLocks(static_cast<ViSession>(0), s->name.canonical);
        s->instrument.reset();
    }
    return true;
}

ViStatus Runtime::resolve(const char *text, Lookup &out, bool withAlias) const {
    if (!text)
        return VI_ERROR_INV_RSRC_NAME;
    std::shared_ptr<const Catalog> cat = catalog();
    // No alias holds "::": a text with it is a name.
    const AliasTable::Target *t = std::strstr(text, "::") ? nullptr : cat->aliases.resolve(text);
    if (t) {
        if (t->status != VI_SUCCESS)
            return t->status;
        out.name = t->name;
    } else if (ViStatus status = parseResourceName(text, out.name); status != VI_SUCCESS) {
        // No interface named: an unknown alias, unless no alias looks so.
        if (status == VI_ERROR_RSRC_NFOUND && !AliasTable::mayBeAlias(text))
            return VI_ERROR_INV_RSRC_NAME;
        return status;
    }
    if (withAlias) {
        const std::string *alias = cat->aliases.aliasOf(out.name.canonical);
        out.alias = alias ? *alias : std::string();
    }
    return VI_SUCCESS;
}

std::shared_ptr<const Catalog> Runtime::catalog() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_catalog;
}

Backend *Runtime::unlistedBackend(const ResourceName &name) const {
    for (const auto &b : m_backends) {
        if (b->opensUnlisted(name))
            return b.get();
    }
    return nullptr;
}

bool Runtime::canLock(ViSession vi, const ResourceLock &l, ViAccessMode type,
                      const std::string &key) const {
    if (l.exclusiveOwner != VI_NULL && l.exclusiveOwner != vi)
        return false;
    if (type == VI_EXCLUSIVE_LOCK) {
        for (const auto &[holder, count] : l.sharedHolders) {
            if (holder != vi && count > 0)
                return false;
        }
        return true;
    }
    bool othersShare = false;
    for (const auto &[holder, count] : l.sharedHolders)
        othersShare = othersShare || (holder != vi && count > 0);
    return !othersShare || key == l.sharedKey;
}

ViStatus Runtime::lock(ViSession vi, const std::string &resource, ViAccessMode type,
                       ViUInt32 timeout, const std::string &key, std::string &grantedKey) {
    std::unique_lock<std::mutex> guard(m_mutex);
    // unlock() and releaseLocks() erase an entry while we wait: look it up
    // afresh every time instead of keeping a reference across the wait.
    // A waiter whose session is closed meanwhile stops waiting and gets
    // nothing: a lock granted to it would never be released.
    auto closed = [&] { return !m_objects.count(vi); };
    auto ready = [&] {
        auto it = m_locks.find(resource);
        return closed() || it == m_locks.end() || canLock(vi, it->second, type, key);
    };
    if (!ready()) {
        if (timeout == VI_TMO_INFINITE) {
            m_lockChanged.wait(guard, ready);
        } else if (!m_lockChanged.wait_for(guard, std::chrono::milliseconds(timeout), ready)) {
            return VI_ERROR_TMO;
        }
    }
    if (closed())
        return VI_ERROR_INV_OBJECT;
    ResourceLock &l = m_locks[resource];
    if (type == VI_EXCLUSIVE_LOCK) {
        l.exclusiveOwner = vi;
        return ++l.exclusiveCount > 1 ? VI_SUCCESS_NESTED_EXCLUSIVE : VI_SUCCESS;
    }
    int &count = l.sharedHolders[vi];
    if (l.sharedKey.empty() || l.sharedHolders.size() == 1)
        l.sharedKey = key;
    grantedKey = l.sharedKey;
    return ++count > 1 ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS;
}

ViStatus Runtime::unlock(ViSession vi, const std::string &resource) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_locks.find(resource);
    if (it == m_locks.end())
        return VI_ERROR_SESN_NLOCKED;
    ResourceLock &l = it->second;
    ViStatus status = VI_ERROR_SESN_NLOCKED;
    if (l.exclusiveOwner == vi && l.exclusiveCount > 0) {
        if (--l.exclusiveCount == 0)
            l.exclusiveOwner = VI_NULL;
        status = l.exclusiveCount > 0 ? VI_SUCCESS_NESTED_EXCLUSIVE : VI_SUCCESS;
    } else if (auto h = l.sharedHolders.find(vi); h != l.sharedHolders.end()) {
        if (--h->second == 0)
            l.sharedHolders.erase(h);
        status = l.sharedHolders.count(vi) ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS;
    }
    if (l.exclusiveOwner == VI_NULL && l.sharedHolders.empty())
        m_locks.erase(it);
    m_lockChanged.notify_all();
    return status;
}

void Runtime::releaseLocks(ViSession vi, const std::string &resource) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Waiters of a closed session wake up even when it held no lock.
    m_lockChanged.notify_all();
    auto it = m_locks.find(resource);
    if (it == m_locks.end())
        return;
    ResourceLock &l = it->second;
    // vi 0: drop the holders whose sessions no longer exist.
    auto gone = [&](ViSession h) { return h == vi || (vi == VI_NULL && !m_objects.count(h)); };
    if (l.exclusiveOwner != VI_NULL && gone(l.exclusiveOwner)) {
        l.exclusiveOwner = VI_NULL;
        l.exclusiveCount = 0;
    }
    for (auto h = l.sharedHolders.begin(); h != l.sharedHolders.end();)
        h = gone(h->first) ? l.sharedHolders.erase(h) : std::next(h);
    if (l.exclusiveOwner == VI_NULL && l.sharedHolders.empty())
        m_locks.erase(it);
    m_lockChanged.notify_all();
}

ViAccessMode Runtime::lockState(const std::string &resource) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_locks.find(resource);
    if (it == m_locks.end())
        return VI_NO_LOCK;
    if (it->second.exclusiveOwner != VI_NULL)
        return VI_EXCLUSIVE_LOCK;
    return it->second.sharedHolders.empty() ? VI_NO_LOCK : VI_SHARED_LOCK;
}

bool Runtime::mayAccess(ViSession vi, const std::string &resource) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_locks.find(resource);
    if (it == m_locks.end())
        return true;
    const ResourceLock &l = it->second;
    if (l.exclusiveOwner != VI_NULL)
        return l.exclusiveOwner == vi;
    return l.sharedHolders.empty() || l.sharedHolders.count(vi) > 0;
}

}  // namespace pvisa
