// A small instrument on the master side of a pseudo-terminal pair: the
// runtime opens the slave by its path, as it would a USB adapter.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class PtyInstrument {
public:
    // Answers one received line (without its '\n'); empty: no answer.
    using Handler = std::function<std::string(const std::string &line)>;

    explicit PtyInstrument(Handler handler = idn);
    ~PtyInstrument();

    const std::string &path() const { return m_path; }
    std::string resource() const { return "ASRL" + m_path + "::INSTR"; }
    // The slave side as the test sees it, for tcgetattr.
    int slaveFd() const { return m_slave; }

    // Sends bytes from the instrument to the runtime; gives up when the
    // instrument stops (vanishes or is destroyed) before all went out.
    void send(const std::string &bytes);
    // From now on sends `chunk` again and again, a reply that never ends,
    // until the instrument stops.
    void sendForever(std::string chunk);
    // Waits until at least n bytes have arrived; returns everything so far.
    std::string waitReceived(size_t n);
    std::string received();
    // The other end goes away, as an unplugged adapter does.
    void vanish();

    static std::string idn(const std::string &line);

private:
    void run();

    int m_master = -1;
    int m_slave = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_path;
    Handler m_handler;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::string m_received;
    std::string m_line;
    std::thread m_thread;
    std::thread m_streamer;
};

// The output speed of a tty as termios2 reports it (any rate, not only the
// B-constants of <termios.h>).
unsigned ttyOutputSpeed(int fd);
