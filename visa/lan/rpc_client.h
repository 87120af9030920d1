// ONC RPC calls over one TCP connection, for the VXI-11 instruments: every
// wait ends at a deadline or when cancelled from another thread, a reply
// never exceeds the bound the caller gives, and a late reply to a call given
// up on (a time-out, a cancel) is skipped by its transaction id instead of
// being taken as the answer to the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net.h"
#include "rpc.h"
#include "visa.h"

namespace pvisa::lan::rpc {

// What a record received while waiting for the reply to `xid` is.
struct ReplyVerdict {
    enum class Kind {
        Skip,     // the reply to another call (a stale one) or a call: wait on
        Results,  // the reply, accepted: the results start at `offset`
        Failed,   // the reply, refused, or a record that is no RPC message
    };
    Kind kind = Kind::Failed;
    size_t offset = 0;
    ViStatus status = VI_SUCCESS;  // for Failed
    bool brokenStream = false;     // Failed: the peer speaks no RPC at all
};
ReplyVerdict judgeReply(const uint8_t *record, size_t size, uint32_t xid);

class Client {
public:
    // Takes a connected stream.
    explicit Client(std::unique_ptr<Connection> conn);

    // Sends the call record (as made by vxi11::callRecord() or
    // pmap::getPortCall() with `xid`) and waits for its reply, of at most
    // maxReply bytes. On VI_SUCCESS `reply` holds the reply record and
    // `results` the offset of its results. Statuses: VI_ERROR_TMO (the reply
    // may still come: it is skipped later), VI_ERROR_ABORT (cancelled),
    // VI_ERROR_CONN_LOST, VI_ERROR_IO (a refused call or a peer that speaks
    // no RPC; the connection is closed for good then), VI_ERROR_NSUP_OPER
    // (the program or procedure is not offered).
    ViStatus call(const std::vector<uint8_t> &record, uint32_t xid, size_t maxReply,
                  Deadline deadline, std::vector<uint8_t> &reply, size_t &results);
    // Sends a call whose reply nobody waits for.
    ViStatus send(const std::vector<uint8_t> &record, Deadline deadline);
    // A fresh transaction id.
    uint32_t nextXid() { return m_xid++; }

    Connection &connection() { return *m_conn; }
    bool broken() const { return m_broken; }

private:
    // Hands out the next whole record; false with a status when none came.
    ViStatus nextRecord(size_t maxRecord, Deadline deadline, std::vector<uint8_t> &out);

    std::unique_ptr<Connection> m_conn;
    RecordAssembler m_records{0};
    std::vector<uint8_t> m_in;  // received bytes not yet assembled
    size_t m_inPos = 0;
    size_t m_inEnd = 0;
    std::vector<uint8_t> m_unsent;  // the rest of a record a cancel cut short
    size_t m_staleBound = 0;        // the largest reply still owed to us
    uint32_t m_xid;
    bool m_broken = false;
};

}  // namespace pvisa::lan::rpc
