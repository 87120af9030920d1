// parlanto-instrument-server [--listen ADDRESS] FILE...
// Serves the TCPIP resources of sim definition files until SIGTERM; prints
// "<resource> <protocol> <port>" per resource once it is ready.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server.h"

namespace {

const char *const kUsage =
    "usage: parlanto-instrument-server [--listen ADDRESS] [--hislip-version 1.0|2.0]\n"
    "                                  [--hislip-max-message BYTES] [--hislip-overlap] FILE...\n"
    "Serves the TCPIP resources of the sim definition FILEs over raw socket, HiSLIP\n"
    "and VXI-11 on ADDRESS (default 127.0.0.1) until SIGTERM. Prints one line\n"
    "'<resource> <protocol> <port>' per resource once it is ready.\n";

int usage(const char *why) {
    std::fprintf(stderr, "parlanto-instrument-server: %s\n%s", why, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    pvisa::server::Options options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepts both "--listen=X" and "--listen X". The second form advances i, so the outer
        // loop does not take the value for a file name. As the last argument it yields null, while
        // "--listen=" yields an empty string, so callers check for both. The pointer leads into
        // argv and outlives arg.
        auto value = [&](const char *name) -> const char * {
            const size_t len = std::strlen(name);
            if (arg.size() > len && arg.compare(0, len, name) == 0 && arg[len] == '=')
                return argv[i] + len + 1;
            return i + 1 < argc ? argv[++i] : nullptr;
        };
        // The name must be the whole argument or be followed directly by '='. "--listenX" matches
        // neither and ends up as an unknown option.
        auto is = [&](const char *name) {
            const size_t len = std::strlen(name);
            return arg == name ||
                   (arg.compare(0, len, name) == 0 && arg.size() > len && arg[len] == '=');
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (is("--listen")) {
            const char *v = value("--listen");
            if (!v || !*v)
                return usage("--listen needs an address");
            options.listen = v;
        } else if (is("--hislip-version")) {
            const char *v = value("--hislip-version");
            if (v && std::strcmp(v, "1.0") == 0)
                options.hislipVersion = 0x0100;
            else if (v && std::strcmp(v, "2.0") == 0)
                options.hislipVersion = 0x0200;
            else
                return usage("--hislip-version takes 1.0 or 2.0");
        } else if (is("--hislip-max-message")) {
            const char *v = value("--hislip-max-message");
            char *end = nullptr;
            const unsigned long long n = v ? std::strtoull(v, &end, 10) : 0;
            // The null test comes first because end is set only when there was a value to parse.
            // *end rejects trailing text such as "4k". An empty value parses as 0 and fails the
            // minimum, and a number too large for strtoull saturates and fails the maximum.
            if (!v || *end || n < 256 || n > (1ull << 32))
                return usage("--hislip-max-message takes a byte count from 256 to 4294967296");
            options.hislipMaxMessage = n;
        } else if (arg == "--hislip-overlap") {
            options.hislipOverlap = true;
        } else if (arg == "--") {
            // Everything after "--" is a file, even with a leading '-'. Running i up to argc also
            // ends the outer loop.
            for (++i; i < argc; ++i)
                files.push_back(argv[i]);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty())
        return usage("no definition file given");

    // The signals are taken by sigwait below, in this thread only; a client
    // that goes away mid-write is an error of that write, not a signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // This has to precede server.start(), because new threads inherit the mask. A thread created
    // earlier could take SIGTERM with its default action and end the process before stop() runs.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pvisa::server::Server server(options);
    std::string error;
    // A failed load() skips start(), and whichever failed has filled error. Returning from here
    // runs the destructor, which stops the protocol servers that had already started.
    if (!server.load(files, error) || !server.start(error)) {
        std::fprintf(stderr, "parlanto-instrument-server: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &line : server.readyLines())
        std::printf("%s\n", line.c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting
    // for the ready lines would not see them while sigwait blocks.
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
