// HiSLIP resources: the synchronous and asynchronous channel of a session
// on one port, several sub-addresses (hislip0, hislip1, ...) per port.
// Version 1.0; configured as 2.0 the server agrees on 1.0 with a 1.0 client
// and offers no encryption. Synchronized mode (the default) or overlapped
// mode, as the client asks at a device clear.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "hislip.h"
#include "server.h"

namespace pvisa::server {

namespace {

using hislip::Type;

// A message of many Data parts is dropped past this size.
constexpr size_t kMaxInput = 16u << 20;
// The limit handed to the device calls for the replies gathered from one synchronous message.
constexpr size_t kMaxReplies = 64u << 20;
// Payloads other than data: sub-addresses, lock strings, sizes.
constexpr uint64_t kOtherBound = 4096;

// The byte a type or code goes on the wire as.
template <class E>
uint8_t code(E e) {
    // The cast is unchecked, so it fits only enumerations whose values lie within one byte.
    return static_cast<uint8_t>(e);
}

// One client's session: its two channels and the state they share.
struct Session {
    // Given by newSession; the client quotes it when it opens its second connection.
    uint16_t id = 0;
    ServedResource *resource = nullptr;
    // The identity under which this session holds locks and listens for service requests.
    ClientId client = 0;
    // The lower of what the client offers and what the server is configured for.
    uint16_t version = hislip::kVersion10;

    std::mutex mutex;  // the connections below and the flags
    // Plain pointers to connections owned elsewhere. The asynchronous one is set back to null
    // under the mutex before its thread lets go of the connection.
    lan::Connection *sync = nullptr;
    lan::Connection *async = nullptr;
    bool ended = false;

    // The asynchronous channel is written by its own thread, by the synchronous thread when a
    // query is interrupted, and by the service request listener, so a message needs the lock from
    // header to payload.
    std::mutex syncSend, asyncSend;  // one message at a time on each channel
    // Set when the session ends, and while a device clear ends what waits.
    StopFlag interrupt;
    // Raised by the asynchronous channel at a device clear, lowered by the synchronous one when
    // the client completes it. It tells an interrupted wait whether to drop its message or to end
    // the session.
    std::atomic<bool> clearing{false};
    // Starts with the configured mode and is replaced by the client's choice at each completed
    // device clear.
    std::atomic<bool> overlap{false};
    // No limit until the client announces its largest message size.
    std::atomic<uint64_t> clientMax{UINT64_MAX};
    // Synchronized mode: a response sent whose end the client has not yet
    // said it delivered (RMT-delivered).
    std::atomic<bool> responseOutstanding{false};

    // The MessageID of the last message the synchronous channel has dealt
    // with: the asynchronous requests that name one (status, locks,
    // remote/local) wait for it, so that they see its effect.
    std::mutex processedMutex;
    std::condition_variable processedChanged;
    // MessageIDs go up in steps of two, so this is the one before the first: a wait for the first
    // message does block.
    uint32_t processed = hislip::kFirstMessageId - 2;

    // Called from the synchronous thread, also for messages it refuses or only stores, since a
    // request naming one of those would otherwise sit out the full wait.
    void setProcessed(uint32_t messageId) {
        std::lock_guard<std::mutex> guard(processedMutex);
        processed = messageId;
        processedChanged.notify_all();
    }
    // Waits (a while at most) until `id` has been dealt with.
    void waitProcessed(uint32_t messageId) {
        // Returns nothing, so after five seconds the caller goes ahead without the message having
        // been dealt with.
        std::unique_lock<std::mutex> guard(processedMutex);
        processedChanged.wait_for(guard, std::chrono::seconds(5), [&] {
            // The signed difference keeps the order right when the ids wrap: with processed at 2
            // and a wait for 0xFFFFFFFE the difference is 4, so the wait is over, while a plain
            // comparison would say it is not.
            return interrupt.stopped || int32_t(processed - messageId) >= 0;
        });
    }
};

// Serves each connection in a function of its own, serveConnection, whose first message decides
// which half of a session it becomes. serveSync creates the session and runs the instrument's
// messages; serveAsync joins it by id and answers status, lock and clear requests meanwhile. The
// two meet in the shared Session, and whichever ends first takes the other along through
// endSession.
class HislipServer : public ProtocolServer {
public:
    // The resources are not owned and are used by the client threads, so they must outlive this
    // object.
    HislipServer(Server &server, std::vector<ServedResource *> resources)
        : m_server(server), m_resources(std::move(resources)) {}
    // The callbacks given to the acceptors and client threads capture this object, so they are
    // stopped before its members go.
    ~HislipServer() override { stop(); }

