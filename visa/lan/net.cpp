/*
 * Opens TCP connections and moves bytes over them, with the waits on sockets and name lookups
 * bounded by an absolute deadline and open to being cut short by a CancelFlag. These waits go
 * through pollFor(), which watches a descriptor together with the flag's eventfd.
 * Connection::open() takes its addresses from resolve(), tries them in order and hands out the
 * first that connects. The send and receive methods try the non-blocking system call and fall back
 * on wait() when the kernel has no room or no data. Listener reuses the same pieces to bind, and
 * wraps each accepted socket in a Connection.
 */
#include "net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace pvisa::lan {

// Being absolute, the result can be passed through several waits in a row without the total
// growing; 0 gives a deadline that has passed by the time it is checked.
Deadline deadlineIn(ViUInt32 ms) {
    if (ms == VI_TMO_INFINITE)
        return Deadline::max();
    return Clock::now() + std::chrono::milliseconds(ms);
}

int pollTimeout(Deadline d) {
    // Deadline::max() stands for no deadline, so it must be caught before the subtraction and
    // turned into poll()'s -1.
    if (d == Deadline::max())
        return -1;
    const auto left = d - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Round up, so a wait never ends a little before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll() takes an int, so a longer wait is cut to INT_MAX ms, about 24.8 days; pollFor() then
    // sees time left and polls again.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Non-blocking matters for reset(): reading an eventfd whose count is zero would otherwise hang.
CancelFlag::CancelFlag() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelFlag::~CancelFlag() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Two signals are needed: m_set is the cheap check made before a system call, and the eventfd
// write wakes a thread already asleep in poll(). The descriptor stays readable until reset(), so
// one set() ends waits in several threads.
void CancelFlag::set() {
    m_set = true;
    const uint64_t one = 1;
    ssize_t n = ::write(m_fd, &one, sizeof one);
    (void)n;
}

void CancelFlag::reset() {
    m_set = false;
    // One read takes the whole count back to zero, however many times set() ran; if it never ran,
    // the read fails at once with EAGAIN.
    uint64_t value = 0;
    ssize_t n = ::read(m_fd, &value, sizeof value);
    (void)n;
}

// NI_NUMERICHOST keeps this from asking a name server, so it does not wait on the network. A
// failure gives an empty string.
std::string Address::text() const {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&storage), length, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

namespace {

// Waits for `events` on fd, or for the cancel flag: VI_SUCCESS,
// VI_ERROR_TMO or VI_ERROR_ABORT.
ViStatus pollFor(int fd, short events, const CancelFlag *cancel, Deadline deadline) {
    // Without a cancel flag the second entry is left out of the count passed to poll().
    pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    for (;;) {
        // The flag is checked first on each pass, so a wait begun after cancellation returns at
        // once, even if the socket is ready.
        if (cancel && cancel->isSet())
            return VI_ERROR_ABORT;
        // The timeout is worked out anew from the deadline each time round, so signals cannot
        // stretch the wait. With a deadline already passed it is 0, and poll() still reports a
        // socket that is ready now.
        const int n = ::poll(fds, cancel ? 2 : 1, pollTimeout(deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return VI_ERROR_SYSTEM_ERROR;
        }
        // When the flag and the socket are ready together, the cancellation wins.
        if (cancel && fds[1].revents)
            return VI_ERROR_ABORT;
        // Any event on the socket counts as ready, including POLLERR and POLLHUP, which poll()
        // reports unasked; the caller's next system call finds out the actual error.
        if (n == 0 || !fds[0].revents) {
            if (pollTimeout(deadline) == 0)
                return VI_ERROR_TMO;
            continue;
        }
        return VI_SUCCESS;
    }
}

// A resolution running on its own thread; whoever lets go last frees it.
struct ResolveJob {
    ResolveJob() : done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ResolveJob() {
        if (done >= 0)
            ::close(done);
    }
    std::mutex mutex;
    int done;
    int rc = 0;
    std::vector<Address> addresses;
};

// Copies the addresses out in the resolver's order, so the list can be freed right after. An entry
// too large for sockaddr_storage is skipped, which means that a successful lookup can still leave
// `out` empty.
void collect(addrinfo *list, std::vector<Address> &out) {
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
}

ViStatus lookupStatus(int rc) {
    switch (rc) {
        case 0:
            return VI_SUCCESS;
        case EAI_MEMORY:
            return VI_ERROR_ALLOC;
        case EAI_SYSTEM:
            return VI_ERROR_SYSTEM_ERROR;
        default:
            // No such name, no address for it, or no name server answered
            // at all: the instrument cannot be found.
            return VI_ERROR_RSRC_NFOUND;
    }
}

}  // namespace

// Address literals are handled on the calling thread, names on a worker. `out` is emptied first,
// so it holds no old addresses after a failure.
ViStatus resolve(const std::string &host, uint16_t port, Deadline deadline,
                 const CancelFlag *cancel, std::vector<Address> &out) {
    out.clear();
    const HostKind kind = classifyHost(host);
    if (kind == HostKind::Invalid)
        return VI_ERROR_INV_RSRC_NAME;
    const std::string name = resolverHost(host);
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (kind != HostKind::Name) {
        // An address literal: nothing is looked up, nothing waits.
        hints.ai_flags |= AI_NUMERICHOST;
        // The family is fixed for a literal; for a name it stays unspecified, so both IPv4 and
        // IPv6 addresses may come back.
        hints.ai_family = kind == HostKind::IPv4 ? AF_INET : AF_INET6;
        addrinfo *list = nullptr;
        const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
        if (rc == 0)
            collect(list, out);
        if (list)
            freeaddrinfo(list);
        // lookupStatus(0) is success, so a lookup that left no usable address has to be turned
        // into an error here.
        return rc == 0 && out.empty() ? VI_ERROR_RSRC_NFOUND : lookupStatus(rc);
    }
    // Leaves out address families for which this machine has no address configured.
    hints.ai_flags |= AI_ADDRCONFIG;
    auto job = std::make_shared<ResolveJob>();
    if (job->done < 0)
        return VI_ERROR_SYSTEM_ERROR;
    try {
        // Everything is captured by value because the thread may outlive this call and its locals;
        // a reference here would dangle after a timeout.
        std::thread([job, name, service, hints] {
            addrinfo *list = nullptr;
            const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
            {
                // The results are stored before the eventfd is written, so a caller woken by it
                // finds them complete.
                std::lock_guard<std::mutex> guard(job->mutex);
                job->rc = rc;
                if (rc == 0)
                    collect(list, job->addresses);
            }
            if (list)
                freeaddrinfo(list);
            const uint64_t one = 1;
            ssize_t n = ::write(job->done, &one, sizeof one);
            (void)n;
        }).detach();
    } catch (const std::system_error &) {
        // std::thread throws when no thread can be started.
        return VI_ERROR_SYSTEM_ERROR;
    }
    const ViStatus st = pollFor(job->done, POLLIN, cancel, deadline);
    if (st != VI_SUCCESS)
        return st;  // the worker finishes on its own and frees the job
    std::lock_guard<std::mutex> guard(job->mutex);
    out = std::move(job->addresses);
    return job->rc == 0 && out.empty() ? VI_ERROR_RSRC_NFOUND : lookupStatus(job->rc);
}

// Takes ownership of the descriptor. Non-blocking mode is essential to sendAll() and sendTwo(),
// whose send calls would otherwise sleep in the kernel, beyond the reach of the deadline and the
// cancel flag.
Connection::Connection(int fd) : m_fd(fd) {
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
}

Connection::~Connection() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// One deadline covers the lookup and all the connection attempts. The waits here watch the
// caller's `cancel`, as the new connection's own flag is not yet known to anyone.
ViStatus Connection::open(const std::string &host, uint16_t port, Deadline deadline,
                          const CancelFlag *cancel, std::unique_ptr<Connection> &out) {
    std::vector<Address> addresses;
    ViStatus st = resolve(host, port, deadline, cancel, addresses);
    if (st != VI_SUCCESS)
        return st;
    st = VI_ERROR_RSRC_NFOUND;
    for (const Address &a : addresses) {
        const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return VI_ERROR_SYSTEM_ERROR;
        // Owns the descriptor from here on, so each `continue` or early return below closes the
        // socket.
        auto conn = std::make_unique<Connection>(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&a.storage), a.length) != 0) {
            if (errno != EINPROGRESS) {
                st = VI_ERROR_RSRC_NFOUND;
                continue;
            }
            // EINPROGRESS means the handshake is under way; the socket turns writable when it
            // ends, well or badly.
            st = pollFor(fd, POLLOUT, cancel, deadline);
            // These two end the whole attempt, since the deadline and the flag are shared with the
            // remaining addresses.
            if (st == VI_ERROR_TMO || st == VI_ERROR_ABORT)
                return st;
            if (st != VI_SUCCESS)
                continue;
            // Writable does not mean connected: a refused connection wakes the poll too, and
            // SO_ERROR tells the two apart.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                st = VI_ERROR_RSRC_NFOUND;
                continue;
            }
        }
        out = std::move(conn);
        return VI_SUCCESS;
    }
    return st;
}

