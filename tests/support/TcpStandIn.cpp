/*
 * Runs a small TCP server whose replies come from a handler function. listen() starts an accepting
 * thread, which records each client's descriptor and gives it a handler thread. stop() takes this
 * down in order: the accepting thread, the handlers, then the client sockets. The mutex guards the
 * lists of clients and handler threads.
 */
#include "TcpStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TcpStandIn::~TcpStandIn() {
    stop();
}

uint16_t TcpStandIn::closedPort(const std::string &address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    // sin_port is still 0, so bind() picks a free port and getsockname() reads it back.
    if (fd >= 0 && inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool TcpStandIn::listen(const std::string &address, Handler handler) {
    m_handler = std::move(handler);
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (m_fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        return false;
    const int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0)
        return false;
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_accept = std::thread([this] {
        for (;;) {
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call, or a client gone before it was accepted, must not end the
                // loop; other errors do, as when stop() shuts the socket down.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;  // shut down
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> guard(m_mutex);
            // The descriptor stays open after its handler returns, until stop() closes it. To hang
            // up early, a handler calls shutdown(), not close(), or the number would be closed
            // twice.
            m_clients.push_back(fd);
            m_threads.emplace_back([this, fd] { m_handler(fd); });
        }
    });
    return true;
}

void TcpStandIn::stop() {
    if (m_fd >= 0) {
        shutdown(m_fd, SHUT_RDWR);
        if (m_accept.joinable())
            m_accept.join();
        close(m_fd);
        m_fd = -1;
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (int fd : m_clients)
            shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    // The shutdown above wakes handlers blocked in recv(). Closing waits for these joins, so no
    // handler uses a descriptor number that was given out again.
    for (std::thread &t : threads)
        t.join();
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int fd : m_clients)
        close(fd);
    m_clients.clear();
}

bool TcpStandIn::sendAll(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool TcpStandIn::recvExact(int fd, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        const ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

std::string TcpStandIn::recvUntil(int fd, char end) {
    std::string out;
    char c;
    // Reading single bytes leaves whatever follows `end` in the socket for the next call.
    while (recvExact(fd, &c, 1)) {
        out += c;
        if (c == end)
            return out;
    }
    return {};
}
