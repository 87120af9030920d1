// Runtime core: the handle table, resource lookup and locks shared by the
// exported functions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "catalog.h"
#include "rsrc_name.h"
#include "visa.h"

namespace pvisa {

constexpr ViVersion kImplVersion = (1u << 20) | (0u << 8) | 0u;  // 1.0.0
constexpr ViUInt16 kManufacturerId = 0x3FFF;                     // reserved for vendor-neutral use
constexpr const char *kManufacturerName = "Ostvale GmbH (libparlanto-visa)";

enum class Kind { Rm, FindList, Session, Event };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
    ViSession rm = VI_NULL;     // owning resource manager (VI_NULL for an RM)
    ViSession owner = VI_NULL;  // the session an event context belongs to
    std::mutex mutex;           // attributes and object state; never held across I/O
    AttrMap attrs;
};

struct FindList : Object {
    FindList() : Object(Kind::FindList) {}
    // The names found: entries of the catalog as it was at viFindRsrc.
    std::shared_ptr<const Catalog> catalog;
    std::vector<size_t> found;
    std::string probed;  // a name nobody lists that answered its probe, after the others
    size_t next = 1;
    size_t size() const { return found.size() + (probed.empty() ? 0 : 1); }
    const std::string &name(size_t i) const {
        return i < found.size() ? catalog->all()[found[i]].name.canonical : probed;
    }
};

// One occurrence of an event and what its context reports.
struct EventData {
    ViEventType type = 0;
    // An asynchronous transfer's (VI_EVENT_IO_COMPLETION).
    ViStatus status = VI_SUCCESS;
    ViJobId jobId = VI_NULL;
    ViAddr buffer = nullptr;
    ViUInt64 retCount = 0;
    const char *operName = "";  // a literal: "viReadAsync"
};

// An event context: what viWaitOnEvent hands out and a handler receives,
// closed with viClose (a handler's by the runtime once it returns).
struct EventContext : Object {
    EventContext() : Object(Kind::Event) {}
    EventData data;
};

struct Session : Object, EventSink {
    Session() : Object(Kind::Session) {}
    ViSession handle = VI_NULL;  // its own, set when it is added
    ResourceName name;
    Capabilities caps;  // the instrument's, kept when it goes at close
    // Reset at close, under both locks; I/O checks it under ioMutex.
    std::shared_ptr<Instrument> instrument;
    // One transfer at a time; viClose and viTerminate cancel the instrument
    // first, so they never wait behind a blocked read.
    std::mutex ioMutex;
    std::atomic<bool> closing{false};

    // Events (events.cpp), all under eventMutex. Each type has its
    // mechanisms: the queue viWaitOnEvent takes from, and handlers, called
    // one event after another on the session's dispatcher thread, or held
    // while suspended.
    enum class Handlers { Off, On, Suspended };
    struct Mechanisms {
        bool queue = false;
        Handlers handlers = Handlers::Off;
    };
    struct Handler {
        ViHndlr fn;
        ViAddr user;
    };
    std::mutex eventMutex;
    std::condition_variable eventRaised;  // for viWaitOnEvent
    std::condition_variable handlerWork;  // for the dispatcher
    std::condition_variable deliveryDone;
    std::map<ViEventType, Mechanisms> mechanisms;
    std::map<ViEventType, std::vector<Handler>> handlers;  // in the order installed
    std::deque<EventData> eventQueue;
    std::deque<EventData> toHandlers;
    std::deque<EventData> suspended;
    bool delivering = false;  // handlers are being called
    bool stopping = false;    // closed: the threads end
    std::thread dispatcher;
    std::atomic<ViUInt32> maxQueueLength{50};
    std::atomic<bool> eventsEnabled{false};  // VI_ATTR_MAX_QUEUE_LENGTH is fixed from then on
    void raise(ViEventType type) override;
    void raise(const EventData &e);

    // Asynchronous transfers (async_io.cpp), under jobMutex, run in order
    // on the session's worker thread.
    struct Job {
        ViJobId id;
        bool read;
        ViAddr buffer;
        ViUInt32 count;
    };
    std::mutex jobMutex;
    std::condition_variable jobsChanged;
    std::deque<Job> jobs;
    ViJobId currentJob = VI_NULL;
    bool currentCancelled = false;  // viTerminate ended the running job
    std::thread worker;

    // At close: ends both threads (the one we run on is left to end by
    // itself), dropping pending jobs and events.
    void stopThreads();
};

// What a caller needs to know about one resource-name lookup.
struct Lookup {
    ResourceName name;
    std::string alias;
};

