// Events: the queue (viWaitOnEvent) and handlers, called on a thread of the
// session's own, one event after another, with no runtime lock held, so a
// handler may call any VISA function, viClose of its own session included.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime.h"

namespace pvisa {

namespace {

// Delivers a session's events to its client on two independent paths: a queue that viWaitOnEvent()
// empties and handlers that a dispatcher thread calls. Session::raise() puts an occurrence on the
// lists its type is enabled for, and viEnableEvent() starts the dispatcher when handlers are first
// switched on. The lists, mechanisms and handler table are guarded by eventMutex, which the entry
// points take through withEvents() and the dispatcher drops while handlers run. A handler has to
// be installed before its event type can be enabled for handlers. After stopThreads() the entry
// points answer VI_ERROR_INV_OBJECT.
ViStatus notSupported(ViObject vi) {
    return Runtime::instance().get(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
}

// Service requests depend on what the backend reports, clear and trigger exist on INTFC resources
// only, and withEvents() refuses a type not named here.
bool knownEvent(const Session &s, ViEventType type) {
    switch (type) {
        case VI_EVENT_SERVICE_REQ:
            return s.caps.serviceRequests;
        case VI_EVENT_IO_COMPLETION:
        case VI_EVENT_EXCEPTION:
            return true;
        case VI_EVENT_CLEAR:
        case VI_EVENT_TRIG:
            return s.name.rsrcClass == "INTFC";
    }
    return false;
}

// VI_ALL_MECH has more bits than these, so validMechanism() refuses it and the calls that accept
// it compare for it first.
constexpr ViUInt16 kAllMechanisms = VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR;

// Runs f on a session's event state, validating handle and event type.
template <class F>
ViStatus withEvents(ViSession vi, ViEventType type, F &&f) {
    // Exceptions become status codes here because the callers are extern "C" functions: a failed
    // allocation or thread start in f must not reach the client.
    try {
        auto s = Runtime::instance().getAs<Session>(vi, Kind::Session);
        if (!s)
            return notSupported(vi);
        // f runs with eventMutex held and is given the lock, so that it can wait on a condition
        // variable and let go of the mutex meanwhile.
        std::unique_lock<std::mutex> events(s->eventMutex);
        if (s->stopping)
            return VI_ERROR_INV_OBJECT;
        if (type != VI_ALL_ENABLED_EVENTS && !knownEvent(*s, type))
            return VI_ERROR_INV_EVENT;
        return f(s, events);
    } catch (const std::bad_alloc &) {
        return VI_ERROR_ALLOC;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

// A context for an event, in the handle table as the session's.
ViEvent addContext(const Session &s, const EventData &e) {
    // The event data is copied, so the context stays readable after the event has left its list.
    // dispatch() closes the contexts it makes; those from viWaitOnEvent() are the client's to
    // close.
    auto context = std::make_shared<EventContext>();
    context->rm = s.rm;
    context->owner = s.handle;
    context->data = e;
    return Runtime::instance().add(std::move(context));
}

// The dispatcher: takes the events for handlers in the order raised and
// calls the handlers of each, the one installed last first, until one
// answers VI_SUCCESS_NCHAIN.
void dispatch(std::shared_ptr<Session> s) {
    // The thread holds its own shared_ptr, so the session outlives a viClose() made by one of its
    // handlers.
    std::unique_lock<std::mutex> events(s->eventMutex);
    for (;;) {
        s->handlerWork.wait(events, [&] { return s->stopping || !s->toHandlers.empty(); });
        if (s->stopping)
            break;
        const EventData e = s->toHandlers.front();
        s->toHandlers.pop_front();
        // Disabled or suspended since it was raised.
        const Session::Mechanisms &m = s->mechanisms[e.type];
        // An event that was waiting when handlers became suspended moves to the suspended list and
        // comes back when viEnableEvent() asks for VI_HNDLR. With that list full it is lost.
        if (m.handlers == Session::Handlers::Suspended) {
            if (s->suspended.size() < s->maxQueueLength)
                s->suspended.push_back(e);
            continue;
        }
        if (m.handlers != Session::Handlers::On)
            continue;
        // A copy, since a handler may install or uninstall handlers while the chain is walked
        // without the lock.
        const std::vector<Session::Handler> chain = s->handlers[e.type];
        // Set before the mutex is released, so viUninstallHandler() cannot find the flag false
        // while this chain is about to run.
        s->delivering = true;
        events.unlock();
        try {
            const ViEvent context = addContext(*s, e);
            for (auto h = chain.rbegin(); h != chain.rend(); ++h) {
                if (h->fn(s->handle, e.type, context, h->user) == VI_SUCCESS_NCHAIN)
                    break;
            }
            // The handler may have closed it already.
            Runtime::instance().close(context);
        } catch (...) {
            // Nothing may leave the thread; the next event is delivered.
        }
        events.lock();
        s->delivering = false;
        s->deliveryDone.notify_all();
    }
    s->delivering = false;
    s->deliveryDone.notify_all();
}

// Waits until no handler of the session runs, unless we are in one.
void waitForHandlers(Session &s, std::unique_lock<std::mutex> &events) {
    // The dispatcher would otherwise wait for its own handler to return, which it never could.
    if (std::this_thread::get_id() == s.dispatcher.get_id())
        return;
    s.deliveryDone.wait(events, [&] { return !s.delivering; });
}

bool validMechanism(ViUInt16 mechanism) {
    return mechanism != 0 && !(mechanism & ~kAllMechanisms);
}

}  // namespace

void Session::raise(ViEventType type) {
    EventData e;
    e.type = type;
    raise(e);
}

void Session::raise(const EventData &e) {
    std::lock_guard<std::mutex> guard(eventMutex);
    if (stopping)
        return;
    auto it = mechanisms.find(e.type);
    if (it == mechanisms.end())
        return;
    // Beyond VI_ATTR_MAX_QUEUE_LENGTH an occurrence is lost, for each
    // mechanism alike, so no slow client makes us hold without bound.
    const size_t limit = maxQueueLength;
    // The paths are counted apart: with a limit of 2 and two events unread in the queue, a third
    // is lost to viWaitOnEvent() but still goes to the handlers if their list has room.
    if (it->second.queue && eventQueue.size() < limit) {
        eventQueue.push_back(e);
        eventRaised.notify_all();
    }
    if (it->second.handlers == Handlers::On && toHandlers.size() < limit) {
        toHandlers.push_back(e);
        handlerWork.notify_all();
    } else if (it->second.handlers == Handlers::Suspended && suspended.size() < limit) {
        suspended.push_back(e);
    }
}

void Session::stopThreads() {
    // The threads are moved out under their mutexes and joined after these are released, because
    // the dispatcher needs eventMutex to see `stopping` and finish.
    std::thread handlerThread, jobThread;
    {
        std::lock_guard<std::mutex> guard(eventMutex);
        stopping = true;
        eventQueue.clear();
        toHandlers.clear();
        suspended.clear();
        eventRaised.notify_all();
        handlerWork.notify_all();
        handlerThread = std::move(dispatcher);
    }
    {
        std::lock_guard<std::mutex> guard(jobMutex);
        jobs.clear();
        jobsChanged.notify_all();
        jobThread = std::move(worker);
    }
    if (jobThread.joinable())
        jobThread.join();
    if (handlerThread.joinable()) {
        // Closed by one of its own handlers: the thread ends once it returns.
        if (handlerThread.get_id() == std::this_thread::get_id())
            handlerThread.detach();
        else
            handlerThread.join();
    }
}

bool isEventAttribute(ViAttr attr) {
    switch (attr) {
        case VI_ATTR_EVENT_TYPE:
        case VI_ATTR_STATUS:
        case VI_ATTR_JOB_ID:
        case VI_ATTR_BUFFER:
        case VI_ATTR_RET_COUNT_32:
        case VI_ATTR_RET_COUNT_64:
        case VI_ATTR_OPER_NAME:
            return true;
    }
    return false;
}

ViStatus getEventAttribute(const EventContext &context, ViAttr attr, void *out) {
    const EventData &e = context.data;
    // The event type is every event's; the rest are an asynchronous transfer's.
    if (attr != VI_ATTR_EVENT_TYPE && (e.type != VI_EVENT_IO_COMPLETION || !isEventAttribute(attr)))
        return VI_ERROR_NSUP_ATTR;
    if (!out)
        return VI_ERROR_INV_PARAMETER;
    // The casts below fix how many bytes reach the client's variable, 4 for VI_ATTR_RET_COUNT_32
    // and 8 for VI_ATTR_RET_COUNT_64, and memcpy asks no alignment of `out`.
    auto put = [&](auto value) {
        std::memcpy(out, &value, sizeof value);
        return VI_SUCCESS;
    };
    switch (attr) {
        case VI_ATTR_EVENT_TYPE:
            return put(ViEventType(e.type));
        case VI_ATTR_STATUS:
            return put(ViStatus(e.status));
        case VI_ATTR_JOB_ID:
            return put(ViJobId(e.jobId));
        case VI_ATTR_BUFFER:
            return put(ViBuf(e.buffer));
        case VI_ATTR_RET_COUNT_32:
            return put(ViUInt32(e.retCount));
        case VI_ATTR_RET_COUNT_64:
            return put(ViUInt64(e.retCount));
        case VI_ATTR_OPER_NAME: {
            const size_t n = std::min<size_t>(std::strlen(e.operName), VI_FIND_BUFLEN - 1);
            std::memcpy(out, e.operName, n);
            static_cast<char *>(out)[n] = '\0';
            return VI_SUCCESS;
        }
    }
    return VI_ERROR_NSUP_ATTR;
}

}  // namespace pvisa

using namespace pvisa;

extern "C" {

// Turns on the mechanisms asked for and leaves the others as they are. VI_HNDLR and
// VI_SUSPEND_HNDLR are two states of one setting, so asking for both is an error. The checks come
// before the first change, so a refused call alters no mechanism.
ViStatus viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                       ViEventFilter context) {
    return withEvents(vi, eventType, [&](const std::shared_ptr<Session> &s, auto &) -> ViStatus {
        if (eventType == VI_ALL_ENABLED_EVENTS)
            return VI_ERROR_INV_EVENT;
        if (!validMechanism(mechanism) || (mechanism & VI_HNDLR && mechanism & VI_SUSPEND_HNDLR))
            return VI_ERROR_INV_MECH;
        if (context != VI_NULL)
            return VI_ERROR_INV_CONTEXT;
        if (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR) && s->handlers[eventType].empty())
            return VI_ERROR_HNDLR_NINSTALLED;
        Session::Mechanisms &m = s->mechanisms[eventType];
        // Stays true only if every mechanism asked for was on: with the queue on and handlers off,
        // VI_QUEUE | VI_HNDLR gives true, then false, and the answer is VI_SUCCESS.
        bool already = true;
        if (mechanism & VI_QUEUE) {
            already = already && m.queue;
            m.queue = true;
        }
        if (mechanism & VI_SUSPEND_HNDLR) {
            already = already && m.handlers == Session::Handlers::Suspended;
            m.handlers = Session::Handlers::Suspended;
        }
        if (mechanism & VI_HNDLR) {
            already = already && m.handlers == Session::Handlers::On;
            m.handlers = Session::Handlers::On;
            // What came while suspended is handled now, in order.
            for (auto e = s->suspended.begin(); e != s->suspended.end();) {
                if (e->type == eventType) {
                    s->toHandlers.push_back(*e);
                    e = s->suspended.erase(e);
                } else {
                    ++e;
                }
            }
            // One thread serves the session. eventMutex is held, so two callers cannot both start
            // it, and the new thread waits for the mutex before it reads a list.
            if (!s->dispatcher.joinable())
                s->dispatcher = std::thread(dispatch, s);
            s->handlerWork.notify_all();
        }
        s->eventsEnabled = true;
        return already ? VI_SUCCESS_EVENT_EN : VI_SUCCESS;
    });
}

// Switches mechanisms off for one type or for each type that has an entry. Events already in the
// queue are kept, out of reach of viWaitOnEvent() until the queue is enabled again; those in
// toHandlers are dropped by dispatch() when it finds the handlers off.
ViStatus viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
    return withEvents(vi, eventType, [&](const std::shared_ptr<Session> &s, auto &) -> ViStatus {
        if (mechanism != VI_ALL_MECH && !validMechanism(mechanism))
            return VI_ERROR_INV_MECH;
        bool any = false;
        for (auto &[type, m] : s->mechanisms) {
            if (eventType != VI_ALL_ENABLED_EVENTS && type != eventType)
                continue;
            if (mechanism & VI_QUEUE && m.queue) {
                m.queue = false;
                any = true;
            }
            if (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR) && m.handlers != Session::Handlers::Off) {
                m.handlers = Session::Handlers::Off;
                any = true;
                // Held for handlers that will not be called now.
                s->suspended.erase(
                    std::remove_if(s->suspended.begin(), s->suspended.end(),
                                   [&](const EventData &e) { return e.type == type; }),
                    s->suspended.end());
            }
        }
        return any ? VI_SUCCESS : VI_SUCCESS_EVENT_DIS;
    });
}

