// A "++" GPIB controller with two instruments behind it, served on the master
// side of a pseudo-terminal (as a GPIB-USB adapter appears) or on a TCP port
// of 127.0.0.1 (as a GPIB-Ethernet adapter). It speaks the adapters' command
// set and can act out what real ones do wrong: read-after-write left on, a
// reset and a banner when the port opens, no answer to "++spoll <addr>", a
// stray NUL before replies, and hostile output (silence, garbage, data that
// never ends).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PlusPlusStandIn {
public:
    enum class Hostile { None, Silent, Garbage, Endless };
    struct Options {
        bool autoRead = true;     // ++auto 1 until told otherwise, as a saved setting
        bool bootBanner = false;  // deaf for bootMs after the first byte, then a banner
        unsigned bootMs = 300;
        bool spollAddressUnanswered = false;  // "++spoll <addr>" gets no reply
        bool strayNul = false;                // a NUL before each controller reply
        Hostile hostile = Hostile::None;
    };
    // The instruments: primary address 5 (a multimeter) and 22 (a power supply).
    static constexpr int kMeter = 5;
    static constexpr int kSupply = 22;

    explicit PlusPlusStandIn(Options options);
    PlusPlusStandIn() : PlusPlusStandIn(Options{}) {}
    ~PlusPlusStandIn();

    // Serves a pseudo-terminal; returns the path of its slave side.
    std::string servePty();
    // Serves TCP on `address` (a free port); returns the port.
    uint16_t serveTcp(const std::string &address = "127.0.0.1");

    // What the instrument at `pad` received: each message as it arrived,
    // with "<EOI>" after the byte that carried EOI.
    std::vector<std::string> messages(int pad);
    // The controller commands received ("++addr 5", …), in order.
    std::vector<std::string> commands();
    // Waits until a controller command starting with `prefix` has arrived
    // after the first `from` ones.
    void waitForCommand(const std::string &prefix, size_t from);
    int triggers(int pad);
    int clears(int pad);
    std::string remoteState(int pad);  // "REMOTE", "LOCAL", "LOCKOUT"
    void setStatusByte(int pad, uint8_t stb);

private:
    struct Instrument {
        std::string idn;
        std::string input;  // of the message being received
        std::string output;
        bool outputReady = true;
        std::chrono::steady_clock::time_point readyAt;
        uint8_t stb = 0;
        int triggers = 0;
        int clears = 0;
        std::string state = "LOCAL";
        std::vector<std::string> messages;
    };
    using Clock = std::chrono::steady_clock;

    void run(int fd, bool tcp);
    void serveConnection(int fd);
    void handleInput(const char *data, size_t n);
    void handleLine(const std::string &line, bool command);
    void handleCommand(const std::string &line);
    void deliver(Instrument &inst, const std::string &message);
    void answer(Instrument &inst, const std::string &message);
    void reply(const std::string &text);
    bool runPendingRead();
    Instrument *addressed();
    uint8_t statusByte(Instrument &inst);

    Options m_options;
    int m_master = -1;
    int m_slave = -1;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, Instrument> m_instruments;
    std::vector<std::string> m_commands;

    // The controller (only the serving thread touches these).
    std::string m_out;
    std::string m_line;
    bool m_escaped = false;
    bool m_lineIsCommand = false;
    size_t m_lineRaw = 0;
    std::string m_queued;  // input held while a read is under way
    int m_addr = kMeter;
    int m_sad = -1;
    bool m_auto = true;
    bool m_eoi = true;
    int m_eos = 0;
    bool m_eotEnable = false;
    int m_eotChar = 0;
    unsigned m_readTmoMs = 500;
    bool m_reading = false;
    int m_readUntil = -1;  // -1: EOI
    Clock::time_point m_readDeadline;
    bool m_booted = false;
    bool m_booting = false;
    Clock::time_point m_bootEnd;
    bool m_streaming = false;
};
