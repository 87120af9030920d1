/*
 * idn_query: lists every instrument resource and asks each one who it is.
 * Build against libparlanto-visa (or any VISA library) and run with
 *   PARLANTO_VISA_SIM=visa/examples/demo.yaml ./visa_idn_query
 */
#include <stdio.h>
#include <string.h>

#include "visa.h"

/* Returns 1 so that main can use it both as an exit code and as an addend to its failure count. */
static int report(ViSession rm, const char *what, ViStatus status) {
    char desc[256];
    viStatusDesc(rm, status, desc);
    fprintf(stderr, "%s: %s\n", what, desc);
    return 1;
}

int main(void) {
    ViSession rm;
    ViFindList list;
    ViUInt32 count = 0;
    char name[VI_FIND_BUFLEN];
    ViStatus status = viOpenDefaultRM(&rm);
    if (status < VI_SUCCESS)
        return report(VI_NULL, "viOpenDefaultRM", status);
    /* Puts the first match into name already, which is why the loop calls viFindNext only from the
       second round on. */
    status = viFindRsrc(rm, "?*INSTR", &list, &count, name);
    if (status < VI_SUCCESS)
        return report(rm, "viFindRsrc", status);

    int failures = 0;
    for (ViUInt32 i = 0; i < count; ++i) {
        if (i > 0 && viFindNext(list, name) < VI_SUCCESS)
            break;
        ViSession vi;
        status = viOpen(rm, name, VI_NULL, 2000, &vi);
        if (status < VI_SUCCESS) {
            /* A resource that cannot be opened is skipped without counting as a failure. */
            printf("%-40s (cannot open)\n", name);
            continue;
        }
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        char reply[256] = "";
        ViUInt32 got = 0;
        status = viWrite(vi, (ViConstBuf) "*IDN?\n", 6, VI_NULL);
        /* One byte is held back, so got is at most 255 and the terminator below stays inside
           reply. */
        if (status >= VI_SUCCESS)
            status = viRead(vi, (ViPBuf)reply, sizeof reply - 1, &got);
        reply[got] = '\0';
        /* Cuts at the first CR or LF: "A,B\r\n" prints as "A,B". */
        reply[strcspn(reply, "\r\n")] = '\0';
        if (status < VI_SUCCESS) {
            failures += report(vi, name, status);
        } else {
            printf("%-40s %s\n", name, reply);
        }
        viClose(vi);
    }
    viClose(list);
    viClose(rm);
    return failures ? 1 : 0;
}
