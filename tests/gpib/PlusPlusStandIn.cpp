/*
 * Imitates a GPIB controller driven by "++" command lines, together with the instruments behind
 * it, over a pseudo-terminal or a TCP socket. One background thread polls the descriptor, feeds
 * bytes through the line parser, and passes each finished line either to the controller's command
 * handler or to the addressed instrument. Replies collect in one output buffer that the same
 * thread drains. One mutex guards the shared state: everything from the parser downwards runs with
 * it already held, while the accessors called by a test take it themselves, so the former must not
 * call the latter.
 */
#include "PlusPlusStandIn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

const char *const kVersion = "Parlanto stand-in GPIB-USB controller version 6.107";
const char *const kBanner = "\r\nbooting...\r\nParlanto stand-in GPIB-USB controller ready\r\n";

std::string upper(std::string s) {
    // The cast matters: toupper on a negative char is undefined, and bytes from 0x80 up may arrive
    // here.
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

}  // namespace

PlusPlusStandIn::PlusPlusStandIn(Options options) : m_options(options), m_auto(options.autoRead) {
    // The stop pipe has to exist before either serve method starts the thread, because both
    // polling loops wait on it.
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    m_instruments[kMeter].idn = "Ostvale Instruments,GPIB-DMM,5,1.0";
    m_instruments[kSupply].idn = "Ostvale Instruments,GPIB-PSU,22,2.1";
}

PlusPlusStandIn::~PlusPlusStandIn() {
    if (m_thread.joinable()) {
        // The byte is never read back, so the pipe stays readable: over TCP it ends the
        // connection's loop first and then the accept loop around it. Joining before the
        // descriptors are closed keeps the thread from polling closed ones.
        char c = 'x';
        (void)!::write(m_stop[1], &c, 1);
        m_thread.join();
    }
    for (int fd : {m_master, m_slave, m_listen, m_stop[0], m_stop[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Returns the path of the slave side, which a client opens like a serial port. Raw mode keeps the
// terminal layer from echoing input or translating carriage returns and line feeds, and the
// non-blocking master lets a full buffer give a short write instead of stalling the thread.
std::string PlusPlusStandIn::servePty() {
    char name[128] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
    // The slave stays open here too, so the master never sees a hang-up
    // while the runtime has the port closed.
    termios t{};
    ::tcgetattr(m_slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_slave, TCSANOW, &t);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_thread = std::thread([this] { run(m_master, false); });
    return name;
}

uint16_t PlusPlusStandIn::serveTcp(const std::string &address) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back for the
    // caller. The socket already listens before the thread starts, so a client may connect as soon
    // as this returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 4) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
    m_thread = std::thread([this] { run(m_listen, true); });
    return ntohs(a.sin_port);
}

std::vector<std::string> PlusPlusStandIn::messages(int pad) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Indexing the map creates an instrument for an address that has none, and that address then
    // answers when it is addressed. The same holds for the other accessors that take a pad.
    return m_instruments[pad].messages;
}
std::vector<std::string> PlusPlusStandIn::commands() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_commands;
}
// Blocks without a time-out until a command at index `from` or later starts with `prefix`.
// Commands recorded earlier count too, so passing the previous size of commands() waits for a new
// one. The prefix includes the leading "++", as lines are stored whole.
void PlusPlusStandIn::waitForCommand(const std::string &prefix, size_t from) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
        for (size_t i = from; i < m_commands.size(); ++i) {
            if (m_commands[i].rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    });
}
int PlusPlusStandIn::triggers(int pad) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_instruments[pad].triggers;
}
int PlusPlusStandIn::clears(int pad) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_instruments[pad].clears;
}
std::string PlusPlusStandIn::remoteState(int pad) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_instruments[pad].state;
}
void PlusPlusStandIn::setStatusByte(int pad, uint8_t stb) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_instruments[pad].stb = stb;
}

void PlusPlusStandIn::run(int fd, bool tcp) {
    if (!tcp) {
        serveConnection(fd);
        return;
    }
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            // Connections are served one at a time; a second client waits in the listen backlog
            // until the first one is gone.
            const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0)
                continue;
            {
                // Half a line, a pending read or unsent output must not leak into the next
                // connection. Controller settings such as the address and the read time-out do
                // carry over, as do the instruments' states.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_line.clear();
                m_escaped = false;
                m_lineRaw = 0;
                m_queued.clear();
                m_reading = m_streaming = false;
                m_out.clear();
            }
            serveConnection(conn);
            ::close(conn);
        }
    }
}

