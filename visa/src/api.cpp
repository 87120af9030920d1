// The exported VISA functions: resource manager, find lists, sessions,
// attributes, basic I/O and the 488.2 operations. Nothing may throw past
// this file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <unistd.h>

#include "find_expr.h"
#include "runtime.h"
#include "status_desc.h"

using namespace pvisa;

namespace {

// Runs the body of an exported function and turns an exception into a status, because a C caller
// could not catch it. Running out of memory keeps a code of its own; whatever else is thrown
// becomes a system error.
template <class F>
ViStatus guarded(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return VI_ERROR_ALLOC;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

// Cuts the text to VI_FIND_BUFLEN - 1 characters and always ends it with a NUL, so a caller's
// buffer needs VI_FIND_BUFLEN bytes to take any name. A null destination is skipped, which makes
// the text outputs of the functions below optional.
void copyName(ViChar *dst, const std::string &src) {
    if (!dst)
        return;
    size_t n = src.size() < VI_FIND_BUFLEN - 1 ? src.size() : VI_FIND_BUFLEN - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A search expression without repetition, alternation or escapes: it
// matches only itself (brackets may hold an IPv6 address), and so may name a
// resource nobody lists.
bool isPlainName(const char *expr) {
    return std::strpbrk(expr, "?*+|()\\{}") == nullptr;
}

// Runs an I/O operation on an instrument session: one transfer at a time per
// session, refused while another session or program holds a lock. The
// attributes are copied first, so setting one never waits behind a read.
template <class F>
ViStatus withSession(ViSession vi, F &&f) {
    return guarded([&]() -> ViStatus {
        auto s = Runtime::instance().getAs<Session>(vi, Kind::Session);
        if (!s)
            return VI_ERROR_INV_OBJECT;
        // Taken before s->mutex and held until f returns. s->mutex is held only for the copy
        // below, so attribute calls can get it while a transfer is under way.
        std::lock_guard<std::mutex> io(s->ioMutex);
        IoSettings settings;
        {
            std::lock_guard<std::mutex> busy(s->mutex);
            // Checked after the wait for ioMutex, since the session may have been closed while
            // another transfer was running.
            if (s->closing || !s->instrument)
                return VI_ERROR_INV_OBJECT;
            settings = ioSettings(*s);
        }
        // Tested once, without waiting: a lock held elsewhere fails the call at once instead of
        // delaying it until the release.
        if (s->instrument->externalLock() != VI_NO_LOCK ||
            !Runtime::instance().mayAccess(vi, s->name.canonical))
            return VI_ERROR_RSRC_LOCKED;
        return f(*s, settings);
    });
}

bool isMessageBased(const Session &s) {
    return s.name.rsrcClass == "INSTR" || s.name.rsrcClass == "SOCKET";
}

// END for a write: on serial lines it follows VI_ATTR_ASRL_END_OUT; a link
// without END has nothing to mark.
ViStatus sessionWrite(Session &s, const IoSettings &io, const ViByte *buf, ViUInt32 cnt,
                      ViUInt32 &written) {
    // The first two kinds of link are settled here; only SerialModes goes on to the attribute
    // checks below.
    switch (s.caps.end) {
        case Capabilities::End::WithData:
            return s.instrument->write(buf, cnt, io.sendEndEn, io, written);
        case Capabilities::End::None:
            return s.instrument->write(buf, cnt, false, io, written);
        case Capabilities::End::SerialModes:
            break;
    }
    // The termination character travels as one more byte of the same write, so the data is copied
    // to make room for it.
    if (io.sendEndEn && io.asrlEndOut == VI_ASRL_END_TERMCHAR) {
        std::string data(reinterpret_cast<const char *>(buf), cnt);
        data += static_cast<char>(io.termChar);
        ViUInt32 all = 0;
        ViStatus st = s.instrument->write(reinterpret_cast<const ViByte *>(data.data()),
                                          static_cast<ViUInt32>(data.size()), true, io, all);
        // The added byte is not the caller's and must not be counted: for cnt = 5, six bytes go
        // out, and all = 6 is reported as 5. A partial write of 3 stays 3.
        written = all > cnt ? cnt : all;
        return st;
    }
    // Here only the last-bit and break modes ask the instrument for END; with any other mode, or
    // with sendEndEn off, the data goes out unmarked.
    bool end = io.sendEndEn &&
               (io.asrlEndOut == VI_ASRL_END_LAST_BIT || io.asrlEndOut == VI_ASRL_END_BREAK);
    return s.instrument->write(buf, cnt, end, io, written);
}

// The 488.2 operations a link lacks go as strings when the session asks so.
bool sendsStrings(const Session &s, const IoSettings &io) {
    return s.caps.strings4882 && io.ioProt == VI_PROT_4882_STRS;
}

// viRead and viWrite: the count is valid on failure too.
template <class F>
ViStatus transfer(ViSession vi, const void *buf, ViUInt32 cnt, ViPUInt32 retCnt, F &&f) {
    // Cleared before the session is looked up, so an early failure such as a bad handle or a
    // foreign lock reports 0 bytes.
    if (retCnt)
        *retCnt = 0;
    return withSession(vi, [&](Session &s, const IoSettings &io) -> ViStatus {
        if (!isMessageBased(s))
            return VI_ERROR_NSUP_OPER;
        // A null buffer is accepted with a count of 0, as there is nothing to copy.
        if (!buf && cnt)
            return VI_ERROR_USER_BUF;
        ViUInt32 done = 0;
        ViStatus st = f(s, io, done);
        if (retCnt)
            *retCnt = done;
        return st;
    });
}

// The session's instrument, kept alive for a call that runs without the I/O
// lock; nullptr once the session is closing.
std::shared_ptr<Instrument> instrumentOf(Session &s) {
    std::lock_guard<std::mutex> busy(s.mutex);
    return s.closing ? nullptr : s.instrument;
}

// Locks a resource for a session: the backend's lock against other programs
// first, then ours between the sessions of this process. Neither wait holds
// a session lock, so viClose from another thread ends both.
ViStatus lockSession(Session &s, ViSession vi, ViAccessMode type, ViUInt32 timeout,
                     const std::string &wanted, std::string &key) {
    std::shared_ptr<Instrument> instrument = instrumentOf(s);
    if (!instrument)
        return VI_ERROR_INV_OBJECT;
    // A shared lock asked without a key gets one of its own, unique across
    // programs, since a device may compare it with other programs' keys.
    std::string asked = wanted;
    // Process 4211 and session 7 give "parlanto-4211-7". An exclusive lock, or a shared one with a
    // key, passes `wanted` on unchanged.
    if (type == VI_SHARED_LOCK && asked.empty())
        asked = "parlanto-" + std::to_string(::getpid()) + "-" + std::to_string(vi);
    ViStatus st = instrument->lock(type, timeout, asked);
    // Only negative values are errors; a positive completion code goes on to the second lock.
    if (st < VI_SUCCESS)
        return st;
    st = Runtime::instance().lock(vi, s.name.canonical, type, timeout, asked, key);
    // Gives the backend's lock back when ours was not granted, or other programs would stay locked
    // out by a session that holds nothing.
    if (st < VI_SUCCESS)
        instrument->unlock();
    return st;
}

// Sends a 488.2 command through sessionWrite(), so the END rules of the session apply to it as to
// any write. The text must bring its own newline; the number of bytes written is not passed on.
ViStatus sendString(Session &s, const IoSettings &io, const char *text) {
    ViUInt32 written = 0;
    return sessionWrite(s, io, reinterpret_cast<const ViByte *>(text),
                        static_cast<ViUInt32>(std::strlen(text)), written);
}

}  // namespace

extern "C" {

ViStatus viOpenDefaultRM(ViPSession vi) {
    return guarded([&]() -> ViStatus {
        if (!vi)
            return VI_ERROR_INV_PARAMETER;
        *vi = VI_NULL;
        return Runtime::instance().openDefaultRm(*vi);
    });
}

// Filters one catalog snapshot by the expression and keeps the matches as a find list for
// viFindNext(). Outputs are cleared before the first check, so a failing call leaves a null
// handle, a count of 0 and an empty text.
ViStatus viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                    ViChar desc[]) {
    return guarded([&]() -> ViStatus {
        Runtime &rt = Runtime::instance();
        if (vi)
            *vi = VI_NULL;
        if (retCnt)
            *retCnt = 0;
        if (desc)
            desc[0] = '\0';
        if (!rt.getAs<Object>(sesn, Kind::Rm))
            return VI_ERROR_INV_OBJECT;
        FindExpression fx;
        if (!expr || fx.compile(expr) != VI_SUCCESS)
            return VI_ERROR_INV_EXPR;
        auto list = std::make_shared<FindList>();
        // The list holds the catalog it was made from: `found` stores indices into it, which would
        // mean nothing in another catalog.
        list->catalog = rt.catalog();
        const std::vector<Catalog::Listed> &all = list->catalog->all();
        for (size_t i = 0; i < all.size(); ++i) {
            if (fx.matches(all[i].name.canonical))
                list->found.push_back(i);
        }
        // An expression that is one name nobody lists (a LAN instrument
        // typed by its address) lists it when its device answers.
        ResourceName typed;
        // A probe may take up to kProbeTimeoutMs, so it comes last: nothing matched, the text is
        // one valid name, and the catalog has no equivalent of it. With wildcards, as in
        // "TCPIP?*", no device is asked.
        if (list->found.empty() && isPlainName(expr) &&
            parseResourceName(expr, typed) == VI_SUCCESS && !list->catalog->find(typed)) {
            Backend *backend = rt.unlistedBackend(typed);
            if (backend && backend->probe(typed, Runtime::kProbeTimeoutMs))
                list->probed = typed.canonical;
        }
        if (list->size() == 0)
            return VI_ERROR_RSRC_NFOUND;
        copyName(desc, list->name(0));
        if (retCnt)
            *retCnt = static_cast<ViUInt32>(list->size());
        list->rm = sesn;
        // Without `vi` the list is not registered and goes away on return; the first name and the
        // count have been delivered all the same.
        if (vi)
            *vi = rt.add(list);
        return VI_SUCCESS;
    });
}

ViStatus viFindNext(ViFindList vi, ViChar desc[]) {
    return guarded([&]() -> ViStatus {
        auto list = Runtime::instance().getAs<FindList>(vi, Kind::FindList);
        if (!list)
            return VI_ERROR_INV_OBJECT;
        // Keeps the test and the step of `next` together, so two threads sharing a find list
        // neither get the same name nor run past the end.
        std::lock_guard<std::mutex> busy(list->mutex);
        // `next` stays where it is at the end, so further calls keep answering that nothing was
        // found.
        if (list->next >= list->size())
            return VI_ERROR_RSRC_NFOUND;
        copyName(desc, list->name(list->next++));
        return VI_SUCCESS;
    });
}

// The outputs are written only after the name has resolved; on failure they keep what the caller
// had in them. Each may be null.
ViStatus viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                       ViPUInt16 intfNum, ViChar rsrcClass[], ViChar expandedUnaliasedName[],
                       ViChar aliasIfExists[]) {
    return guarded([&]() -> ViStatus {
        Runtime &rt = Runtime::instance();
        if (!rt.getAs<Object>(rmSesn, Kind::Rm))
            return VI_ERROR_INV_OBJECT;
        Lookup l;
        ViStatus status = rt.resolve(rsrcName, l, true);
        if (status != VI_SUCCESS)
            return status;
        if (intfType)
            *intfType = l.name.intfType;
        if (intfNum)
            *intfNum = l.name.board;
        copyName(rsrcClass, l.name.rsrcClass);
        copyName(expandedUnaliasedName, l.name.canonical);
        copyName(aliasIfExists, l.alias);
        return VI_SUCCESS;
    });
}

ViStatus viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                     ViPUInt16 intfNum) {
    // The null arguments are skipped by viParseRsrcEx(), which leaves the type and the board
    // number.
    return viParseRsrcEx(rmSesn, rsrcName, intfType, intfNum, nullptr, nullptr, nullptr);
}