    // Gives up at the first port that cannot be opened, with the reason in `error`. Acceptors
    // begun before that stay in m_acceptors and run until stop().
    bool start(std::string &error) override {
        // One listener per port, for every sub-address on it.
        std::map<uint16_t, std::vector<ServedResource *>> byPort;
        // Grouping by port: resources on 4880, 4880 and 4881 give two listeners, the first
        // offering two sub-addresses.
        for (ServedResource *r : m_resources)
            byPort[r->port()].push_back(r);
        // Port 0 asks for any free port: all sub-addresses on it share it.
        for (auto &[port, resources] : byPort) {
            auto acceptor = std::make_unique<Acceptor>();
            if (!acceptor->listen(m_server.options().listen, port, error))
                return false;
            // Writes back the port really bound, which differs from the configured one when that
            // was 0.
            for (ServedResource *r : resources)
                r->setPort(acceptor->port());
            // A copy for the callback to keep, because byPort and its vectors are gone once
            // start() returns.
            std::vector<ServedResource *> here = resources;
            acceptor->run([this, here](std::unique_ptr<lan::Connection> conn) {
                // Runs on behalf of the acceptor for each new connection; the serving itself is
                // passed on, so accepting can continue.
                m_clients.start(std::shared_ptr<lan::Connection>(std::move(conn)),
                                [this, here](lan::Connection &c, StopFlag &stop) {
                                    serveConnection(here, c, stop);
                                });
            });
            m_acceptors.push_back(std::move(acceptor));
        }
        return true;
    }

    // The order matters: first no new connections, then the stop flags, then the wake-ups. A wait
    // woken before its flag is set would find no reason to end and go back to waiting.
    void stop() override {
        for (auto &a : m_acceptors)
            a->stop();
        {
            std::lock_guard<std::mutex> guard(m_sessionsMutex);
            for (auto &[id, s] : m_sessions)
                s->interrupt.stopped = true;
        }
        // The callback reaches threads that wait in a device or for a lock, where shutting down
        // their connection would not be noticed.
        m_clients.stopAll([this] {
            for (ServedResource *r : m_resources)
                r->device().wake();
            m_server.locks().wakeAll();
        });
    }

    // Serves a connection made elsewhere, without a listener. The first resource's port stands for
    // the port it came in on, so the client can choose among the sub-addresses that share it.
    void serve(lan::Connection &conn, StopFlag &stop) override {
        std::vector<ServedResource *> here;
        for (ServedResource *r : m_resources) {
            if (r->port() == m_resources.front()->port())
                here.push_back(r);
        }
        serveConnection(here, conn, stop);
    }

private:
    const Options &options() const { return m_server.options(); }

    // Builds the header and sends it together with the payload under the channel's lock, so that
    // messages from different threads do not mix. The length counts the payload alone.
    static ViStatus send(lan::Connection &conn, std::mutex &lock, Type type, uint8_t control,
                         uint32_t param, const char *payload = nullptr, size_t len = 0) {
        uint8_t head[hislip::kHeaderSize];
        hislip::Header h;
        h.type = code(type);
        h.control = control;
        h.param = param;
        h.length = len;
        hislip::encode(h, head);
        std::lock_guard<std::mutex> guard(lock);
        // A client that stops reading for this long is gone.
        return conn.sendTwo(head, sizeof head, payload, len, lan::deadlineIn(30000));
    }

    static void sendText(lan::Connection &conn, std::mutex &lock, Type type, uint8_t control,
                         const std::string &text) {
        // The parameter is zero and the status is dropped: the callers go on either to end the
        // connection or to receive from it again.
        send(conn, lock, type, control, 0, text.data(), text.size());
    }