void PlusPlusStandIn::serveConnection(int fd) {
    char buf[4096];
    for (;;) {
        int wait = -1;
        {
            // Works out how long poll may sleep: until the boot ends, the read deadline passes or
            // a slow reply becomes ready, whichever is first. With none of these pending it sleeps
            // until there is traffic or a stop.
            std::lock_guard<std::mutex> guard(m_mutex);
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            if (m_booting)
                next = std::min(next, m_bootEnd);
            if (m_reading && !m_streaming) {
                next = std::min(next, m_readDeadline);
                if (Instrument *inst = addressed(); inst && !inst->outputReady)
                    next = std::min(next, inst->readyAt);
            }
            if (m_streaming && m_out.size() < 4096)
                next = now;
            // Rounded up, since 0.3 ms cut down to 0 would make the loop spin until the deadline
            // is reached.
            if (next != Clock::time_point::max())
                wait = int(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
        }
        pollfd fds[2] = {{fd, short(POLLIN | (m_out.empty() ? 0 : POLLOUT)), 0},
                         {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        std::lock_guard<std::mutex> guard(m_mutex);
        // Input is looked at before a hang-up, so bytes sent just before the client closed are
        // still handled.
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0)
                handleInput(buf, size_t(n));
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (m_booting && now >= m_bootEnd) {
            m_booting = false;
            m_booted = true;
            m_out += kBanner;
        }
        if (m_reading)
            runPendingRead();
        // Each refill adds 256 times 16, or 4096 bytes, and only below 4096, so the endless stream
        // never holds more than 8191 unsent bytes.
        if (m_streaming && m_out.size() < 4096) {
            for (int i = 0; i < 256; ++i)
                m_out += "0123456789ABCDEF";
        }
        if (!m_out.empty() && m_options.hostile != Hostile::Silent) {
            // A short write leaves the rest in the buffer, and POLLOUT wakes the loop to continue.
            // In silent mode output is dropped instead, while commands are still carried out and
            // recorded.
            const ssize_t n = ::write(fd, m_out.data(), m_out.size());
            if (n > 0)
                m_out.erase(0, size_t(n));
        } else if (m_options.hostile == Hostile::Silent) {
            m_out.clear();
        }
    }
}

void PlusPlusStandIn::handleInput(const char *data, size_t n) {
    if (m_options.hostile == Hostile::Garbage) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                // Each line feed received yields 300 bytes between 0x80 and 0xFE, for example
                // 0x80, 0xA5, 0xCA, so none of them is ASCII or a line ending.
                for (int k = 0; k < 300; ++k)
                    m_out += char(0x80 + (k * 37) % 0x7F);
            }
        }
        return;
    }
    if (m_options.bootBanner && !m_booted) {
        // A reset when the port opened: deaf until booted, then a banner.
        if (!m_booting) {
            m_booting = true;
            m_bootEnd = Clock::now() + std::chrono::milliseconds(m_options.bootMs);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // While a read is pending the rest of the input waits. If "++read eoi" and "++ver" arrive
        // in one chunk and the reply is not ready, "++ver" is queued and runs once the read ends,
        // so replies keep their order.
        if (m_reading) {
            m_queued.append(data + i, n - i);
            return;
        }
        const char c = data[i];
        // An escaped byte is always data, even a carriage return or line feed. Both the escape and
        // its byte count in m_lineRaw, so an escaped '+' at the start moves the count to 2 and the
        // line cannot become a command.
        if (m_escaped) {
            m_line += c;
            ++m_lineRaw;
            m_escaped = false;
            continue;
        }
        if (c == '\x1B') {
            m_escaped = true;
            ++m_lineRaw;
            continue;
        }
        if (c == '\r' || c == '\n') {
            // Blank lines are skipped, so the second half of a CR LF pair does nothing. The parser
            // state is reset before the line is handled, because handling it can re-enter this
            // method with queued input.
            if (m_lineRaw > 0) {
                const std::string line = m_line;
                const bool command = m_lineIsCommand;
                m_line.clear();
                m_lineRaw = 0;
                m_lineIsCommand = false;
                handleLine(line, command);
            }
            continue;
        }
        // A line is a controller command when it starts with two unescaped '+'.
        if (m_lineRaw == 0)
            m_lineIsCommand = c == '+';
        else if (m_lineRaw == 1)
            m_lineIsCommand = m_lineIsCommand && c == '+';
        m_line += c;
        ++m_lineRaw;
    }
}

PlusPlusStandIn::Instrument *PlusPlusStandIn::addressed() {
    // No instrument here has a secondary address, so setting one leaves nobody addressed.
    if (m_sad >= 0)
        return nullptr;
    auto it = m_instruments.find(m_addr);
    return it == m_instruments.end() ? nullptr : &it->second;
}

