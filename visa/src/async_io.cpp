// Asynchronous transfers: viReadAsync and viWriteAsync queue a job that the
// session's worker thread runs as viRead or viWrite would, in the order
// queued, and report with VI_EVENT_IO_COMPLETION; viTerminate ends a job.
// At viClose the jobs still queued are dropped and a running one is
// cancelled: once viClose returns, no job touches its buffer again.
#include "runtime.h"

namespace pvisa {

namespace {

ViStatus notSupported(ViObject vi) {
    return Runtime::instance().get(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
}

void work(std::shared_ptr<Session> s) {
    std::unique_lock<std::mutex> jobs(s->jobMutex);
    for (;;) {
        s->jobsChanged.wait(jobs, [&] { return s->closing || !s->jobs.empty(); });
        if (s->closing)
            return;
        const Session::Job job = s->jobs.front();
        s->jobs.pop_front();
        s->currentJob = job.id;
        jobs.unlock();
        ViUInt32 done = 0;
        const ViStatus status =
            job.read
                ? readOnSession(s->handle, static_cast<ViPBuf>(job.buffer), job.count, done)
                : writeOnSession(s->handle, static_cast<ViConstBuf>(job.buffer), job.count, done);
        jobs.lock();
        s->currentJob = VI_NULL;
        if (s->currentCancelled) {
            s->currentCancelled = false;
            if (std::shared_ptr<Instrument> instrument = s->instrument)
                instrument->resumeAfterCancel();
        }
        s->jobsChanged.notify_all();
        if (s->closing)
            return;
        jobs.unlock();
        EventData e;
        e.type = VI_EVENT_IO_COMPLETION;
        e.status = status;
        e.jobId = job.id;
        e.buffer = job.buffer;
        e.retCount = done;
        e.operName = job.read ? "viReadAsync" : "viWriteAsync";
        s->raise(e);
        jobs.lock();
    }
}

ViStatus queueJob(ViSession vi, bool read, ViAddr buf, ViUInt32 cnt, ViPJobId jobId) {
    if (jobId)
        *jobId = VI_NULL;
    try {
        Runtime &rt = Runtime::instance();
        auto s = rt.getAs<Session>(vi, Kind::Session);
        if (!s)
            return notSupported(vi);
        if (!isMessageBased(*s))
            return VI_ERROR_NSUP_OPER;
        if (!buf && cnt)
            return VI_ERROR_USER_BUF;
        std::shared_ptr<Instrument> instrument;
        {
            std::lock_guard<std::mutex> busy(s->mutex);
            instrument = s->closing ? nullptr : s->instrument;
        }
        if (!instrument)
            return VI_ERROR_INV_OBJECT;
        // Refused at once, as the transfer would be; asked again when it runs.
        if (instrument->externalLock() != VI_NO_LOCK || !rt.mayAccess(vi, s->name.canonical))
            return VI_ERROR_RSRC_LOCKED;
        std::lock_guard<std::mutex> jobs(s->jobMutex);
        if (s->closing)
            return VI_ERROR_INV_OBJECT;
        const ViJobId id = rt.newId();
        s->jobs.push_back({id, read, buf, cnt});
        if (!s->worker.joinable())
            s->worker = std::thread(work, s);
        s->jobsChanged.notify_all();
        if (jobId)
            *jobId = id;
        return VI_SUCCESS;
    } catch (const std::bad_alloc &) {
        return VI_ERROR_ALLOC;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

}  // namespace

}  // namespace pvisa

using namespace pvisa;

extern "C" {

ViStatus viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) {
    return queueJob(vi, true, buf, cnt, jobId);
}

ViStatus viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) {
    return queueJob(vi, false, const_cast<ViPBuf>(buf), cnt, jobId);
}

// VI_NULL ends the transfer that another thread is waiting in (the session
// stays usable); a job id ends that job: a queued one at once, a running
// one by cancelling its transfer. Either completes with VI_ERROR_ABORT.
ViStatus viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId) {
    try {
        auto s = Runtime::instance().getAs<Session>(vi, Kind::Session);
        if (!s)
            return notSupported(vi);
        if (degree != VI_NULL)
            return VI_ERROR_INV_DEGREE;
        std::shared_ptr<Instrument> instrument;
        {
            std::lock_guard<std::mutex> busy(s->mutex);
            instrument = s->instrument;
        }
        if (!instrument)
            return VI_ERROR_INV_OBJECT;
        if (jobId == VI_NULL) {
            instrument->cancel();
            std::lock_guard<std::mutex> io(s->ioMutex);
            instrument->resumeAfterCancel();
            return VI_SUCCESS;
        }
        std::unique_lock<std::mutex> jobs(s->jobMutex);
        for (auto j = s->jobs.begin(); j != s->jobs.end(); ++j) {
            if (j->id != jobId)
                continue;
            EventData e;
            e.type = VI_EVENT_IO_COMPLETION;
            e.status = VI_ERROR_ABORT;
            e.jobId = j->id;
            e.buffer = j->buffer;
            e.operName = j->read ? "viReadAsync" : "viWriteAsync";
            s->jobs.erase(j);
            jobs.unlock();
            s->raise(e);
            return VI_SUCCESS;
        }
        if (s->currentJob != jobId)
            return VI_ERROR_INV_JOB_ID;
        s->currentCancelled = true;
        instrument->cancel();
        s->jobsChanged.wait(jobs, [&] { return s->currentJob != jobId; });
        return VI_SUCCESS;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

}  // extern "C"
