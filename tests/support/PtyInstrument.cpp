/*
 * Plays an instrument on a pseudo-terminal: a reader thread collects what arrives, cuts it into
 * lines and sends back the handler's answers, while an optional second thread streams a chunk. The
 * mutex guards the received bytes, which tests read from their own thread. Every open-ended poll
 * also watches the stop pipe, which is how vanish() and the destructor end both threads before
 * closing descriptors.
 */
#include "PtyInstrument.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

PtyInstrument::PtyInstrument(Handler handler) : m_handler(std::move(handler)) {
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0 || ::pipe(m_stopPipe) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_path = name;
    // Raw mode stops the terminal from echoing bytes or translating line ends, so both sides see
    // the bytes as written.
    struct termios t {};
    ::tcgetattr(m_master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_master, TCSANOW, &t);
    // Sends wait in poll, where the stop of the instrument can end them.
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Started last, since run() uses the descriptors and settings made above.
    m_thread = std::thread([this] { run(); });
}

PtyInstrument::~PtyInstrument() {
    char stop = 0;
    // Nobody reads this byte, so the pipe stays readable and one write stops both threads.
    ssize_t n = ::write(m_stopPipe[1], &stop, 1);
    (void)n;
    m_thread.join();
    if (m_streamer.joinable())
        m_streamer.join();
    for (int fd : {m_master, m_slave, m_stopPipe[0], m_stopPipe[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string PtyInstrument::idn(const std::string &line) {
    if (line == "*IDN?")
        return "Ostvale Instruments,PTY-1,0,1.0\n";
    if (line == "*STB?")
        return "81\n";
    return {};
}

void PtyInstrument::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Waits for room, or for the stop of the instrument.
        struct pollfd fds[2] = {{m_master, POLLOUT, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        // A write may take only part of the bytes; done keeps the position, and a full terminal
        // leads back to the poll.
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
    }
}

void PtyInstrument::sendForever(std::string chunk) {
    // The thread owns its chunk. Calling this again while an earlier streamer is unjoined would
    // terminate the program.
    m_streamer = std::thread([this, chunk = std::move(chunk)] {
        struct pollfd stop = {m_stopPipe[0], POLLIN, 0};
        while (::poll(&stop, 1, 0) == 0)
            send(chunk);
    });
}

std::string PtyInstrument::waitReceived(size_t n) {
    std::unique_lock<std::mutex> guard(m_mutex);
    // Counts from construction, not from the last call: after two "*IDN?\n" of 6 bytes each, wait
    // for 12. There is no timeout.
    m_arrived.wait(guard, [&] { return m_received.size() >= n; });
    return m_received;
}

std::string PtyInstrument::received() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

void PtyInstrument::vanish() {
    char stop = 0;
    ssize_t n = ::write(m_stopPipe[1], &stop, 1);
    (void)n;
    m_thread.join();
    if (m_streamer.joinable())
        m_streamer.join();
    // An empty thread gives the destructor something to join.
    m_thread = std::thread([] {});
    ::close(m_master);
    ::close(m_slave);
    // Keeps the destructor from closing these numbers again.
    m_master = m_slave = -1;
}

void PtyInstrument::run() {
    char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[1].revents)
            return;
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // The slave is not open (yet or any more): wait for it.
            struct pollfd stop = {m_stopPipe[0], POLLIN, 0};
            // The pause keeps the loop from spinning on a poll that returns at once, yet still
            // notices the stop.
            if (::poll(&stop, 1, 5) > 0)
                return;
            continue;
        }
        std::string replies;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_received.append(buf, size_t(n));
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    m_line += buf[i];
                    continue;
                }
                // m_line lasts across reads, so "*ID" and then "N?\n" still give "*IDN?". The
                // handler runs under the lock and must not call received() or waitReceived().
                replies += m_handler(m_line);
                m_line.clear();
            }
            m_arrived.notify_all();
        }
        // Sent after the lock is released, so a reply waiting for room does not block received().
        send(replies);
    }
}