uint8_t PlusPlusStandIn::statusByte(Instrument &inst) {
    // Bit 0x10 is derived from the unread reply rather than stored, so it goes away when the reply
    // is read or cleared. A SLOW? reply sets it at once, before it can be read.
    return uint8_t(inst.stb | (inst.output.empty() ? 0 : 0x10));
}

void PlusPlusStandIn::handleLine(const std::string &line, bool command) {
    if (command) {
        handleCommand(line);
        return;
    }
    Instrument *inst = addressed();
    if (!inst)
        return;
    static const char *const kEos[] = {"\r\n", "\r", "\n", ""};
    // Out-of-range settings are clamped: 7 acts as 3 and appends nothing.
    deliver(*inst, line + kEos[std::clamp(m_eos, 0, 3)]);
    if (m_auto) {
        // Read-after-write: the reply comes without being asked for.
        m_reading = true;
        m_readUntil = -1;
        m_readDeadline = Clock::now() + std::chrono::milliseconds(m_readTmoMs);
        runPendingRead();
    }
}

void PlusPlusStandIn::deliver(Instrument &inst, const std::string &message) {
    // Every piece is recorded as sent, while `input` joins pieces until one ends the message. With
    // eoi off and eos at 3, "*ID" waits; after eoi is switched on, "N?" completes it to "*IDN?".
    inst.messages.push_back(message + (m_eoi ? "<EOI>" : ""));
    inst.input += message;
    // A message ends with END, or with a line feed (IEEE 488.2).
    if (m_eoi || (!message.empty() && message.back() == '\n')) {
        // Answered before the state changes, so REN? after "++loc" still reports LOCAL, and only
        // then does the instrument turn REMOTE.
        answer(inst, inst.input);
        inst.input.clear();
    }
    // Addressed to listen with REN asserted: remote, unless locked out.
    if (inst.state != "LOCKOUT")
        inst.state = "REMOTE";
    m_changed.notify_all();
}

void PlusPlusStandIn::answer(Instrument &inst, const std::string &message) {
    // Trailing white space, the line feed among it, ends a message.
    std::string m = message;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' '))
        m.pop_back();
    const std::string u = upper(m);
    const std::vector<std::string> w = words(u);
    // A new message makes an unread reply obsolete (IEEE 488.2).
    inst.output.clear();
    inst.outputReady = true;
    if (u == "*IDN?") {
        inst.output = inst.idn + "\n";
    } else if (u == "*STB?") {
        // The old reply is already cleared, so bit 0x10 is not in the answer: a stored 0x20 gives
        // "32".
        inst.output = std::to_string(statusByte(inst)) + "\n";
    } else if (u == "*TRG") {
        ++inst.triggers;
    } else if (u == "*CLS") {
        inst.stb = 0;
    } else if (u == "TRG:COUN?") {
        inst.output = std::to_string(inst.triggers) + "\n";
    } else if (u == "CLR:COUN?") {
        inst.output = std::to_string(inst.clears) + "\n";
    } else if (u == "REN?") {
        inst.output = inst.state + "\n";
    } else if (u == "LINES?") {
        inst.output = "first\nsecond\n";
    } else if (!w.empty() && w[0] == "DATA?") {
        // Binary data with every byte value, line feeds included.
        const size_t n = w.size() > 1 ? std::stoul(w[1]) : 20000;
        inst.output.resize(n);
        // Byte i is i modulo 256, so the eleventh byte is a line feed and a read up to character
        // 10 stops there.
        for (size_t i = 0; i < n; ++i)
            inst.output[i] = char(i & 0xFF);
    } else if (w.size() == 2 && w[0] == "SLOW?") {
        inst.output = "SLOW\n";
        // The reply is stored now but held back until readyAt; a read whose deadline comes first
        // ends with no data.
        inst.outputReady = false;
        inst.readyAt = Clock::now() + std::chrono::milliseconds(std::stoul(w[1]));
    } else if (w.size() == 2 && w[0] == "STB") {
        inst.stb = uint8_t(std::stoul(w[1]));
    } else {
        inst.stb |= 0x20;  // an unknown message: a command error
    }
}

void PlusPlusStandIn::reply(const std::string &text) {
    if (m_options.strayNul)
        m_out += '\0';
    m_out += text + "\r\n";
}