// Resolves the name, has a backend open it, registers the session and then takes the lock if the
// mode asks for one. `*vi` is null from the start and gets the handle only at the very end, so no
// failure leaves a usable handle behind.
ViStatus viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                ViPSession vi) {
    return guarded([&]() -> ViStatus {
        Runtime &rt = Runtime::instance();
        if (vi)
            *vi = VI_NULL;
        if (!rt.getAs<Object>(sesn, Kind::Rm))
            return VI_ERROR_INV_OBJECT;
        if (!vi)
            return VI_ERROR_INV_PARAMETER;
        // Rejects unknown bits and both lock kinds at once: exclusive (1) with shared (2) makes 3,
        // which has no meaning, while either one with VI_LOAD_CONFIG passes.
        if (mode & ~ViAccessMode(VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK | VI_LOAD_CONFIG) ||
            (mode & VI_EXCLUSIVE_LOCK && mode & VI_SHARED_LOCK))
            return VI_ERROR_INV_ACC_MODE;
        Lookup l;
        ViStatus status = rt.resolve(name, l, false);
        if (status != VI_SUCCESS)
            return status;
        // A name equivalent to a listed one opens that and reports its name.
        std::shared_ptr<const Catalog> catalog = rt.catalog();
        // `listed` points into the catalog, so the shared pointer above has to live until the
        // backend has opened the resource.
        const Catalog::Listed *listed = catalog->find(l.name);
        Backend *backend = listed ? listed->backend : rt.unlistedBackend(l.name);
        if (!backend)
            return VI_ERROR_RSRC_NFOUND;
        auto s = std::make_shared<Session>();
        s->rm = sesn;
        s->name = listed ? listed->name : l.name;
        // Has to come before the open, which is handed s->attrs.
        initSessionAttributes(*s);
        std::unique_ptr<Instrument> instrument;
        // SIZE_MAX takes the place of the token for a resource that is in no catalog. A positive
        // status is a warning: the open goes on and the last line returns it.
        status = backend->open(s->name, listed ? listed->token : SIZE_MAX, timeout, s->attrs, *s,
                               instrument);
        if (status < VI_SUCCESS)
            return status;
        s->caps = instrument->capabilities();
        s->instrument = std::move(instrument);
        // Registered before locking, because the lock is recorded under the session's handle.
        ViSession handle = rt.add(s);
        if (mode & (VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK)) {
            std::string key;
            ViAccessMode type = mode & VI_EXCLUSIVE_LOCK ? VI_EXCLUSIVE_LOCK : VI_SHARED_LOCK;
            // Whatever made the lock fail, the caller is told that the resource is locked. The
            // session was registered already, so it is closed again here.
            if (lockSession(*s, handle, type, timeout, {}, key) < VI_SUCCESS) {
                rt.close(handle);
                return VI_ERROR_RSRC_LOCKED;
            }
        }
        *vi = handle;
        return status;
    });
}

