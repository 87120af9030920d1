/*
 * Turns a board's configuration into an open byte stream. openLink passes network boards to the
 * TCP opener when that is built in; for the others it opens a serial port with 8 data bits, no
 * parity, one stop bit and no flow control, and wraps it in a SerialLink. Callers think in
 * absolute deadlines, the port in relative time-outs, so each send or receive converts what is
 * left of its deadline just before the call.
 */
#include "byte_link.h"

#include <algorithm>

#include "serial_port.h"

namespace pvisa::gpib {

Deadline deadlineIn(ViUInt32 ms) {
    // Counted as milliseconds, VI_TMO_INFINITE would be a deadline some 49 days away, so it
    // becomes the marker that msUntil turns back.
    return ms == VI_TMO_INFINITE ? Deadline::max() : Clock::now() + std::chrono::milliseconds(ms);
}

namespace {

// What is left of a deadline as a VISA time-out for the serial port's calls.
ViUInt32 msUntil(Deadline deadline) {
    if (deadline == Deadline::max())
        return VI_TMO_INFINITE;
    // Rounded up, so that 0.3 ms left still waits 1 ms instead of not at all. The cap below keeps
    // a very long finite wait from reading as an endless one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? VI_TMO_IMMEDIATE
                             : ViUInt32(std::min<long long>(left.count(), VI_TMO_INFINITE - 1));
}

// The serial backend's port, used as a plain byte stream: no END in either
// direction, no termination character.
class SerialLink : public ByteLink {
public:
    SerialLink(std::unique_ptr<Instrument> port, std::string path)
        : m_port(std::move(port)), m_path(std::move(path)) {
        m_io.termCharEn = false;
        m_io.suppressEndEn = true;
        m_io.asrlEndIn = VI_ASRL_END_NONE;
        m_io.asrlEndOut = VI_ASRL_END_NONE;
        m_io.intfType = VI_INTF_ASRL;
    }

    ViStatus send(const std::string &bytes, Deadline deadline) override {
        IoSettings io = m_io;
        io.tmoValue = msUntil(deadline);
        ViUInt32 written = 0;
        ViStatus st = m_port->write(reinterpret_cast<const ViByte *>(bytes.data()),
                                    static_cast<ViUInt32>(bytes.size()), false, io, written);
        return st < VI_SUCCESS ? st : VI_SUCCESS;
    }

    ViStatus receive(std::string &rx, Deadline deadline) override {
        IoSettings io = m_io;
        io.tmoValue = msUntil(deadline);
        ViByte first = 0;
        ViUInt32 got = 0;
        ViStatus st = m_port->read(&first, 1, io, got);
        // The byte count decides, not the status: a byte that came with an error is still
        // delivered, and success without a byte becomes a time-out, so VI_SUCCESS always means
        // that rx grew.
        if (got == 0)
            return st < VI_SUCCESS ? st : VI_ERROR_TMO;
        rx += static_cast<char>(first);
        // Then whatever else has arrived, in one piece.
        AttrValue avail;
        if (m_port->getAttribute(VI_ATTR_ASRL_AVAIL_NUM, avail).value_or(VI_ERROR_NSUP_ATTR) !=
                VI_SUCCESS ||
            avail.number == 0)
            return VI_SUCCESS;
        const size_t before = rx.size();
        // Grown by the announced count, then trimmed to what was read: with 5 bytes in rx, 7
        // announced and 6 read, the size goes to 12 and back to 11. The status of this read does
        // not matter, since the first byte is already in.
        rx.resize(before + size_t(avail.number));
        io.tmoValue = VI_TMO_IMMEDIATE;
        got = 0;
        m_port->read(reinterpret_cast<ViByte *>(&rx[before]), ViUInt32(avail.number), io, got);
        rx.resize(before + got);
        return VI_SUCCESS;
    }

    void cancel() override { m_port->cancel(); }
    void resume() override { m_port->resumeAfterCancel(); }
    std::string where() const override { return m_path; }

private:
    std::unique_ptr<Instrument> m_port;
    std::string m_path;
    IoSettings m_io;
};

}  // namespace

#ifdef PARLANTO_GPIB_WITH_LAN
ViStatus openTcpLink(const BoardConfig &board, Deadline deadline, std::unique_ptr<ByteLink> &out);
#endif

ViStatus openLink(const BoardConfig &board, Deadline deadline, std::unique_ptr<ByteLink> &out) {
    if (board.link.intfType == VI_INTF_TCPIP) {
#ifdef PARLANTO_GPIB_WITH_LAN
        return openTcpLink(board, deadline, out);
#else
        (void)deadline;
        return VI_ERROR_NSUP_OPER;
#endif
    }
    std::string path = board.link.devicePath;
    // Board numbers count from 1 here: board 1 is /dev/ttyS0.
    if (path.empty() && board.link.board > 0)
        path = "/dev/ttyS" + std::to_string(board.link.board - 1);
    AttrMap initial;
    initial[VI_ATTR_ASRL_BAUD] = board.baud;
    initial[VI_ATTR_ASRL_DATA_BITS] = 8;
    initial[VI_ATTR_ASRL_PARITY] = VI_ASRL_PAR_NONE;
    initial[VI_ATTR_ASRL_STOP_BITS] = VI_ASRL_STOP_ONE;
    initial[VI_ATTR_ASRL_FLOW_CNTRL] = VI_ASRL_FLOW_NONE;
    std::unique_ptr<Instrument> port;
    ViStatus st = serial::openPort(path, path, initial, port);
    if (st < VI_SUCCESS)
        return st;
    out = std::make_unique<SerialLink>(std::move(port), path);
    return VI_SUCCESS;
}

}  // namespace pvisa::gpib