ViStatus Connection::wait(short events, Deadline deadline) {
    return pollFor(m_fd, events, &m_cancel, deadline);
}

// Sends first and waits only when the socket buffer is full. With len 10 and a first send that
// takes 4 bytes, the next one starts at p + 4 with 6 to go. A len of 0 succeeds without a system
// call.
ViStatus Connection::sendAll(const void *data, size_t len, Deadline deadline, size_t *sent) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    ViStatus st = VI_SUCCESS;
    while (done < len) {
        if (m_cancel.isSet()) {
            st = VI_ERROR_ABORT;
            break;
        }
        // MSG_NOSIGNAL makes a closed connection show up as an error here instead of a SIGPIPE,
        // which by default would end the process.
        const ssize_t n = ::send(m_fd, p + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            st = wait(POLLOUT, deadline);
            if (st != VI_SUCCESS)
                break;
            continue;
        }
        st = VI_ERROR_CONN_LOST;
        break;
    }
    if (sent)
        *sent = done;
    return st;
}

// Gathers both buffers into one sendmsg() and resumes after partial writes. No count is reported,
// so after a failure the caller cannot tell how much of the message went out.
ViStatus Connection::sendTwo(const void *a, size_t alen, const void *b, size_t blen,
                             Deadline deadline) {
    iovec iov[2] = {{const_cast<void *>(a), alen}, {const_cast<void *>(b), blen}};
    size_t first = 0;  // the iovec being sent
    while (first < 2) {
        if (m_cancel.isSet())
            return VI_ERROR_ABORT;
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = 2 - first;
        ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (ViStatus st = wait(POLLOUT, deadline); st != VI_SUCCESS)
                    return st;
                continue;
            }
            return VI_ERROR_CONN_LOST;
        }
        // Drops the buffers that went out whole. With sizes 4 and 10 and n = 6, the first is
        // dropped and n becomes 2; the second then moves on by 2, leaving 8. The >= also drops an
        // empty payload, for which no more bytes will be counted.
        while (first < 2 && static_cast<size_t>(n) >= iov[first].iov_len) {
            n -= static_cast<ssize_t>(iov[first].iov_len);
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + n;
            iov[first].iov_len -= static_cast<size_t>(n);
        }
    }
    return VI_SUCCESS;
}

