// Start-up as a user sees it: from starting the process to its main window being
// mapped on an X server (Xvfb of our own), parlanto with the demo instruments
// beside a bare Qt window started the same way, alternately in one loop.
//
// bench_startup --benchmark_repetitions=3: the counters give both times and
// their ratio (goal: parlanto ≤ 1.5 × the bare window).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// An X server of our own for the whole run; its number comes through -displayfd.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<const char *> argv = {"Xvfb",         "-displayfd", fd.c_str(), "-nolisten",
                                          "tcp",          "-noreset",   "-screen",  "0",
                                          "1280x1024x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char **>(argv.data()),
                         environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char number[32] = {};
        ssize_t n = m_pid > 0 ? read(fds[0], number, sizeof number - 1) : -1;
        // Kept open while the server runs: it may write its number again.
        m_displayFd = fds[0];
        if (n > 0)
            m_name = ":" + std::string(number, strcspn(number, "\n"));
    }
    ~Xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_displayFd >= 0)
            close(m_displayFd);
    }
    const std::string &name() const { return m_name; }

private:
    pid_t m_pid = -1;
    int m_displayFd = -1;
    std::string m_name;
};

// Starts a program and returns the time until a top-level window of it is mapped
// (-1 when none was within 20 s); the program is killed afterwards.
double secondsToMapped(xcb_connection_t *x, const std::vector<std::string> &env,
                       const char *program) {
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    double seconds = -1;
    const Clock::time_point giveUp = start + std::chrono::seconds(20);
    while (seconds < 0 && Clock::now() < giveUp) {
        pollfd p = {xcb_get_file_descriptor(x), POLLIN, 0};
        poll(&p, 1, 100);
        while (xcb_generic_event_t *e = xcb_poll_for_event(x)) {
            if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY &&
                !reinterpret_cast<xcb_map_notify_event_t *>(e)->override_redirect && seconds < 0)
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            free(e);
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // What the killed program mapped is gone; its unmap events are not ours to count.
    while (xcb_generic_event_t *e = xcb_poll_for_event(x))
        free(e);
    return seconds;
}

void BM_StartToWindowMapped(benchmark::State &state) {
    Xvfb server;
    if (server.name().empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    xcb_connection_t *x = xcb_connect(server.name().c_str(), nullptr);
    if (xcb_connection_has_error(x)) {
        state.SkipWithError("cannot connect to Xvfb");
        return;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    char dir[] = "/tmp/bench-startup-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string home = dir;
    const std::vector<std::string> env = {
        "DISPLAY=" + server.name(),
        "QT_QPA_PLATFORM=xcb",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home,
        "XDG_RUNTIME_DIR=" + home,
        "PATH=/usr/bin:/bin",
        "PARLANTO_USER_HIVE=" + home + "/user.reg",
        "PARLANTO_MACHINE_HIVE=" + home + "/machine.reg",
        "PARLANTO_VISA_LIBRARY=" PARLANTO_VISA_RUNTIME,
        "PARLANTO_VISA_SIM=" PARLANTO_DEMO_YAML,
        "PARLANTO_VISA_SERIAL_PORTS=",
        "PARLANTO_VISA_USB=off",
    };
    // Both once untimed: the first start of each pays for the disk cache.
    secondsToMapped(x, env, BARE_WINDOW_EXECUTABLE);
    secondsToMapped(x, env, PARLANTO_EXECUTABLE);
    double bare = 0, program = 0;
    for (auto _ : state) {
        const double b = secondsToMapped(x, env, BARE_WINDOW_EXECUTABLE);
        const double p = secondsToMapped(x, env, PARLANTO_EXECUTABLE);
        if (b < 0 || p < 0) {
            state.SkipWithError("a window was never mapped");
            break;
        }
        bare += b;
        program += p;
        state.SetIterationTime(p);
    }
    const double n = double(state.iterations());
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["parlanto_ms"] = program / n * 1e3;
    state.counters["ratio"] = bare > 0 ? program / bare : 0;
    xcb_disconnect(x);
    std::filesystem::remove_all(home);
}

}  // namespace

BENCHMARK(BM_StartToWindowMapped)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