    // The first message says what the connection is: a session's
    // synchronous channel (Initialize) or its asynchronous one.
    void serveConnection(const std::vector<ServedResource *> &resources, lan::Connection &conn,
                         StopFlag &stop) {
        // Messages are often just a header, which should not be held back to be merged with later
        // data.
        conn.setNoDelay(true);
        // Both bounds stay small until a session exists; serveSync raises the one for data.
        hislip::Parser parser(kOtherBound, kOtherBound);
        std::mutex sendLock;
        std::vector<uint8_t> buf(65536);
        // The bytes from pos up to have are received but not yet parsed. They are handed on with
        // the buffer, because one receive may bring the first message and the start of the next:
        // 100 bytes with a first message of 23 leave 77 for the channel's own loop.
        size_t have = 0, pos = 0;
        auto next = [&](hislip::Parser::Result &result) -> bool {
            for (;;) {
                size_t used = 0;
                // Parses what is buffered before receiving, since waiting for the network with a
                // whole message at hand could block forever.
                result = parser.feed(buf.data() + pos, have - pos, used);
                pos += used;
                if (result != hislip::Parser::Result::NeedMore)
                    return true;
                size_t n = 0;
                // No time limit: an idle client may stay connected, and a shutdown of the
                // connection ends the wait.
                if (conn.recvSome(buf.data(), buf.size(), Deadline::max(), n) != VI_SUCCESS)
                    return false;
                // The buffer is reused from its start, which relies on the parser having taken all
                // its bytes when it asks for more.
                have = n;
                pos = 0;
            }
        };
        hislip::Parser::Result result;
        if (!next(result) || stop.stopped)
            return;
        if (result == hislip::Parser::Result::BadHeader) {
            sendText(conn, sendLock, Type::FatalError, code(hislip::Fatal::PoorlyFormedHeader),
                     "the message does not start with HS");
            return;
        }
        // A first message that is too large fails both tests below and is refused like one of the
        // wrong type.
        const hislip::Header first = parser.header();
        if (result == hislip::Parser::Result::Message && first.type == code(Type::Initialize)) {
            serveSync(resources, conn, parser, buf, have, pos, stop);
        } else if (result == hislip::Parser::Result::Message &&
                   first.type == code(Type::AsyncInitialize)) {
            // The session id sits in the low 16 bits of the parameter.
            serveAsync(conn, parser, buf, have, pos, first.param & 0xFFFF, stop);
        } else {
            sendText(conn, sendLock, Type::FatalError, code(hislip::Fatal::InvalidInitialization),
                     "a connection starts with Initialize or AsyncInitialize, not " +
                         hislip::typeName(first.type));
        }
    }

    // Makes the session and enters it in the table in one go, so its id can be found before the
    // client is told about it.
    std::shared_ptr<Session> newSession(ServedResource *r, lan::Connection &conn,
                                        uint16_t clientVersion) {
        auto s = std::make_shared<Session>();
        s->resource = r;
        s->client = m_server.newClient();
        s->sync = &conn;
        s->version = std::min(clientVersion, options().hislipVersion);
        s->overlap = options().hislipOverlap;
        std::lock_guard<std::mutex> guard(m_sessionsMutex);
        // Counts on from the last id and wraps after 65535. Zero and ids still in use are passed
        // over, and the lock is held from the test to the insertion so that two new clients cannot
        // get the same one.
        do {
            s->id = ++m_lastSession;
        } while (s->id == 0 || m_sessions.count(s->id));
        m_sessions[s->id] = s;
        return s;
    }

    // The returned pointer keeps the session alive for its user even after endSession has removed
    // it from the table. An unknown id gives null.
    std::shared_ptr<Session> findSession(uint16_t id) {
        std::lock_guard<std::mutex> guard(m_sessionsMutex);
        auto it = m_sessions.find(id);
        return it == m_sessions.end() ? nullptr : it->second;
    }