ViStatus viClose(ViObject vi) {
    return guarded([&]() -> ViStatus {
        // Closing VI_NULL is a warning rather than an error, unlike closing a handle that is not
        // known.
        if (vi == VI_NULL)
            return VI_WARN_NULL_OBJECT;
        return Runtime::instance().close(vi) ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
    });
}

ViStatus viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue) {
    return guarded([&]() -> ViStatus {
        auto obj = Runtime::instance().get(vi);
        if (!obj)
            return VI_ERROR_INV_OBJECT;
        // The same mutex guards the copy of the settings in withSession(), so a transfer under way
        // keeps its old values and the next one sees the change.
        std::lock_guard<std::mutex> busy(obj->mutex);
        if (obj->kind == Kind::Session && !static_cast<Session &>(*obj).instrument)
            return VI_ERROR_INV_OBJECT;  // closed by another thread meanwhile
        return setAttribute(*obj, attrName, attrValue);
    });
}

ViStatus viGetAttribute(ViObject vi, ViAttr attrName, void *attrValue) {
    return guarded([&]() -> ViStatus {
        auto obj = Runtime::instance().get(vi);
        if (!obj)
            return VI_ERROR_INV_OBJECT;
        std::lock_guard<std::mutex> busy(obj->mutex);
        // The handle may have been looked up just before another thread closed the session, and
        // then there is no instrument left to ask.
        if (obj->kind == Kind::Session && !static_cast<Session &>(*obj).instrument)
            return VI_ERROR_INV_OBJECT;
        return getAttribute(vi, *obj, attrName, attrValue);
    });
}