class Runtime {
public:
    static Runtime &instance();

    ViStatus openDefaultRm(ViSession &rm);
    // VI_ATTR_RSRC_IMPL_VERSION: VI_SUCCESS, or VI_ERROR_NSUP_ATTR when a
    // backend made it unreadable.
    ViStatus implVersion(ViVersion &out) const;
    ViSession add(std::shared_ptr<Object> obj);
    // A number never used before for a handle or a job (never 0 or 1).
    ViUInt32 newId();
    std::shared_ptr<Object> get(ViObject handle) const;
    template <class T>
    std::shared_ptr<T> getAs(ViObject handle, Kind kind) const {
        std::shared_ptr<Object> o = get(handle);
        return o && o->kind == kind ? std::static_pointer_cast<T>(o) : nullptr;
    }
    // Removes a handle and, for an RM, everything it opened. False when unknown.
    bool close(ViObject handle);

    // Alias or name → canonical fields, and the name's alias when asked.
    // VI_SUCCESS, VI_ERROR_INV_RSRC_NAME or VI_ERROR_RSRC_NFOUND.
    ViStatus resolve(const char *text, Lookup &out, bool withAlias) const;
    // The resources and aliases as of the last viOpenDefaultRM.
    std::shared_ptr<const Catalog> catalog() const;
    // The backend that opens a name nobody lists; nullptr when none.
    Backend *unlistedBackend(const ResourceName &name) const;
    // How long a search for one unlisted name waits for its device.
    static constexpr ViUInt32 kProbeTimeoutMs = 2000;

    // Locks between sessions of this process, keyed by canonical name.
    ViStatus lock(ViSession vi, const std::string &resource, ViAccessMode type, ViUInt32 timeout,
                  const std::string &key, std::string &grantedKey);
    ViStatus unlock(ViSession vi, const std::string &resource);
    void releaseLocks(ViSession vi, const std::string &resource);
    // The lock state another session sees, and whether vi may do I/O.
    ViAccessMode lockState(const std::string &resource) const;
    bool mayAccess(ViSession vi, const std::string &resource) const;

private:
    Runtime();
    struct ResourceLock {
        ViSession exclusiveOwner = VI_NULL;
        int exclusiveCount = 0;
        std::string sharedKey;
        std::map<ViSession, int> sharedHolders;
    };
    // Adds the resources the alias file names that no backend listed.
    void addNamedResources(Catalog &catalog, const std::vector<AliasTable::Entry> &file,
                           std::vector<AliasTable::Entry> &declared) const;
    bool canLock(ViSession vi, const ResourceLock &l, ViAccessMode type,
                 const std::string &key) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_lockChanged;
    std::map<ViObject, std::shared_ptr<Object>> m_objects;
    ViObject m_nextHandle = 0x100;
    std::vector<std::unique_ptr<Backend>> m_backends;
    std::mutex m_loadMutex;  // one viOpenDefaultRM loads at a time
    std::shared_ptr<const Catalog> m_catalog = std::make_shared<Catalog>();
    RuntimeOverrides m_overrides;
    std::map<std::string, ResourceLock> m_locks;
};

// Attribute access on any object (attributes.cpp).
// Whether a value fits an attribute's width: its upper bits are zero or, for
// a signed attribute, a sign extension (ctypes clients pass -1 as 0xFFFF...).
// False for an unknown attribute.
bool attributeValueFits(ViAttr attr, ViAttrState value);
ViStatus getAttribute(ViObject handle, Object &obj, ViAttr attr, void *out);
// An attribute's value as a number or (string attributes) text, signed
// attributes sign-extended; what getAttribute returns otherwise.
ViStatus readAttribute(ViObject handle, Object &obj, ViAttr attr, AttrValue &out);
// The attributes of an event context (events.cpp).
ViStatus getEventAttribute(const EventContext &e, ViAttr attr, void *out);
bool isEventAttribute(ViAttr attr);
ViStatus setAttribute(Object &obj, ViAttr attr, ViAttrState value);
void initSessionAttributes(Session &s);
void initRmAttributes(Object &rm);
IoSettings ioSettings(const Session &s);

// The transfers of viRead and viWrite, for the asynchronous ones (api.cpp).
ViStatus readOnSession(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViUInt32 &done);
ViStatus writeOnSession(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViUInt32 &done);
// Whether a session reads and writes messages (INSTR, SOCKET).
bool isMessageBased(const Session &s);
// Opens a session of `rm` as viOpen does; `vi` is its handle.
ViStatus openSession(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeout,
                     ViSession &vi);

}  // namespace pvisa