    // Either channel ending ends the session: the other one is shut down,
    // locks and service requests go.
    void endSession(const std::shared_ptr<Session> &s) {
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            // Both channels call this on their way out; the first one does the work and the second
            // returns here.
            if (s->ended)
                return;
            s->ended = true;
            // Set before the wake-ups below, so that a woken wait finds it.
            s->interrupt.stopped = true;
            // The shutdown makes the other channel's thread return from its receive, which has no
            // time limit of its own.
            if (s->sync)
                s->sync->shutdown();
            if (s->async)
                s->async->shutdown();
            // Done under the session's mutex, like the adding in serveAsync: a listener is either
            // there to be removed now or, with `ended` set, not added any more.
            s->resource->removeServiceListener(s->client);
        }
        s->resource->device().wake();
        // Locks are released before the waiting clients are woken, so that they find them free.
        m_server.locks().releaseAll(s->client);
        m_server.locks().wakeAll();
        // The session's mutex has been let go by now, so the two mutexes are not held together
        // here.
        std::lock_guard<std::mutex> guard(m_sessionsMutex);
        m_sessions.erase(s->id);
    }

    // Sends a response as Data ... DataEnd, each within the client's
    // largest message. Stops early when a device clear comes.
    static bool sendResponse(Session &s, lan::Connection &conn, uint32_t messageId,
                             const std::string &data) {
        const uint64_t max = s.clientMax.load();
        // Payload per message: the client's maximum includes the header, so with the 16 bytes of a
        // HiSLIP header a maximum of 1040 gives 1024, and 2500 bytes go out as 1024, 1024 and 452.
        // At least 1, or the loop would not advance; at most 1 GiB, so the unlimited default fits
        // size_t.
        const size_t chunk = static_cast<size_t>(std::max<uint64_t>(
            1, std::min<uint64_t>(max > hislip::kHeaderSize ? max - hislip::kHeaderSize : 1,
                                  1u << 30)));
        size_t pos = 0;
        do {
            // Reports success, because the connection is still good and the session goes on after
            // the clear.
            if (s.clearing)
                return true;
            const size_t n = std::min(chunk, data.size() - pos);
            const bool last = pos + n == data.size();
            // The parts carry the MessageID of the request they answer, and only the last is a
            // DataEnd.
            if (send(conn, s.syncSend, last ? Type::DataEnd : Type::Data, 0, messageId,
                     data.data() + pos, n) != VI_SUCCESS)
                return false;
            pos += n;
        } while (pos < data.size());
        return true;
    }

