/*
 * Carries a signal from its handler to the event loop: the handler writes one byte into a pipe,
 * the read end wakes a socket notifier, and drain() runs the callback on the loop's thread. The
 * handler finds the pipe through g_writeFd, so an instance made while another is installed stays
 * inert.
 */
#include "ExitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace parlanto {

namespace {

// A signal handler can reach nothing but a global; it holds the write end
// of the pipe of the one installed ExitSignals.
volatile sig_atomic_t g_writeFd = -1;

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction g_previous[std::size(kSignals)];

extern "C" void onExitSignal(int signo) {
    const int saved = errno;
    const char byte = char(signo);
    if (g_writeFd >= 0)
        (void)!write(g_writeFd, &byte, 1);
    errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> onSignal, QObject *parent)
    : QObject(parent), m_onSignal(std::move(onSignal)) {
    // Non-blocking matters at both ends: the handler cannot stall on a full pipe, and the read
    // loop in drain() stops once the pipe is empty.
    if (g_writeFd >= 0 || pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_writeFd = m_fds[1];
    m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitSignals::drain);

    struct sigaction action = {};
    action.sa_handler = onExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
    m_installed = true;
}

ExitSignals::~ExitSignals() {
    if (m_installed) {
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &g_previous[i], nullptr);
        g_writeFd = -1;
    }
    // The notifier goes before the descriptor it watches is closed.
    delete m_notifier;
    for (int fd : m_fds) {
        if (fd >= 0)
            close(fd);
    }
}

void ExitSignals::ignore() {
    m_onSignal = nullptr;
    if (!m_installed)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals)
        sigaction(signo, &action, nullptr);
}

void ExitSignals::drain() {
    char buffer[64];
    // Empties the pipe, so three signals that arrived together lead to one callback.
    while (read(m_fds[0], buffer, sizeof buffer) > 0) {
    }
    if (m_onSignal)
        m_onSignal();
}

}  // namespace parlanto
