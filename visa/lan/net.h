// TCP for the LAN instruments and the instrument server: name resolution
// bounded by a deadline, connect with a deadline, and connections whose
// every wait can be ended from another thread (viClose, viTerminate).
// Plain C++17 and POSIX; statuses are VISA's.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_name.h"
#include "visa.h"

namespace pvisa::lan {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// `ms` from now; VI_TMO_INFINITE is no deadline at all.
Deadline deadlineIn(ViUInt32 ms);
// Milliseconds left until `d` for poll(): -1 for no deadline, 0 once passed.
int pollTimeout(Deadline d);

// An eventfd that ends waits: once set, every wait that watches it returns
// VI_ERROR_ABORT until reset.
class CancelFlag {
public:
    CancelFlag();
    ~CancelFlag();
    CancelFlag(const CancelFlag &) = delete;
    CancelFlag &operator=(const CancelFlag &) = delete;

    void set();
    void reset();
    bool isSet() const { return m_set.load(); }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::atomic<bool> m_set{false};
};

// A resolved address.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text() const;  // "192.0.2.7", "fe80::1%eth0"
};

// Resolves a host as classifyHost() accepts it. A name is resolved on a
// detached worker (getaddrinfo cannot be interrupted) and waited for until
// the deadline or `cancel`. VI_SUCCESS, VI_ERROR_INV_RSRC_NAME (the host is
// not well formed: nothing was asked), VI_ERROR_RSRC_NFOUND (no such host),
// VI_ERROR_TMO or VI_ERROR_ABORT.
ViStatus resolve(const std::string &host, uint16_t port, Deadline deadline,
                 const CancelFlag *cancel, std::vector<Address> &out);

// One TCP connection. Every wait polls the socket and the connection's
// cancel flag, so cancel() from any thread ends it with VI_ERROR_ABORT.
// A peer that closed or reset the connection is VI_ERROR_CONN_LOST.
class Connection {
public:
    // Takes a connected socket (made non-blocking here).
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Resolves `host` and connects to the first address that answers before
    // the deadline. VI_SUCCESS, or a status of resolve(), or
    // VI_ERROR_RSRC_NFOUND (refused, unreachable), VI_ERROR_TMO.
    static ViStatus open(const std::string &host, uint16_t port, Deadline deadline,
                         const CancelFlag *cancel, std::unique_ptr<Connection> &out);

    // Sends everything; `sent` counts what went out, also on failure.
    ViStatus sendAll(const void *data, size_t len, Deadline deadline, size_t *sent = nullptr);
    // Sends a header and a payload as one write where the kernel allows.
    ViStatus sendTwo(const void *a, size_t alen, const void *b, size_t blen, Deadline deadline);
    // Waits for at least one byte and reads what has arrived, up to len.
    ViStatus recvSome(void *buf, size_t len, Deadline deadline, size_t &got);
    // Reads exactly len bytes; `got` counts them, also on failure.
    ViStatus recvExact(void *buf, size_t len, Deadline deadline, size_t &got);
    // Reads what has arrived without waiting; 0 when nothing has.
    ViStatus recvNow(void *buf, size_t len, size_t &got);
    // VI_SUCCESS when something can be read (or the peer closed).
    ViStatus waitReadable(Deadline deadline);

    void cancel() { m_cancel.set(); }
    void resume() { m_cancel.reset(); }
    bool cancelled() const { return m_cancel.isSet(); }
    // Ends the connection for both sides; waits in progress return.
    void shutdown();

    ViStatus setNoDelay(bool on);
    ViStatus setKeepAlive(bool on);
    int fd() const { return m_fd; }
    // The peer's numeric address.
    std::string peerAddress() const;
    // Whether the peer has closed (a read would return 0 or fail at once).
    bool peerClosed() const;

private:
    // poll on the socket for `events` and on the cancel flag.
    ViStatus wait(short events, Deadline deadline);

    int m_fd = -1;
    CancelFlag m_cancel;
};

// A listening TCP socket for the instrument server.
class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds `address` (a numeric IPv4 or IPv6 address, or a name that
    // resolves to one) and `port` (0: any free port). False with `error`
    // set when it cannot.
    bool listen(const std::string &address, uint16_t port, std::string &error);
    uint16_t port() const { return m_port; }
    // Waits for the next client; false once stop() was called.
    bool accept(std::unique_ptr<Connection> &out);
    // Ends accept() from any thread, for good.
    void stop() { m_stop.set(); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    CancelFlag m_stop;
};

}  // namespace pvisa::lan
