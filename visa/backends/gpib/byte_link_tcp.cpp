// The TCP link of a GPIB-Ethernet "++" adapter, over the LAN layer's
// connection (deadlines, cancellation from another thread).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "byte_link.h"
#include "net.h"

namespace pvisa::gpib {

namespace {

// The adapter serves one connection at a time, and two programs taking
// turns on it would still mix their traffic: a lock file per adapter keeps
// out the other programs of this machine that ask for it.
int lockAdapter(const std::string &host, uint16_t port, ViStatus &status) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string name = "parlanto-gpib-";
    for (char c : host)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    name += "-" + std::to_string(port) + ".lock";
    const std::string path = std::string(runtime && *runtime ? runtime : "/tmp") + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        status = VI_ERROR_SYSTEM_ERROR;
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        status = VI_ERROR_RSRC_BUSY;
        return -1;
    }
    status = VI_SUCCESS;
    return fd;
}

class TcpLink : public ByteLink {
public:
    TcpLink(std::unique_ptr<lan::Connection> conn, int lockFd, std::string where)
        : m_conn(std::move(conn)), m_lockFd(lockFd), m_where(std::move(where)) {}
    ~TcpLink() override {
        m_conn.reset();
        ::close(m_lockFd);
    }

    ViStatus send(const std::string &bytes, Deadline deadline) override {
        return m_conn->sendAll(bytes.data(), bytes.size(), deadline);
    }
    ViStatus receive(std::string &rx, Deadline deadline) override {
        char chunk[65536];
        size_t got = 0;
        ViStatus st = m_conn->recvSome(chunk, sizeof chunk, deadline, got);
        rx.append(chunk, got);
        if (got > 0)
            return VI_SUCCESS;
        return st == VI_SUCCESS ? VI_ERROR_TMO : st;
    }
    void cancel() override { m_conn->cancel(); }
    void resume() override { m_conn->resume(); }
    std::string where() const override { return m_where; }

private:
    std::unique_ptr<lan::Connection> m_conn;
    const int m_lockFd;
    const std::string m_where;
};

}  // namespace

ViStatus openTcpLink(const BoardConfig &board, Deadline deadline, std::unique_ptr<ByteLink> &out) {
    ViStatus st = VI_SUCCESS;
    const int lockFd = lockAdapter(board.link.host, board.link.port, st);
    if (lockFd < 0)
        return st;
    std::unique_ptr<lan::Connection> conn;
    st = lan::Connection::open(board.link.host, board.link.port, deadline, nullptr, conn);
    if (st != VI_SUCCESS) {
        ::close(lockFd);
        return st;
    }
    conn->setNoDelay(true);
    out = std::make_unique<TcpLink>(std::move(conn), lockFd,
                                    board.link.host + ":" + std::to_string(board.link.port));
    return VI_SUCCESS;
}

}  // namespace pvisa::gpib