// Looks for a text in three places: the session's instrument, which may know codes of its own,
// then the general table, then a generic line with the number. VI_NULL is allowed as the object
// and skips the instrument.
ViStatus viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]) {
    return guarded([&]() -> ViStatus {
        std::shared_ptr<Object> obj = vi != VI_NULL ? Runtime::instance().get(vi) : nullptr;
        if (vi != VI_NULL && !obj)
            return VI_ERROR_INV_OBJECT;
        if (!desc)
            return VI_ERROR_INV_PARAMETER;
        if (obj && obj->kind == Kind::Session) {
            if (std::shared_ptr<Instrument> instrument =
                    instrumentOf(static_cast<Session &>(*obj))) {
                if (std::optional<std::string> text = instrument->describe(status)) {
                    copyName(desc, *text);
                    return VI_SUCCESS;
                }
            }
        }
        if (const char *text = statusText(status)) {
            copyName(desc, text);
            return VI_SUCCESS;
        }
        char buf[VI_FIND_BUFLEN];
        // The cast prints the bits of the signed status: -1 becomes 0xFFFFFFFF. This line comes
        // with a warning, so the caller can tell it from a real description.
        std::snprintf(buf, sizeof buf, "Unknown status value 0x%08X.",
                      static_cast<unsigned>(status));
        copyName(desc, buf);
        return VI_WARN_UNKNOWN_STATUS;
    });
}

