// The VXI-11 side of the instrument server. Declared here rather than kept
// inside vxi11_server.cpp so that a fuzz target can drive the request
// handling of one client connection without sockets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server.h"
#include "vxi11.h"

namespace pvisa::server {

class Vxi11Session;

class Vxi11Server : public ProtocolServer {
public:
    Vxi11Server(Server &server, std::vector<ServedResource *> resources);
    ~Vxi11Server() override;
    // Checks the device names, that a portmapper runs, binds the core and
    // abort channels and registers the core channel with the portmapper.
    bool start(std::string &error) override;
    // Ends every connection and withdraws the registration.
    void stop() override;

    struct Link;
    class InterruptChannel;

private:
    friend class Vxi11Session;

    static bool portmapperRuns(std::string &error);
    void serveCore(lan::Connection &conn, StopFlag &stop);
    void serveAbort(lan::Connection &conn, StopFlag &stop);
    // Answers one abort-channel record into `out`; false when it is no call.
    bool handleAbort(const uint8_t *record, size_t size, std::vector<uint8_t> &out);
    std::shared_ptr<Link> findLink(int32_t lid);
    // Ends what the link's current call waits for (device_abort).
    void abortLink(Link &link);

    Server &m_server;
    std::vector<ServedResource *> m_resources;
    Acceptor m_core;
    Acceptor m_abort;
    ClientThreads m_coreClients;
    ClientThreads m_abortClients;
    uint16_t m_abortPort = 0;
    bool m_registered = false;
    // Every link of every connection, for the abort channel.
    std::mutex m_linksMutex;
    std::map<int32_t, std::weak_ptr<Link>> m_links;
    int32_t m_lastLid = 0;
};

// The core channel of one client connection: its links and its interrupt
// channel. `conn` may be null (no socket: the fuzz target), and then no
// interrupt channel is made and no wait looks at a socket.
class Vxi11Session {
public:
    Vxi11Session(Vxi11Server &server, lan::Connection *conn, bool interruptsAllowed);
    ~Vxi11Session();
    Vxi11Session(const Vxi11Session &) = delete;
    Vxi11Session &operator=(const Vxi11Session &) = delete;

    // Answers one request record: appends the reply record to `out`. False
    // (and nothing appended) when the record is no RPC call.
    bool handle(const uint8_t *record, size_t size, std::vector<uint8_t> &out);
    // Caps every wait a client asks for (io_timeout, lock_timeout).
    void setMaxWait(ViUInt32 ms) { m_maxWaitMs = ms; }

private:
    std::shared_ptr<Vxi11Server::Link> link(int32_t lid);
    void dropLink(Vxi11Server::Link &link);
    ViUInt32 waitMs(uint32_t asked) const;
    // NoError when the link may do I/O now (waiting for a lock when the
    // flags say so), else the error to answer.
    int32_t access(Vxi11Server::Link &l, int32_t flags, uint32_t lockTimeout);
    // Waits `ms`; false when cut short by device_abort or the client leaving.
    bool idle(Vxi11Server::Link &l, ViUInt32 ms);

    lan::vxi11::CreateLinkResp createLink(const lan::vxi11::CreateLinkParms &p);
    lan::vxi11::WriteResp write(const lan::vxi11::WriteParms &p);
    lan::vxi11::ReadResp read(const lan::vxi11::ReadParms &p, std::string &data);
    int32_t generic(uint32_t procedure, const lan::vxi11::GenericParms &p, uint8_t &stb);
    int32_t lock(const lan::vxi11::LockParms &p);
    int32_t unlock(int32_t lid);
    int32_t enableSrq(const lan::vxi11::EnableSrqParms &p);
    int32_t createInterruptChannel(const lan::vxi11::RemoteFunc &p);
    int32_t destroyLink(int32_t lid);

    Vxi11Server &m_server;
    lan::Connection *m_conn;
    bool m_interruptsAllowed;
    ViUInt32 m_maxWaitMs = 0xFFFFFFFFu;
    std::map<int32_t, std::shared_ptr<Vxi11Server::Link>> m_links;
    std::shared_ptr<Vxi11Server::InterruptChannel> m_interrupt;
};

}  // namespace pvisa::server
