/* Opens a LAN resource by host name and prints the status and how long the
 * open took. The LAN test runs it inside a network namespace of its own
 * (unshare), whose resolv.conf names 127.0.0.1: with --silent-dns a name
 * server is there that never answers; without, none is there at all. No
 * query leaves the namespace. */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "visa.h"

static long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: lan_dns_probe RESOURCE TIMEOUT_MS [--silent-dns]\n");
        return 2;
    }
    /* The namespace's loopback starts down. */
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    if (argc > 3 && strcmp(argv[3], "--silent-dns") == 0) {
        /* A name server that takes every query and answers none. */
        int dns = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(dns, (struct sockaddr *)&a, sizeof a) != 0) {
            perror("bind 127.0.0.1:53");
            return 3;
        }
    }
    ViSession rm = VI_NULL, vi = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS)
        return 4;
    const long start = nowMs();
    const ViStatus st = viOpen(rm, argv[1], VI_NO_LOCK, (ViUInt32)atol(argv[2]), &vi);
    printf("%ld %ld\n", (long)st, nowMs() - start);
    viClose(rm);
    return 0;
}