// Returns false while the read must go on waiting and true once it has ended, with data or by
// time-out. A time-out sends nothing at all.
bool PlusPlusStandIn::runPendingRead() {
    if (m_options.hostile == Hostile::Endless) {
        m_streaming = true;
        return false;
    }
    const Clock::time_point now = Clock::now();
    Instrument *inst = addressed();
    if (inst && !inst->output.empty() && (inst->outputReady || now >= inst->readyAt)) {
        size_t n = inst->output.size();
        // A read up to a character takes it along and leaves the rest: for "first\nsecond\n" and
        // character 10, the first read takes 6 of 13 bytes and the next takes 7. Only the second
        // reaches the end, so only it gets the eot character.
        if (m_readUntil >= 0) {
            const size_t at = inst->output.find(char(m_readUntil));
            if (at != std::string::npos)
                n = at + 1;
        }
        const bool eoi = n == inst->output.size();
        m_out += inst->output.substr(0, n);
        inst->output.erase(0, n);
        if (eoi && m_eotEnable)
            m_out += char(m_eotChar);
    } else if (now < m_readDeadline) {
        return false;
    }
    m_reading = false;
    std::string queued;
    // Swapped out first, because a queued "++read" can start a new read and queue the remaining
    // bytes again.
    queued.swap(m_queued);
    if (!queued.empty())
        handleInput(queued.data(), queued.size());
    return true;
}

void PlusPlusStandIn::handleCommand(const std::string &line) {
    // Recorded before it is carried out, so commands that are unknown or get no reply are listed
    // too.
    m_commands.push_back(line);
    m_changed.notify_all();
    const std::vector<std::string> w = words(line.substr(2));
    if (w.empty())
        return;
    const std::string &cmd = w[0];
    // Without an argument the setting is reported, with one it is stored and nothing is sent back.
    auto flag = [&](auto &value) {
        if (w.size() == 1)
            reply(std::to_string(int(value)));
        else
            value = std::stoi(w[1]);
    };
    if (cmd == "addr") {
        if (w.size() == 1) {
            reply(std::to_string(m_addr) + (m_sad >= 0 ? " " + std::to_string(m_sad + 96) : ""));
        } else {
            m_addr = std::stoi(w[1]);
            // Secondary addresses travel with 96 added: "++addr 5 97" stores 1, and the query
            // answers "5 97". With none given, -1 is stored.
            m_sad = w.size() > 2 ? std::stoi(w[2]) - 96 : -1;
        }
    } else if (cmd == "auto") {
        flag(m_auto);
    } else if (cmd == "eoi") {
        flag(m_eoi);
    } else if (cmd == "eos") {
        flag(m_eos);
    } else if (cmd == "eot_enable") {
        flag(m_eotEnable);
    } else if (cmd == "eot_char") {
        flag(m_eotChar);
    } else if (cmd == "read_tmo_ms") {
        flag(m_readTmoMs);
    } else if (cmd == "ver") {
        reply(kVersion);
    } else if (cmd == "read") {
        m_reading = true;
        // "++read 10" stops after character 10; a bare "++read" or "++read eoi" takes the whole
        // reply.
        m_readUntil = w.size() > 1 && w[1] != "eoi" ? std::stoi(w[1]) : -1;
        m_readDeadline = Clock::now() + std::chrono::milliseconds(m_readTmoMs);
        runPendingRead();
    } else if (cmd == "spoll") {
        if (w.size() > 1 && m_options.spollAddressUnanswered)
            return;
        Instrument *inst = nullptr;
        if (w.size() > 1) {
            auto it = m_instruments.find(std::stoi(w[1]));
            // A poll that names a secondary address matches no instrument and gets no answer.
            if (w.size() == 2 && it != m_instruments.end())
                inst = &it->second;
        } else {
            inst = addressed();
        }
        if (!inst)
            return;  // nobody answers the poll
        reply(std::to_string(statusByte(*inst)));
        // Cleared after the reply is built, so a stored 0x41 with no unread reply polls as 65 once
        // and as 1 afterwards.
        inst->stb &= uint8_t(~0x40);
    } else if (cmd == "trg") {
        if (Instrument *inst = addressed())
            ++inst->triggers;
    } else if (cmd == "clr") {
        if (Instrument *inst = addressed()) {
            // Drops the unread reply and any unfinished message, but leaves the status byte and
            // remote state alone.
            inst->output.clear();
            inst->input.clear();
            ++inst->clears;
        }
    } else if (cmd == "loc") {
        if (Instrument *inst = addressed())
            inst->state = "LOCAL";
    } else if (cmd == "llo") {
        // Applies to every instrument, addressed or not. Later messages leave the lockout in
        // place; "++loc" lifts it for the addressed instrument.
        for (auto &[pad, inst] : m_instruments)
            inst.state = "LOCKOUT";
    }
}