    // The synchronous channel from Initialize to the end of the session. Takes over the parser and
    // the unparsed bytes, then handles messages strictly one after another: collect text until a
    // message is complete, wait for access, run it, send the replies, mark it processed. Leaving
    // the loop ends the session.
    void serveSync(const std::vector<ServedResource *> &resources, lan::Connection &conn,
                   hislip::Parser &parser, std::vector<uint8_t> &buf, size_t have, size_t pos,
                   StopFlag &stop) {
        // Header and payload are read out now, before the parser is fed again.
        const hislip::Header init = parser.header();
        const std::string subAddress = parser.payload();
        ServedResource *r = nullptr;
        for (ServedResource *candidate : resources) {
            // There is no break, so with two resources of the same sub-address the last one is
            // taken.
            if (candidate->subAddress() == subAddress)
                r = candidate;
        }
        std::mutex plainLock;
        if (!r) {
            // At most 64 characters of what the client sent are repeated back.
            sendText(conn, plainLock, Type::FatalError, code(hislip::Fatal::InvalidInitialization),
                     "no instrument at sub-address '" + subAddress.substr(0, 64) + "'");
            return;
        }
        const uint16_t clientVersion = static_cast<uint16_t>(init.param >> 16);
        std::shared_ptr<Session> s = newSession(r, conn, clientVersion);
        // The session is already in the table, so the client can open its asynchronous channel as
        // soon as it reads this. The upper half of the parameter is the version, the lower the id.
        if (send(conn, s->syncSend, Type::InitializeResponse, s->overlap ? 1 : 0,
                 (uint32_t(s->version) << 16) | s->id) != VI_SUCCESS) {
            endSession(s);
            return;
        }
        // From here on data may be as large as the configured maximum; other payloads keep their
        // small bound.
        parser.setDataBound(options().hislipMaxMessage);
        // Text of a message still incomplete, carried from one Data part to the next.
        std::string input;
        std::string replies;
        bool inputTooLong = false;
        for (;;) {
            hislip::Parser::Result result = hislip::Parser::Result::NeedMore;
            // The same parse-then-receive loop as in serveConnection, except that a lost
            // connection also has to end the session.
            for (;;) {
                size_t used = 0;
                result = parser.feed(buf.data() + pos, have - pos, used);
                pos += used;
                if (result != hislip::Parser::Result::NeedMore)
                    break;
                size_t n = 0;
                if (conn.recvSome(buf.data(), buf.size(), Deadline::max(), n) != VI_SUCCESS) {
                    endSession(s);
                    return;
                }
                have = n;
                pos = 0;
            }
            if (stop.stopped)
                break;
            const hislip::Header h = parser.header();
            if (result == hislip::Parser::Result::BadHeader) {
                sendText(conn, s->syncSend, Type::FatalError,
                         code(hislip::Fatal::PoorlyFormedHeader),
                         "the message does not start with HS");
                break;
            }
            // Not fatal: the client is told and the loop goes on with the next message.
            if (result == hislip::Parser::Result::TooLarge) {
                sendText(conn, s->syncSend, Type::Error, code(hislip::Error::MessageTooLarge),
                         hislip::typeName(h.type) + " of " + std::to_string(h.length) +
                             " bytes is larger than the " +
                             std::to_string(options().hislipMaxMessage) + " agreed");
                // Only data has a MessageID in its parameter. It counts as dealt with, so that a
                // status query naming it is not kept waiting.
                if (h.type == code(Type::Data) || h.type == code(Type::DataEnd))
                    s->setProcessed(h.param);
                continue;
            }
            const Type type = static_cast<Type>(h.type);
            if (type == Type::DeviceClearComplete) {
                // The clear the asynchronous channel began is over: the
                // client's feature request decides the mode from here on.
                input.clear();
                inputTooLong = false;
                s->overlap = (h.control & 1) != 0;
                // Whatever response was on its way belongs to the time before the clear.
                s->responseOutstanding = false;
                {
                    std::lock_guard<std::mutex> guard(s->mutex);
                    // Tested under the mutex that endSession holds while it sets the flag: without
                    // it, lowering the interrupt here could undo the end of the session.
                    if (s->ended)
                        break;
                    s->interrupt.stopped = false;
                }
                // After a device clear the client numbers its messages from the start again, so
                // the old position must go or new ids would look long processed.
                s->setProcessed(hislip::kFirstMessageId - 2);
                // Lowered only after the interrupt and the counters are reset, and before the
                // acknowledgement, since the client may send new messages as soon as it gets that.
                s->clearing = false;
                if (send(conn, s->syncSend, Type::DeviceClearAcknowledge, s->overlap ? 1 : 0, 0) !=
                    VI_SUCCESS)
                    break;
                continue;
            }
            // Such a message is answered with an error and ignored; the session continues.
            if (type != Type::Data && type != Type::DataEnd && type != Type::Trigger) {
                sendText(conn, s->syncSend, Type::Error, code(hislip::Error::UnrecognizedType),
                         hislip::typeName(h.type) + " is not a message of the synchronous channel");
                continue;
            }
            if (s->clearing)
                continue;  // dropped until the clear completes
            {
                std::lock_guard<std::mutex> guard(s->mutex);
                // Instrument traffic needs both channels, as interrupts and service requests have
                // no other way to the client. Initialize alone is not enough.
                if (!s->async) {
                    sendText(conn, s->syncSend, Type::FatalError,
                             code(hislip::Fatal::ChannelsNotEstablished),
                             "the asynchronous channel is not open");
                    break;
                }
            }
            // Bit 0 of the control code is RMT-delivered: the client has passed on the end of the
            // last response.
            const bool rmtDelivered = (h.control & 1) != 0;
            if (rmtDelivered)
                s->responseOutstanding = false;
            // Synchronized mode: a new message while the last response was
            // not delivered interrupts that query (IEEE 488.2).
            if (!s->overlap && s->responseOutstanding.exchange(false)) {
                // Unread output of the old query is dropped first, or it would be taken for the
                // answer to the new message.
                r->device().discardOutput();
                // The client hears of it on both channels, each time with the id of the message
                // that interrupted.
                send(conn, s->syncSend, Type::Interrupted, 0, h.param);
                // The asynchronous channel cannot go away while it is used.
                std::lock_guard<std::mutex> guard(s->mutex);
                if (s->async)
                    send(*s->async, s->asyncSend, Type::AsyncInterrupted, 0, h.param);
            }
            // Messages end at END (DataEnd) or at the device's terminator.
            std::vector<std::string> complete;
            if (type != Type::Trigger) {
                // Once over the limit, the text is dropped and so are the following parts up to
                // the DataEnd: 10 MiB held and a part of 7 MiB exceed the 16 MiB. Without the
                // flag, the tail would be run as a message of its own.
                if (inputTooLong || input.size() + parser.payload().size() > kMaxInput) {
                    inputTooLong = true;
                    input.clear();
                } else {
                    input += parser.payload();
                }
                const std::string &term = r->terminator();
                size_t from = 0, at;
                // Cuts after each terminator and keeps it: with a newline as terminator, "A\nB\nC"
                // gives "A\n" and "B\n" and leaves "C" for the next part.
                while ((at = input.find(term, from)) != std::string::npos) {
                    complete.push_back(input.substr(from, at + term.size() - from));
                    from = at + term.size();
                }
                input.erase(0, from);
                if (type == Type::DataEnd) {
                    // END completes what is left without a terminator. Text that ended with one
                    // leaves nothing, so no empty message is added.
                    if (!input.empty() && !inputTooLong)
                        complete.push_back(std::move(input));
                    input.clear();
                    inputTooLong = false;
                }
                // A part that completes nothing is dealt with once it is stored. Marking it lets a
                // request that names it go ahead without waiting for the rest.
                if (complete.empty()) {
                    s->setProcessed(h.param);
                    continue;
                }
            }
            // Another client's lock holds the message back.
            if (!m_server.locks().waitAccess(r->lockKey(), s->client, s->interrupt)) {
                if (s->clearing)
                    continue;
                break;
            }
            bool ok = true;
            if (type == Type::Trigger)
                ok = r->trigger(replies, kMaxReplies, s->interrupt);
            // Replies of all messages in the part are gathered in one string and go out as one
            // response; a failure stops the rest.
            for (size_t i = 0; ok && i < complete.size(); ++i)
                ok = r->transact(complete[i], replies, kMaxReplies, s->interrupt);
            // A device clear made the call fail. Replies gathered so far must not turn up in front
            // of the next answer.
            if (!ok && s->clearing) {
                replies.clear();
                continue;
            }
            if (!ok)
                break;
            if (!replies.empty()) {
                // Set before sending, since the client may confirm or ask for the status as soon
                // as the first bytes arrive.
                s->responseOutstanding = true;
                if (!sendResponse(*s, conn, h.param, replies))
                    break;
                replies.clear();
            }
            // After the response is sent, so that a status query waiting for this message sees its
            // full effect.
            s->setProcessed(h.param);
        }
        endSession(s);
    }