// Success with got = 0 means nothing has arrived yet; a closed peer is VI_ERROR_CONN_LOST, so the
// two cannot be confused.
ViStatus Connection::recvNow(void *buf, size_t len, size_t &got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buf, len, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return VI_SUCCESS;
        }
        // recv() returns 0 at the end of the stream, but also when zero bytes were asked for.
        if (n == 0)
            return len == 0 ? VI_SUCCESS : VI_ERROR_CONN_LOST;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return VI_SUCCESS;
        return VI_ERROR_CONN_LOST;
    }
}

ViStatus Connection::recvSome(void *buf, size_t len, Deadline deadline, size_t &got) {
    got = 0;
    // Without this a zero-length read would go round the loop below, as recvNow() could never make
    // got positive.
    if (len == 0)
        return VI_SUCCESS;
    for (;;) {
        if (ViStatus st = wait(POLLIN, deadline); st != VI_SUCCESS)
            return st;
        // A socket reported as ready may still have nothing to read; that gives success with got =
        // 0, and the wait starts again under the same deadline.
        if (ViStatus st = recvNow(buf, len, got); st != VI_SUCCESS || got > 0)
            return st;
    }
}

ViStatus Connection::recvExact(void *buf, size_t len, Deadline deadline, size_t &got) {
    got = 0;
    char *p = static_cast<char *>(buf);
    while (got < len) {
        size_t n = 0;
        // Take what has arrived first: a large transfer rarely has to wait.
        ViStatus st = recvNow(p + got, len - got, n);
        if (st == VI_SUCCESS && n == 0)
            st = recvSome(p + got, len - got, deadline, n);
        // Added before the status is checked, so got is right on failure too.
        got += n;
        if (st != VI_SUCCESS)
            return st;
    }
    return VI_SUCCESS;
}