// Removes matching events from the queue, the suspended list or both without changing what is
// enabled. Events already in toHandlers stay there.
ViStatus viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
    return withEvents(vi, eventType, [&](const std::shared_ptr<Session> &s, auto &) -> ViStatus {
        if (mechanism != VI_ALL_MECH && !validMechanism(mechanism))
            return VI_ERROR_INV_MECH;
        auto matches = [&](const EventData &e) {
            return eventType == VI_ALL_ENABLED_EVENTS || e.type == eventType;
        };
        size_t gone = 0;
        auto discard = [&](std::deque<EventData> &q) {
            const size_t before = q.size();
            q.erase(std::remove_if(q.begin(), q.end(), matches), q.end());
            gone += before - q.size();
        };
        if (mechanism & VI_QUEUE)
            discard(s->eventQueue);
        if (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR))
            discard(s->suspended);
        return gone ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
    });
}

// Takes the oldest matching event, waiting for one if needed. Outputs are cleared first, so on
// failure the client holds no stale event handle, and without outContext no context is created
// that would have to be closed.
ViStatus viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                       ViPEventType outEventType, ViPEvent outContext) {
    if (outEventType)
        *outEventType = 0;
    if (outContext)
        *outContext = VI_NULL;
    return withEvents(
        vi, inEventType, [&](const std::shared_ptr<Session> &s, auto &events) -> ViStatus {
            auto queued = [&](ViEventType t) {
                auto it = s->mechanisms.find(t);
                return it != s->mechanisms.end() && it->second.queue;
            };
            bool enabled = false;
            if (inEventType == VI_ALL_ENABLED_EVENTS) {
                for (const auto &[type, m] : s->mechanisms)
                    enabled = enabled || m.queue;
            } else {
                enabled = queued(inEventType);
            }
            if (!enabled)
                return VI_ERROR_NENABLED;
            // Searched afresh at each wake-up, because the mutex was free during the wait and the
            // deque may have changed. With VI_ALL_ENABLED_EVENTS, leftovers of a type whose queue
            // is now off are skipped.
            auto match = [&] {
                return std::find_if(
                    s->eventQueue.begin(), s->eventQueue.end(), [&](const EventData &e) {
                        return inEventType == VI_ALL_ENABLED_EVENTS ? queued(e.type)
                                                                    : e.type == inEventType;
                    });
            };
            // An infinite wait is cut (kWaitCapMs): a device that never answers
            // must not hang its client for good.
            auto limit = std::chrono::milliseconds(cappedWait(timeout));
            // The predicate is tested first, so a time-out of 0 still returns an event that is
            // already queued.
            s->eventRaised.wait_for(events, limit,
                                    [&] { return s->stopping || match() != s->eventQueue.end(); });
            if (s->stopping)
                return VI_ERROR_INV_OBJECT;
            auto it = match();
            if (it == s->eventQueue.end())
                return VI_ERROR_TMO;
            const EventData e = *it;
            s->eventQueue.erase(it);
            // With two matching events queued, the first call answers VI_SUCCESS_QUEUE_NEMPTY and
            // the second VI_SUCCESS.
            const bool more = match() != s->eventQueue.end();
            if (outEventType)
                *outEventType = e.type;
            if (outContext)
                *outContext = addContext(*s, e);
            return more ? VI_SUCCESS_QUEUE_NEMPTY : VI_SUCCESS;
        });
}

