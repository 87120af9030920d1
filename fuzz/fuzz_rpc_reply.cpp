// The VXI-11 client's side of the wire: a byte stream from an instrument cut
// into records (bounded), each judged as the reply to a call, and its results
// read as every VXI-11 and portmapper answer. Property: no read outside the
// input, no record over the bound, and a reply's data never past its record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rpc.h"
#include "rpc_client.h"
#include "vxi11.h"

using namespace pvisa::lan;

namespace {

constexpr size_t kBound = 4096;

template <typename T>
void decodeAs(const std::vector<uint8_t> &rec, size_t offset) {
    rpc::XdrReader r(rec.data() + offset, rec.size() - offset);
    T m;
    vxi11::decode(r, m);
}

void checkData(const std::vector<uint8_t> &rec, size_t offset) {
    rpc::XdrReader r(rec.data() + offset, rec.size() - offset);
    vxi11::ReadResp m;
    if (vxi11::decode(r, m) && m.data.size) {
        if (m.data.data < rec.data() || m.data.data + m.data.size > rec.data() + rec.size())
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks how the stream arrives: whole, or in small pieces.
    const size_t piece = data[0] % 8 == 0 ? size : data[0] % 8;
    ++data;
    --size;
    rpc::RecordAssembler records(kBound);
    uint32_t xid = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < size) {
        const size_t end = pos + std::min(piece, size - pos);
        while (pos < end) {
            size_t used = 0;
            const auto res = records.feed(data + pos, end - pos, used);
            if (used > end - pos)
                std::abort();
            pos += used;
            if (res == rpc::RecordAssembler::Result::TooLarge)
                return 0;
            if (res != rpc::RecordAssembler::Result::Record)
                continue;
            const std::vector<uint8_t> &rec = records.record();
            if (rec.size() > kBound)
                std::abort();
            if (first && rec.size() >= 4) {
                xid = uint32_t(rec[0]) << 24 | uint32_t(rec[1]) << 16 | uint32_t(rec[2]) << 8 |
                      rec[3];
                first = false;
            }
            const rpc::ReplyVerdict v = rpc::judgeReply(rec.data(), rec.size(), xid);
            if (v.kind != rpc::ReplyVerdict::Kind::Results)
                continue;
            if (v.offset > rec.size())
                std::abort();
            decodeAs<vxi11::CreateLinkResp>(rec, v.offset);
            decodeAs<vxi11::WriteResp>(rec, v.offset);
            decodeAs<vxi11::ReadStbResp>(rec, v.offset);
            decodeAs<vxi11::DeviceError>(rec, v.offset);
            decodeAs<vxi11::DocmdResp>(rec, v.offset);
            checkData(rec, v.offset);
            rpc::XdrReader r(rec.data() + v.offset, rec.size() - v.offset);
            uint16_t port = 0;
            rpc::pmap::decodePort(r, port);
        }
    }
    return 0;
}
