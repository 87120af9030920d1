// parlanto-instrument-server started for a test on a loopback address of
// the test's own (127.0.0.0/8 has many: each test program takes one), with
// its ready lines read before start() returns. Plain C++, so that
// benchmarks can use it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class InstrumentServer {
public:
    struct Served {
        std::string resource;  // as a client reaches it: "TCPIP0::127.0.0.31::40123::SOCKET"
        std::string protocol;  // "socket", "hislip", "vxi11"
        uint16_t port = 0;
    };

    InstrumentServer() = default;
    ~InstrumentServer();
    InstrumentServer(const InstrumentServer &) = delete;
    InstrumentServer &operator=(const InstrumentServer &) = delete;

    // Starts `program --listen address [args...] files...` and waits for
    // `expected` ready lines (at most 30 s, so a broken server cannot hang
    // the test). False when it ended or said less; error() says why.
    bool start(const std::string &program, const std::string &address,
               const std::vector<std::string> &files, size_t expected,
               const std::vector<std::string> &args = {});
    // SIGTERM, then the exit status (-1 when it did not end normally).
    int stop();

    const std::vector<Served> &served() const { return m_served; }
    // The resource of the n-th ready line of `protocol`; empty when none.
    std::string resource(const std::string &protocol, size_t n = 0) const;
    uint16_t port(const std::string &protocol, size_t n = 0) const;
    // What the server printed on stderr so far, and why start() failed.
    std::string error();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_errText;
    std::vector<Served> m_served;
};