ViStatus viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey,
                ViChar accessKey[]) {
    return guarded([&]() -> ViStatus {
        Runtime &rt = Runtime::instance();
        auto s = rt.getAs<Session>(vi, Kind::Session);
        // A live handle of another kind, such as a find list, is told that the operation is not
        // supported; only an unknown handle is invalid.
        if (!s)
            return rt.get(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
        if (lockType != VI_EXCLUSIVE_LOCK && lockType != VI_SHARED_LOCK)
            return VI_ERROR_INV_LOCK_TYPE;
        std::string key;
        // A key matters for shared locks only. A null one becomes empty, and lockSession() then
        // makes one up.
        std::string wanted = lockType == VI_SHARED_LOCK && requestedKey ? requestedKey : "";
        ViStatus st = lockSession(*s, vi, lockType, timeout, wanted, key);
        // The key goes back so that other sessions can join the shared lock. For an exclusive lock
        // accessKey is left untouched.
        if (st >= VI_SUCCESS && lockType == VI_SHARED_LOCK)
            copyName(accessKey, key);
        return st;
    });
}

ViStatus viUnlock(ViSession vi) {
    return guarded([&]() -> ViStatus {
        Runtime &rt = Runtime::instance();
        auto s = rt.getAs<Session>(vi, Kind::Session);
        if (!s)
            return rt.get(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
        // Undoes lockSession() in reverse: our lock first, then the backend's. When ours reports
        // an error, the backend's lock is not touched, so one release there answers one successful
        // viLock().
        ViStatus st = rt.unlock(vi, s->name.canonical);
        if (st >= VI_SUCCESS) {
            if (std::shared_ptr<Instrument> instrument = instrumentOf(*s))
                instrument->unlock();
        }
        return st;
    });
}

ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
    return transfer(vi, buf, cnt, retCnt, [&](Session &s, const IoSettings &io, ViUInt32 &done) {
        // transfer() has checked the buffer by now and passes `done` on to the caller, even when
        // the write fails part way.
        return sessionWrite(s, io, buf, cnt, done);
    });
}

ViStatus viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
    return transfer(vi, buf, cnt, retCnt, [&](Session &s, const IoSettings &io, ViUInt32 &done) {
        return s.instrument->read(buf, cnt, io, done);
    });
}

ViStatus viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
    // There is no formatted-I/O buffer to fill, so this is a plain write; the read below is its
    // counterpart.
    return viWrite(vi, buf, cnt, retCnt);
}

ViStatus viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
    return viRead(vi, buf, cnt, retCnt);
}

ViStatus viFlush(ViSession vi, ViUInt16 mask) {
    return withSession(vi, [&](Session &s, const IoSettings &io) -> ViStatus {
        // Each of the four buffers may be either flushed or discarded, not both. Flushing one and
        // discarding another in the same call is fine, as with VI_READ_BUF | VI_WRITE_BUF_DISCARD.
        if (mask == 0 || (mask & VI_READ_BUF && mask & VI_READ_BUF_DISCARD) ||
            (mask & VI_WRITE_BUF && mask & VI_WRITE_BUF_DISCARD) ||
            (mask & VI_IO_IN_BUF && mask & VI_IO_IN_BUF_DISCARD) ||
            (mask & VI_IO_OUT_BUF && mask & VI_IO_OUT_BUF_DISCARD))
            return VI_ERROR_INV_MASK;
        return s.instrument->flush(mask, io);
    });
}

