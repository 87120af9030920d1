// Raw socket resources: each on a port of its own. A message ends at the
// device's query terminator (there is no END on the wire); the replies it
// makes go back as bytes.
#include "server.h"

namespace pvisa::server {

namespace {

// A message without its terminator is dropped past this size, so a client
// cannot make the server hold more for it.
constexpr size_t kMaxMessage = 16u << 20;
// The replies to one message (a message may hold many queries).
constexpr size_t kMaxReplies = 64u << 20;

class SocketServer : public ProtocolServer {
public:
    SocketServer(Server &server, std::vector<ServedResource *> resources)
        : m_server(server), m_resources(std::move(resources)) {}
    ~SocketServer() override { stop(); }

    bool start(std::string &error) override {
        for (ServedResource *r : m_resources) {
            auto acceptor = std::make_unique<Acceptor>();
            if (!acceptor->listen(m_server.options().listen, r->port(), error))
                return false;
            r->setPort(acceptor->port());
            acceptor->run([this, r](std::unique_ptr<lan::Connection> conn) {
                m_clients.start(
                    std::shared_ptr<lan::Connection>(std::move(conn)),
                    [this, r](lan::Connection &c, StopFlag &stop) { serve(*r, c, stop); });
            });
            m_acceptors.push_back(std::move(acceptor));
        }
        return true;
    }

    void stop() override {
        for (auto &a : m_acceptors)
            a->stop();
        m_clients.stopAll([this] {
            for (ServedResource *r : m_resources)
                r->device().wake();
            m_server.locks().wakeAll();
        });
    }

    void serve(lan::Connection &conn, StopFlag &stop) override {
        if (!m_resources.empty())
            serve(*m_resources.front(), conn, stop);
    }

private:
    void serve(ServedResource &r, lan::Connection &conn, StopFlag &stop) {
        const ClientId client = m_server.newClient();
        conn.setNoDelay(true);
        const std::string &term = r.terminator();
        std::string input;
        std::string replies;
        char buf[65536];
        size_t scanned = 0;  // where the search for the terminator goes on
        for (;;) {
            size_t n = 0;
            if (conn.recvSome(buf, sizeof buf, Deadline::max(), n) != VI_SUCCESS)
                break;
            input.append(buf, n);
            size_t from = 0;
            bool ok = true;
            for (;;) {
                const size_t pos = input.find(term, std::max(from, scanned));
                if (pos == std::string::npos)
                    break;
                const size_t end = pos + term.size();
                // Another client's lock holds the message back.
                ok = m_server.locks().waitAccess(r.lockKey(), client, stop) &&
                     r.transact(input.substr(from, end - from), replies, kMaxReplies, stop);
                if (ok && !replies.empty())
                    ok =
                        conn.sendAll(replies.data(), replies.size(), Deadline::max()) == VI_SUCCESS;
                replies.clear();
                from = end;
                if (!ok)
                    break;
            }
            if (!ok)
                break;
            input.erase(0, from);
            scanned = input.size() >= term.size() ? input.size() - term.size() + 1 : 0;
            if (input.size() > kMaxMessage) {
                input.clear();
                scanned = 0;
            }
        }
        m_server.locks().releaseAll(client);
    }

    Server &m_server;
    std::vector<ServedResource *> m_resources;
    std::vector<std::unique_ptr<Acceptor>> m_acceptors;
    ClientThreads m_clients;
};

}  // namespace

std::unique_ptr<ProtocolServer> makeSocketServer(Server &server,
                                                 std::vector<ServedResource *> resources) {
    return std::make_unique<SocketServer>(server, std::move(resources));
}

}  // namespace pvisa::server
