// parlanto-gpib-standin: the "++" controller stand-in as a program, for
// clients outside the test programs (PyVISA). Prints "PTY <path>" or
// "TCP <port>" when it serves, and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PlusPlusStandIn.h"

int main(int argc, char **argv) {
    PlusPlusStandIn::Options options;
    bool tcp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tcp")
            tcp = true;
        else if (a == "--pty")
            tcp = false;
        else if (a == "--banner")
            options.bootBanner = true;
        else if (a == "--no-spoll-address")
            options.spollAddressUnanswered = true;
        else if (a == "--stray-nul")
            options.strayNul = true;
        else if (a == "--silent")
            options.hostile = PlusPlusStandIn::Hostile::Silent;
        else if (a == "--garbage")
            options.hostile = PlusPlusStandIn::Hostile::Garbage;
        else if (a == "--endless")
            options.hostile = PlusPlusStandIn::Hostile::Endless;
        else {
            std::fprintf(stderr,
                         "usage: %s [--pty|--tcp] [--banner] [--no-spoll-address] [--stray-nul] "
                         "[--silent|--garbage|--endless]\n",
                         argv[0]);
            return 2;
        }
    }
    PlusPlusStandIn standIn(options);
    if (tcp)
        std::printf("TCP %u\n", unsigned(standIn.serveTcp()));
    else
        std::printf("PTY %s\n", standIn.servePty().c_str());
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
