/*
 * Runs the server as a child process with its stdout and stderr on pipes, and turns the ready
 * lines it prints into the table that resource() and port() search. start() forks, then reads
 * stdout until enough lines are in or the wait fails. stop() signals and reaps the child and
 * closes the pipes, and the destructor calls it, so no child outlives its object.
 */
#include "InstrumentServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

InstrumentServer::~InstrumentServer() {
    stop();
}

bool InstrumentServer::start(const std::string &program, const std::string &address,
                             const std::vector<std::string> &files, size_t expected,
                             const std::vector<std::string> &args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> argv{program, "--listen", address};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), files.begin(), files.end());
    // The pointers are taken once argv has its final size, since a later insert could move the
    // strings. execv needs the closing null.
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // dup2 copies do not inherit O_CLOEXEC, so the server keeps descriptors 1 and 2 while the
        // pipe ends themselves close at execv.
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(program.c_str(), cargv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held a write end, read() would never report the end of the child's output.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    fcntl(m_err, F_SETFL, O_NONBLOCK);
    if (m_pid < 0)
        return false;
    std::string text;
    // One deadline covers all the lines together, not each line.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_served.size() < expected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{m_out, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0)
            break;  // it ended
        text.append(buf, size_t(n));
        size_t nl;
        // A read can end in mid-line; the rest stays in text for the next one. Lines that do not
        // parse as resource, protocol and port are skipped.
        while ((nl = text.find('\n')) != std::string::npos) {
            std::istringstream line(text.substr(0, nl));
            text.erase(0, nl + 1);
            Served s;
            unsigned port = 0;
            if (line >> s.resource >> s.protocol >> port) {
                s.port = uint16_t(port);
                m_served.push_back(s);
            }
        }
    }
    if (m_served.size() < expected) {
        m_errText = "parlanto-instrument-server gave " + std::to_string(m_served.size()) + " of " +
                    std::to_string(expected) + " ready lines";
        return false;
    }
    return true;
}

int InstrumentServer::stop() {
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second stop(), such as the destructor's, return at once instead of signalling a pid
    // that may be reused.
    m_pid = -1;
    if (m_out >= 0)
        close(m_out);
    if (m_err >= 0)
        close(m_err);
    m_out = m_err = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string InstrumentServer::resource(const std::string &protocol, size_t n) const {
    for (const Served &s : m_served) {
        // n counts down only on a protocol match: with socket, hislip, socket served, ("socket",
        // 1) finds the third entry.
        if (s.protocol == protocol && n-- == 0)
            return s.resource;
    }
    return {};
}

uint16_t InstrumentServer::port(const std::string &protocol, size_t n) const {
    for (const Served &s : m_served) {
        if (s.protocol == protocol && n-- == 0)
            return s.port;
    }
    return 0;
}

std::string InstrumentServer::error() {
    if (m_err >= 0) {
        char buf[4096];
        ssize_t n;
        // The pipe is non-blocking, so this ends when it is empty, even while the server runs.
        // stop() closes it, so call error() first.
        while ((n = read(m_err, buf, sizeof buf)) > 0)
            m_errText.append(buf, size_t(n));
    }
    return m_errText;
}