ViStatus viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) {
    (void)size;
    return withSession(vi, [&](Session &, const IoSettings &) -> ViStatus {
        // Only the plain buffer bits count here, so a discard bit, which viFlush() takes, is
        // refused.
        const ViUInt16 known = VI_READ_BUF | VI_WRITE_BUF | VI_IO_IN_BUF | VI_IO_OUT_BUF;
        if (mask == 0 || (mask & ~known))
            return VI_ERROR_INV_MASK;
        return VI_SUCCESS;  // transfers are not buffered; any size will do
    });
}

ViStatus viAssertTrigger(ViSession vi, ViUInt16 protocol) {
    return withSession(vi, [&](Session &s, const IoSettings &io) -> ViStatus {
        if (!isMessageBased(s))
            return VI_ERROR_NSUP_OPER;
        if (protocol != VI_TRIG_PROT_DEFAULT)
            return VI_ERROR_INV_PROT;
        // Comes before the capability test, because the string stands in for a trigger the link
        // may not have.
        if (sendsStrings(s, io))
            return sendString(s, io, "*TRG\n");
        return s.caps.trigger ? s.instrument->assertTrigger(io) : VI_ERROR_NSUP_OPER;
    });
}

ViStatus viReadSTB(ViSession vi, ViPUInt16 status) {
    return withSession(vi, [&](Session &s, const IoSettings &io) -> ViStatus {
        if (!isMessageBased(s))
            return VI_ERROR_NSUP_OPER;
        if (!status)
            return VI_ERROR_INV_PARAMETER;
        // A link that does not use strings reads the status byte itself, if it can. Everything
        // below asks for it with *STB? and parses the answer.
        if (!sendsStrings(s, io))
            return s.caps.statusByte ? s.instrument->readStb(*status, io) : VI_ERROR_NSUP_OPER;
        ViStatus st = sendString(s, io, "*STB?\n");
        if (st < VI_SUCCESS)
            return st;
        // The answer is one line, whatever the session's termination settings.
        IoSettings line = io;
        // Changed in a copy, so the session's own settings stay as they are.
        line.termChar = '\n';
        line.termCharEn = true;
        char reply[64] = {};
        ViUInt32 got = 0;
        // One byte is held back for the NUL: at most 63 are read, so reply[got] stays inside the
        // array.
        st = s.instrument->read(reinterpret_cast<ViByte *>(reply), sizeof reply - 1, line, got);
        if (st < VI_SUCCESS)
            return st;
        reply[got] = '\0';
        char *end = nullptr;
        long value = std::strtol(reply, &end, 10);
        // "16\n" gives 16. "abc" leaves end at the start of the text, and "70000" does not fit 16
        // bits; both are protocol errors, and *status is not written.
        if (end == reply || value < 0 || value > 0xFFFF)
            return VI_ERROR_INP_PROT_VIOL;
        *status = static_cast<ViUInt16>(value);
        return VI_SUCCESS;
    });
}

ViStatus viClear(ViSession vi) {
    return withSession(vi, [&](Session &s, const IoSettings &io) -> ViStatus {
        if (!isMessageBased(s))
            return VI_ERROR_NSUP_OPER;
        if (sendsStrings(s, io)) {
            // Discards what is buffered before the command goes out, so that no leftover of an
            // earlier exchange precedes or follows it. The result of the call is that of sending
            // *CLS.
            s.instrument->flush(VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD, io);
            return sendString(s, io, "*CLS\n");
        }
        return s.instrument->clear(io);
    });
}

ViStatus viGpibControlREN(ViSession vi, ViUInt16 mode) {
    return withSession(vi, [&](Session &s, const IoSettings &io) -> ViStatus {
        // Goes by the capability and not by the resource class, so this also serves sessions that
        // are not message based.
        if (!s.caps.ren)
            return VI_ERROR_NSUP_OPER;
        // The mode is unsigned and the modes count up from 0, so one upper bound covers the range.
        if (mode > VI_GPIB_REN_ADDRESS_GTL)
            return VI_ERROR_INV_MODE;
        return s.instrument->controlRen(mode, io);
    });
}

}  // extern "C"