    // The asynchronous channel: joins the session, then answers one request at a time until the
    // connection or the session ends. It runs beside serveSync, which is what lets a device clear
    // reach a message that is still being executed.
    void serveAsync(lan::Connection &conn, hislip::Parser &parser, std::vector<uint8_t> &buf,
                    size_t have, size_t pos, uint16_t sessionId, StopFlag &stop) {
        std::shared_ptr<Session> s = findSession(sessionId);
        std::mutex plainLock;
        // An unknown id also covers a session that has ended since the client got its number.
        if (!s) {
            sendText(conn, plainLock, Type::FatalError, code(hislip::Fatal::InvalidInitialization),
                     "no session " + std::to_string(sessionId));
            return;
        }
        ServedResource *r = s->resource;
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            // The test and the assignment below share one hold of the mutex, so of two connections
            // naming the same session just one gets in.
            if (s->async || s->ended) {
                sendText(conn, plainLock, Type::FatalError,
                         code(hislip::Fatal::InvalidInitialization),
                         "session " + std::to_string(sessionId) + " has its channel already");
                return;
            }
            s->async = &conn;
            // Added while the session cannot end, so that its end removes it.
            Session *raw = s.get();
            // The listener keeps plain pointers to the session and the connection, so it must be
            // removed before either is gone; endSession does that. It may be called from other
            // threads, hence the send lock inside send().
            r->addServiceListener(s->client, [raw, &conn](ViUInt16 stb) {
                send(conn, raw->asyncSend, Type::AsyncServiceRequest, static_cast<uint8_t>(stb), 0);
            });
        }
        if (send(conn, s->asyncSend, Type::AsyncInitializeResponse, 0, hislip::kVendorId) !=
            VI_SUCCESS) {
            // Called without the mutex, which endSession takes itself. The pointer is cleared
            // afterwards under the mutex, so the synchronous thread is not in the middle of
            // sending on this connection when it goes.
            endSession(s);
            std::lock_guard<std::mutex> guard(s->mutex);
            s->async = nullptr;
            return;
        }
        for (;;) {
            hislip::Parser::Result result = hislip::Parser::Result::NeedMore;
            for (;;) {
                size_t used = 0;
                result = parser.feed(buf.data() + pos, have - pos, used);
                pos += used;
                if (result != hislip::Parser::Result::NeedMore)
                    break;
                size_t n = 0;
                if (conn.recvSome(buf.data(), buf.size(), Deadline::max(), n) != VI_SUCCESS) {
                    // The same way out as above: first end the session, then take the connection
                    // out of it.
                    endSession(s);
                    std::lock_guard<std::mutex> guard(s->mutex);
                    s->async = nullptr;
                    return;
                }
                have = n;
                pos = 0;
            }
            if (stop.stopped)
                break;
            const hislip::Header h = parser.header();
            if (result == hislip::Parser::Result::BadHeader) {
                sendText(conn, s->asyncSend, Type::FatalError,
                         code(hislip::Fatal::PoorlyFormedHeader),
                         "the message does not start with HS");
                break;
            }
            // The client is told and the channel stays open.
            if (result == hislip::Parser::Result::TooLarge) {
                sendText(conn, s->asyncSend, Type::Error, code(hislip::Error::MessageTooLarge),
                         hislip::typeName(h.type) + " of " + std::to_string(h.length) +
                             " bytes is too large");
                continue;
            }
            if (!answerAsync(*s, conn, h, parser.payload()))
                break;
        }
        endSession(s);
        // Waits for a synchronous thread that is just sending AsyncInterrupted through this
        // pointer; after that nobody finds the connection in the session.
        std::lock_guard<std::mutex> guard(s->mutex);
        s->async = nullptr;
    }

