// parlanto-instrument-server: the TCPIP resources of sim definition files,
// each served over the protocol its name says (raw socket, HiSLIP, VXI-11)
// on one listening address. What every protocol shares lives here: the
// served resources with their simulated devices, and one lock table for all
// clients of all protocols.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "sim_loader.h"

namespace pvisa::server {

using lan::Clock;
using lan::Deadline;

// A client connection of any protocol; unique for the server's life.
using ClientId = uint64_t;

// Set by a connection when it ends (or a device clear ends its wait), so
// that whatever it waits for stops waiting. wake() is called after setting.
struct StopFlag {
    std::atomic<bool> stopped{false};
};

// Exclusive and shared locks on the served resources, as VISA has them:
// an exclusive lock leaves the resource to its holder; shared locks with
// one key (the HiSLIP lock string, the VXI-11 link's) to their holders.
class LockTable {
public:
    enum class Result { Granted, TimedOut, Stopped };
    // Waits until the lock can be had, the deadline passes or `stop` is set.
    // An empty key asks for the exclusive lock.
    Result lock(const std::string &resource, ClientId client, const std::string &key,
                Deadline deadline, const StopFlag &stop);
    // What was released: 1 exclusive, 2 shared, 0 nothing (no lock held).
    int unlock(const std::string &resource, ClientId client);
    // Every lock of a client that went away.
    void releaseAll(ClientId client);
    // Whether the client may do I/O now: no lock, or one it holds.
    bool mayAccess(const std::string &resource, ClientId client) const;
    // Waits until mayAccess(); false when stopped first.
    bool waitAccess(const std::string &resource, ClientId client, const StopFlag &stop);
    // Whether another client holds the exclusive lock, and how many clients
    // hold a lock of either kind.
    void info(const std::string &resource, bool &exclusive, unsigned &holders) const;
    // Wakes every waiter so that it looks at its stop flag.
    void wakeAll();

private:
    struct Entry {
        ClientId exclusive = 0;
        std::string sharedKey;
        std::map<ClientId, int> shared;
    };
    bool canLock(const Entry &e, ClientId client, const std::string &key) const;
    bool accessible(const std::string &resource, ClientId client) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Entry> m_entries;
};

// The client connections of one protocol server: a thread each, all ended
// by stopAll().
class ClientThreads {
public:
    ~ClientThreads() { stopAll(); }
    // Serves `conn` on a thread of its own; false (and nothing runs) once
    // stopping.
    bool start(std::shared_ptr<lan::Connection> conn,
               std::function<void(lan::Connection &, StopFlag &)> serve);
    // Shuts every connection down, sets their stop flags, calls `wake` so
    // that waits elsewhere (devices, locks) look at them, and waits for the
    // threads.
    void stopAll(const std::function<void()> &wake = {});

private:
    struct Running {
        std::shared_ptr<lan::Connection> conn;
        std::shared_ptr<StopFlag> stop;
    };
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::map<uint64_t, Running> m_running;
    uint64_t m_next = 0;
    bool m_stopping = false;
};

// Takes the clients of one listener on a thread of its own.
class Acceptor {
public:
    ~Acceptor() { stop(); }
    // Binds; false with `error` when it cannot.
    bool listen(const std::string &address, uint16_t port, std::string &error) {
        return m_listener.listen(address, port, error);
    }
    uint16_t port() const { return m_listener.port(); }
    // Calls `accepted` for every client until stop().
    void run(std::function<void(std::unique_ptr<lan::Connection>)> accepted);
    void stop();

private:
    lan::Listener m_listener;
    std::thread m_thread;
};

enum class Protocol { Socket, Hislip, Vxi11 };

// One resource the server serves.
class ServedResource {
public:
    explicit ServedResource(sim::LoadedResource loaded);

    const ResourceName &name() const { return m_sim.name; }
    sim::Device &device() { return *m_sim.device; }
    Protocol protocol() const { return m_protocol; }
    // The port asked for in the name (0: any free one) and then the one bound.
    uint16_t port() const { return m_port; }
    void setPort(uint16_t port) { m_port = port; }
    // HiSLIP: the sub-address ("hislip0"); VXI-11: the device name ("inst0").
    const std::string &subAddress() const { return m_subAddress; }
    // The name a client reaches it by on `host` (the listening address).
    std::string clientName(const std::string &host) const;
    // The key of the lock table.
    const std::string &lockKey() const { return m_sim.name.canonical; }