// Adds to the end of the type's list, which dispatch() walks backwards. The same handler and user
// value may be installed twice and then have two entries.
ViStatus viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
    return withEvents(vi, eventType, [&](const std::shared_ptr<Session> &s, auto &) -> ViStatus {
        if (eventType == VI_ALL_ENABLED_EVENTS)
            return VI_ERROR_INV_EVENT;
        if (!handler)
            return VI_ERROR_INV_HNDLR_REF;
        s->handlers[eventType].push_back({handler, userHandle});
        return VI_SUCCESS;
    });
}

// Once it returns, the handler is neither called nor running (unless it is
// the handler calling), so its client may free what it uses.
ViStatus viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                            ViAddr userHandle) {
    return withEvents(
        vi, eventType, [&](const std::shared_ptr<Session> &s, auto &events) -> ViStatus {
            bool removed = false;
            for (auto &[type, list] : s->handlers) {
                if (eventType != VI_ALL_ENABLED_EVENTS && type != eventType)
                    continue;
                if (handler == VI_NULL) {
                    removed = removed || !list.empty();
                    list.clear();
                    continue;
                }
                // The one installed last with this handler and user value.
                for (auto h = list.rbegin(); h != list.rend(); ++h) {
                    if (h->fn == handler && h->user == userHandle) {
                        // A reverse iterator's base() lies one past its element, hence the
                        // std::next: for the last of three, base() is index 3 and
                        // std::next(h).base() is index 2. The erase invalidates h, so the loop
                        // ends here.
                        list.erase(std::next(h).base());
                        removed = true;
                        break;
                    }
                }
            }
            if (!removed)
                return handler == VI_NULL ? VI_ERROR_HNDLR_NINSTALLED : VI_ERROR_INV_HNDLR_REF;
            // A chain copied before the removal may still contain the handler. The wait releases
            // eventMutex so the dispatcher can finish it.
            waitForHandlers(*s, events);
            return VI_SUCCESS;
        });
}

}  // extern "C"
