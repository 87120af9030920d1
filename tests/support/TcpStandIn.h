// A scripted TCP peer on a loopback address, for what no real server does
// on purpose: close mid-reply, send garbage, split replies at every byte,
// send 100 MB. Each connection runs the test's handler on a thread of its
// own with a blocking socket. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpStandIn {
public:
    using Handler = std::function<void(int fd)>;

    TcpStandIn() = default;
    ~TcpStandIn();
    TcpStandIn(const TcpStandIn &) = delete;
    TcpStandIn &operator=(const TcpStandIn &) = delete;

    // Listens on `address` at a free port; false when it cannot.
    bool listen(const std::string &address, Handler handler);
    uint16_t port() const { return m_port; }
    // Stops taking clients and waits for every handler to return (their
    // sockets are shut down first).
    void stop();

    // A port of `address` on which nothing listens (bound, then let go), so
    // that a connection to it is refused, as by an instrument switched off;
    // 0 when none could be had.
    static uint16_t closedPort(const std::string &address);

    // Blocking helpers for handlers.
    static bool sendAll(int fd, const void *data, size_t len);
    static bool sendAll(int fd, const std::string &data) {
        return sendAll(fd, data.data(), data.size());
    }
    static bool recvExact(int fd, void *buf, size_t len);
    // Bytes up to and including `end`; empty when the peer closed first.
    static std::string recvUntil(int fd, char end);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    Handler m_handler;
    std::thread m_accept;
    std::mutex m_mutex;
    std::vector<int> m_clients;
    std::vector<std::thread> m_threads;
};