ViStatus Connection::waitReadable(Deadline deadline) {
    return wait(POLLIN, deadline);
}

// The descriptor stays open until the destructor, so a thread still using it cannot end up on an
// unrelated file that was given the same number.
void Connection::shutdown() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_cancel.set();
}

// With `on`, small writes go out at once instead of being held back to be merged with later ones.
ViStatus Connection::setNoDelay(bool on) {
    const int v = on ? 1 : 0;
    return ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? VI_SUCCESS
                                                                           : VI_ERROR_SYSTEM_ERROR;
}

ViStatus Connection::setKeepAlive(bool on) {
    const int v = on ? 1 : 0;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0 ? VI_SUCCESS
                                                                           : VI_ERROR_SYSTEM_ERROR;
}

std::string Connection::peerAddress() const {
    Address a;
    // Goes in as the room available and comes back as the size of the address.
    a.length = sizeof a.storage;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&a.storage), &a.length) != 0)
        return {};
    return a.text();
}

bool Connection::peerClosed() const {
    char c;
    // MSG_PEEK leaves the byte in place for the next real read. Unread data makes this say not
    // closed, even if the peer has closed behind it.
    const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Listener::~Listener() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Listener::listen(const std::string &address, uint16_t port, std::string &error) {
    std::vector<Address> addresses;
    const std::string host = address.find(':') != std::string::npos && address.front() != '['
                                 ? "[" + address + "]"
                                 : address;
    if (ViStatus st = resolve(host, port, deadlineIn(5000), nullptr, addresses);
        st != VI_SUCCESS || addresses.empty()) {
        error = "cannot listen on " + address + ": not an address of this machine";
        return false;
    }
    // Only the first address is bound, even when a name resolves to several.
    const Address &a = addresses.front();
    m_fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // SO_REUSEADDR lets a restarted server bind its port while old connections linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&a.storage), a.length) != 0 ||
        ::listen(m_fd, 64) != 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                std::strerror(errno);
        return false;
    }
    // Reads the port back from the kernel, because with port 0 the number is chosen during bind().
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &len);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    return true;
}

bool Listener::accept(std::unique_ptr<Connection> &out) {
    for (;;) {
        // There is no deadline, so this sleeps until a client arrives, stop() is called or poll()
        // fails.
        if (pollFor(m_fd, POLLIN, &m_stop, Deadline::max()) != VI_SUCCESS)
            return false;
        // The listening socket is non-blocking, so if the client has gone since the poll this
        // fails and the loop waits again, instead of hanging where stop() cannot reach.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            out = std::make_unique<Connection>(fd);
            return true;
        }
        if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: let clients wait in the backlog a little.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace pvisa::lan