    // One request of the asynchronous channel; false when the connection failed.
    bool answerAsync(Session &s, lan::Connection &conn, const hislip::Header &h,
                     const std::string &payload) {
        ServedResource &r = *s.resource;
        LockTable &locks = m_server.locks();
        switch (static_cast<Type>(h.type)) {
            case Type::AsyncMaximumMessageSize: {
                const uint64_t max = hislip::decode64(payload);
                // A size of zero is ignored and leaves the earlier limit in force. Ours goes back
                // in the reply either way.
                if (max > 0)
                    s.clientMax = max;
                const std::string ours = hislip::encode64(options().hislipMaxMessage);
                return send(conn, s.asyncSend, Type::AsyncMaximumMessageSizeResponse, 0, 0,
                            ours.data(), ours.size()) == VI_SUCCESS;
            }
            case Type::AsyncLock: {
                // Stays in place for a control code that is neither a request nor a release.
                uint8_t answer = hislip::kLockError;
                // The parameter means different things: a waiting time for a request, a MessageID
                // for a release. The payload is the lock string.
                if (h.control == hislip::kLockRequest) {
                    const LockTable::Result got = locks.lock(r.lockKey(), s.client, payload,
                                                             lan::deadlineIn(h.param), s.interrupt);
                    answer = got == LockTable::Result::Granted ? hislip::kLockSuccess
                                                               : hislip::kLockFailure;
                } else if (h.control == hislip::kLockRelease) {
                    // Messages sent before the release still run under the lock; letting go
                    // earlier would allow another client in between.
                    s.waitProcessed(h.param);
                    const int released = locks.unlock(r.lockKey(), s.client);
                    // 1 stands for an ordinary release and 2 for a shared lock given back; any
                    // other result is answered as an error.
                    answer = released == 1   ? hislip::kLockSuccess
                             : released == 2 ? hislip::kLockSharedReleased
                                             : hislip::kLockError;
                }
                return send(conn, s.asyncSend, Type::AsyncLockResponse, answer, 0) == VI_SUCCESS;
            }
            case Type::AsyncLockInfo: {
                bool exclusive = false;
                unsigned holders = 0;
                // Tells whether an exclusive lock is held and how many clients hold one, without
                // waiting for pending messages.
                locks.info(r.lockKey(), exclusive, holders);
                return send(conn, s.asyncSend, Type::AsyncLockInfoResponse, exclusive ? 1 : 0,
                            holders) == VI_SUCCESS;
            }
            case Type::AsyncRemoteLocalControl: {
                // The change of remote state takes its place after the message the client named.
                s.waitProcessed(h.param);
                const ViStatus st = r.device().controlRen(h.control);
                if (st != VI_SUCCESS) {
                    // A refused request is reported to the client, and true is returned because
                    // the connection itself is fine.
                    sendText(conn, s.asyncSend, Type::Error,
                             code(hislip::Error::UnrecognizedControl),
                             "remote/local request " + std::to_string(h.control) + " is unknown");
                    return true;
                }
                return send(conn, s.asyncSend, Type::AsyncRemoteLocalResponse, 0, 0) == VI_SUCCESS;
            }
            case Type::AsyncStatusQuery: {
                // Waiting first makes the status reflect the message named, for example a query
                // whose answer has just been sent.
                s.waitProcessed(h.param);
                // The query can also carry RMT-delivered; it has to be taken in before the status
                // is made up, or a response already read would still count as available.
                if (h.control & 1)
                    s.responseOutstanding = false;
                // A response on its way to the client is a message available.
                const ViUInt16 stb = r.device().statusByte(s.responseOutstanding ? 0x10 : 0);
                return send(conn, s.asyncSend, Type::AsyncStatusResponse, static_cast<uint8_t>(stb),
                            0) == VI_SUCCESS;
            }
            case Type::AsyncDeviceClear: {
                // Everything pending goes; the synchronous channel drops what
                // comes until the client's DeviceClearComplete.
                s.clearing = true;
                // `clearing` is raised before this flag, so that the synchronous thread, when its
                // wait breaks off, sees a device clear and not the end of the session.
                s.interrupt.stopped = true;
                // The waits in the device and for a lock look at the flag only when woken, so both
                // are woken before the device is cleared.
                r.device().wake();
                locks.wakeAll();
                r.device().clear();
                s.responseOutstanding = false;
                // Offers the configured mode; the client's DeviceClearComplete then settles which
                // one is used.
                return send(conn, s.asyncSend, Type::AsyncDeviceClearAcknowledge,
                            options().hislipOverlap ? 1 : 0, 0) == VI_SUCCESS;
            }
            // An unknown request costs an error message, not the connection.
            default:
                sendText(
                    conn, s.asyncSend, Type::Error, code(hislip::Error::UnrecognizedType),
                    hislip::typeName(h.type) + " is not a message of the asynchronous channel");
                return true;
        }
    }

    Server &m_server;
    std::vector<ServedResource *> m_resources;
    // One acceptor per distinct port, filled by start() and empty when connections come in through
    // serve().
    std::vector<std::unique_ptr<Acceptor>> m_acceptors;
    ClientThreads m_clients;
    // Guards the table and the last id, which are used from the threads of different clients.
    std::mutex m_sessionsMutex;
    // The table shares ownership with the threads of both channels, so erasing an entry does not
    // pull the session from under them.
    std::map<uint16_t, std::shared_ptr<Session>> m_sessions;
    // Raised before use, so the first session gets id 1.
    uint16_t m_lastSession = 0;
};

}  // namespace

// The way to this server from other sources, as the class itself is local to this one. The
// resource list is taken over; the server and the resources are only referred to.
std::unique_ptr<ProtocolServer> makeHislipServer(Server &server,
                                                 std::vector<ServedResource *> resources) {
    return std::make_unique<HislipServer>(server, std::move(resources));
}

}  // namespace pvisa::server