    // Hands a complete message to the device and collects every reply it
    // makes (delayed ones included) into `replies`, at most `limit` bytes
    // (the rest is dropped). One message and its replies at a time, whoever
    // sends them, so replies never go to another client. False when `stop`
    // ended the wait.
    bool transact(const std::string &message, std::string &replies, size_t limit,
                  const StopFlag &stop);
    // A trigger of the link (HiSLIP Trigger, VXI-11 device_trigger): what
    // the device does for *TRG, its replies collected as transact() does.
    bool trigger(std::string &replies, size_t limit, const StopFlag &stop);
    // Whether the message ends here for a protocol without END (a raw
    // socket): the device's query terminator.
    const std::string &terminator() const { return m_sim.termination; }

    // Service requests go to every listener (connections of any protocol).
    using ServiceListener = std::function<void(ViUInt16 stb)>;
    void addServiceListener(ClientId client, ServiceListener listener);
    void removeServiceListener(ClientId client);

private:
    // Collects the replies the device has queued; false when stopped.
    bool collect(std::string &replies, size_t limit, const StopFlag &stop);

    sim::LoadedResource m_sim;
    Protocol m_protocol = Protocol::Socket;
    uint16_t m_port = 0;
    std::string m_subAddress;
    std::mutex m_transaction;
    std::mutex m_listenersMutex;
    std::map<ClientId, ServiceListener> m_listeners;
};

// The server-wide settings the command line gives.
struct Options {
    std::string listen = "127.0.0.1";
    // HiSLIP: the version the server offers (0x0100 for 1.0, 0x0200 for 2.0;
    // a 2.0 server agrees on 1.0 with a 1.0 client), the largest message it
    // takes, and whether it prefers overlapped mode.
    uint16_t hislipVersion = 0x0100;
    uint64_t hislipMaxMessage = 1u << 20;
    bool hislipOverlap = false;
};

class Server;

// The servers of one protocol: bind their listeners, then serve until
// stopped. Each may print its ready lines once bound.
class ProtocolServer {
public:
    virtual ~ProtocolServer() = default;
    virtual bool start(std::string &error) = 0;
    virtual void stop() = 0;
    // Serves one connection in the calling thread, as a client accepted on
    // the first port would be served (the fuzz targets feed the request
    // parsers this way, without listening).
    virtual void serve(lan::Connection &, StopFlag &) {}
};

std::unique_ptr<ProtocolServer> makeSocketServer(Server &server,
                                                 std::vector<ServedResource *> resources);
std::unique_ptr<ProtocolServer> makeHislipServer(Server &server,
                                                 std::vector<ServedResource *> resources);
std::unique_ptr<ProtocolServer> makeVxi11Server(Server &server,
                                                std::vector<ServedResource *> resources);

class Server {
public:
    explicit Server(Options options) : m_options(std::move(options)) {}
    ~Server();

    // Loads the definition files; only their TCPIP resources are served.
    // False with `error` when a file cannot be loaded, two resources want
    // one port, or nothing is left to serve.
    bool load(const std::vector<std::string> &files, std::string &error);
    // Binds every listener. False with `error` when one cannot be bound.
    bool start(std::string &error);
    // "<resource> <protocol> <port>" per resource, once start() succeeded.
    std::vector<std::string> readyLines() const;
    // Stops accepting and ends every connection.
    void stop();

    const Options &options() const { return m_options; }
    const std::vector<std::unique_ptr<ServedResource>> &resources() const { return m_resources; }
    LockTable &locks() { return m_locks; }
    ClientId newClient() { return ++m_lastClient; }

private:
    Options m_options;
    LockTable m_locks;
    std::atomic<ClientId> m_lastClient{0};
    std::vector<std::unique_ptr<ServedResource>> m_resources;
    std::vector<std::unique_ptr<ProtocolServer>> m_protocols;
};

}  // namespace pvisa::server
