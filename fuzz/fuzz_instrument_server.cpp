// parlanto-instrument-server's request parsing: the input is what clients
// send, served by the real socket and HiSLIP servers over socket pairs (no
// listening). The first byte chooses the protocol; for HiSLIP a session is
// opened first (Initialize, AsyncInitialize), then the rest, cut at a point
// the second byte chooses, goes to the synchronous and the asynchronous
// channel at once. The servers must answer or close, never crash, and never
// hold more than their bounds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "hislip.h"
#include "server.h"

using namespace pvisa;

namespace {

// One device, meter, stands behind both resources, so the socket and HiSLIP paths meet the same
// dialogues, error queue and bounded property.
const char *const kDefinitions = R"(devices:
  meter:
    eom:
      TCPIP INSTR: {q: "\n", r: "\n"}
      TCPIP SOCKET: {q: "\n", r: "\n"}
    error:
      response: {command_error: "ERROR"}
      error_queue:
        - {q: "SYST:ERR?", default: "0,\"No error\"", command_error: "-100,\"Command error\""}
    dialogues:
      - {q: "*IDN?", r: "Ostvale Instruments,DM-3065,OV000123,1.02"}
      - {q: "*TRG", r: "TRIGGERED"}
    properties:
      range:
        default: 10.0
        getter: {q: "VOLT:RANG?", r: "{:.1f}"}
        setter: {q: "VOLT:RANG {:.1f}", r: "", e: "RANGE ERROR"}
        specs: {min: 0.1, max: 1000, type: float}
resources:
  TCPIP::127.0.0.1::0::SOCKET: {device: meter}
  TCPIP::127.0.0.1::hislip0,0::INSTR: {device: meter}
)";

// Built by the first input and never deleted: the protocols that serveSocket and serveHislip keep
// in statics hold on to it, so it has to outlive every input.
server::Server &theServer() {
    static server::Server *s = [] {
        char folder[] = "/tmp/fuzz-server-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why folder is a writable array and
        // not a pointer to a literal.
        if (!mkdtemp(folder))
            std::abort();
        const std::string path = std::string(folder) + "/lan.yaml";
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(kDefinitions, f);
        std::fclose(f);
        server::Options options;
        options.hislipMaxMessage = 4096;  // small, so that the bound is met often
        auto *created = new server::Server(options);
        std::string error;
        if (!created->load({path}, error))
            std::abort();
        return created;
    }();
    return *s;
}

// The pointers are borrowed; the server keeps ownership of its resources.
std::vector<server::ServedResource *> resourcesOf(server::Protocol protocol) {
    std::vector<server::ServedResource *> out;
    for (const auto &r : theServer().resources()) {
        if (r->protocol() == protocol)
            out.push_back(r.get());
    }
    return out;
}

// The two ends of one connection. The test owns the client descriptor and closes it on
// destruction, while the server end belongs to the lan::Connection.
struct Pair {
    int client = -1;
    std::shared_ptr<lan::Connection> server;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        client = fds[0];
        server = std::make_shared<lan::Connection>(fds[1]);
    }
    ~Pair() { close(client); }
    void send(const std::string &data) const {
        size_t done = 0;
        while (done < data.size()) {
            // Without MSG_NOSIGNAL, writing to a server that has already closed would raise
            // SIGPIPE and end the whole process.
            const ssize_t n = ::send(client, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;  // libFuzzer's timer
            if (n <= 0)
                return;  // the server closed
            done += size_t(n);
        }
    }
    // One whole message, for the greetings.
    bool receive(hislip::Header &h) const {
        uint8_t head[hislip::kHeaderSize];
        size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = recv(client, head + got, sizeof head - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        if (!hislip::decode(head, h) || h.length > 4096)
            return false;
        // The payload is read only to be dropped, which leaves the stream at the start of the next
        // message.
        std::string payload(size_t(h.length), '\0');
        got = 0;
        while (got < payload.size()) {
            const ssize_t n = recv(client, payload.data() + got, payload.size() - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }
};

// Reads what the servers answer until every one has closed.
void drain(std::initializer_list<const Pair *> pairs) {
    std::vector<pollfd> fds;
    for (const Pair *p : pairs)
        fds.push_back({p->client, POLLIN, 0});
    size_t open = fds.size();
    char buf[65536];
    while (open > 0) {
        // With no timeout, a failed poll is mostly an interrupting signal, so the wait starts
        // again.
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (pollfd &f : fds) {
            // Any event counts, not just POLLIN: a hang-up or error also has to reach recv to be
            // counted as a close.
            if (f.fd >= 0 && f.revents) {
                const ssize_t n = recv(f.fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EINTR)) {
                    // poll skips negative descriptors and clears their revents, so a closed entry
                    // is counted once.
                    f.fd = -1;
                    --open;
                }
            }
        }
    }
}

void serveSocket(const std::string &input) {
    static auto protocol =
        server::makeSocketServer(theServer(), resourcesOf(server::Protocol::Socket));
    Pair pair;
    server::StopFlag stop;
    std::thread serving([&] {
        protocol->serve(*pair.server, stop);
        // The Connection object outlives serve(), so its descriptor may still be open; this
        // shutdown gives drain the end of stream it waits for.
        pair.server->shutdown();
    });
    pair.send(input);
    // Closes the sending direction only: the server sees the end of its input, and its answers can
    // still be read.
    shutdown(pair.client, SHUT_WR);
    drain({&pair});
    // The thread uses pair and stop by reference, so it must end before they go out of scope.
    serving.join();
}

void serveHislip(const std::string &sync, const std::string &async) {
    static auto protocol =
        server::makeHislipServer(theServer(), resourcesOf(server::Protocol::Hislip));
    Pair a, b;
    server::StopFlag stopA, stopB;
    std::thread servingA([&] {
        protocol->serve(*a.server, stopA);
        a.server->shutdown();
    });
    a.send(hislip::message(hislip::Type::Initialize, 0, 0x01000000, "hislip0"));
    hislip::Header h;
    std::thread servingB;
    if (a.receive(h) && h.type == uint8_t(hislip::Type::InitializeResponse)) {
        servingB = std::thread([&] {
            protocol->serve(*b.server, stopB);
            b.server->shutdown();
        });
        // The low 16 bits of the InitializeResponse parameter are the session ID, which ties the
        // second connection to the first: 0x01000007 gives 7.
        b.send(hislip::message(hislip::Type::AsyncInitialize, 0, h.param & 0xFFFF));
        b.receive(h);
        b.send(async);
    } else {
        b.server->shutdown();  // never served: nothing else would close it
    }
    a.send(sync);
    shutdown(a.client, SHUT_WR);
    shutdown(b.client, SHUT_WR);
    // Both channels are drained together, since a server blocked on a full, unread channel could
    // hold up the other one.
    drain({&a, &b});
    servingA.join();
    if (servingB.joinable())
        servingB.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    if (data[0] & 1) {
        // Scales the byte to the length: with 10 bytes left, 128 cuts at 5 and 255 at 9. The cut
        // stays below the length, so the asynchronous part gets at least one byte unless rest is
        // empty.
        const size_t cut = rest.empty() ? 0 : size_t(data[1]) * rest.size() / 256;
        serveHislip(rest.substr(0, cut), rest.substr(cut));
    } else {
        serveSocket(rest);
    }
    return 0;
}
