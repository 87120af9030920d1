/* A stand-in VISA library for the binding's tests: every function the
 * program needs, answering with recognisable values. Built a second time
 * with OMIT_REN to stand for a library that lacks one function. */
#include "visa.h"

/* Implements the VISA entry points with fixed answers, so a test can tell which library a call
   reached. Opening the resource manager gives this handle and closing accepts it; there are no
   resources to find, parse or open, and calls on a session fail because viOpen hands none out. No
   state is kept between calls. */
#define FAKE_RM 4242u

ViStatus viOpenDefaultRM(ViPSession rm) {
    *rm = FAKE_RM;
    return VI_SUCCESS;
}
/* Neither list, count nor desc is written, so a caller must not read them after this status. */
ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32 count,
                    ViChar desc[]) {
    (void)rm;
    (void)expr;
    (void)list;
    (void)count;
    (void)desc;
    return VI_ERROR_RSRC_NFOUND;
}
ViStatus viFindNext(ViFindList list, ViChar desc[]) {
    (void)list;
    (void)desc;
    return VI_ERROR_RSRC_NFOUND;
}
ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num, ViChar cls[],
                       ViChar full[], ViChar alias[]) {
    (void)rm;
    (void)name;
    (void)type;
    (void)num;
    (void)cls;
    (void)full;
    (void)alias;
    return VI_ERROR_INV_RSRC_NAME;
}
ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 tmo, ViPSession vi) {
    (void)rm;
    (void)name;
    (void)mode;
    (void)tmo;
    (void)vi;
    return VI_ERROR_RSRC_NFOUND;
}
/* The resource manager is the one object that can exist here, so another handle is refused. */
ViStatus viClose(ViObject obj) {
    return obj == FAKE_RM ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
}
ViStatus viSetAttribute(ViObject obj, ViAttr attr, ViAttrState value) {
    (void)obj;
    (void)attr;
    (void)value;
    return VI_ERROR_NSUP_ATTR;
}
ViStatus viGetAttribute(ViObject obj, ViAttr attr, void *value) {
    (void)obj;
    (void)value;
    /* The one attribute that is answered. The value is written through a 32-bit pointer, so the
       caller has to pass a ViUInt32. */
    if (attr == VI_ATTR_RSRC_IMPL_VERSION) {
        *(ViUInt32 *)value = 0x00501000u;
        return VI_SUCCESS;
    }
    return VI_ERROR_NSUP_ATTR;
}
/* Gives the same text for every status, five bytes with the terminator. */
ViStatus viStatusDesc(ViObject obj, ViStatus status, ViChar desc[]) {
    (void)obj;
    (void)status;
    desc[0] = 'f';
    desc[1] = 'a';
    desc[2] = 'k';
    desc[3] = 'e';
    desc[4] = 0;
    return VI_SUCCESS;
}
ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
    (void)vi;
    (void)buf;
    (void)cnt;
    (void)ret;
    return VI_ERROR_INV_OBJECT;
}
ViStatus viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
    (void)vi;
    (void)buf;
    (void)cnt;
    (void)ret;
    return VI_ERROR_INV_OBJECT;
}
ViStatus viFlush(ViSession vi, ViUInt16 mask) {
    (void)vi;
    (void)mask;
    return VI_ERROR_INV_OBJECT;
}
ViStatus viAssertTrigger(ViSession vi, ViUInt16 p) {
    (void)vi;
    (void)p;
    return VI_ERROR_INV_OBJECT;
}
ViStatus viReadSTB(ViSession vi, ViPUInt16 stb) {
    (void)vi;
    (void)stb;
    return VI_ERROR_INV_OBJECT;
}
ViStatus viClear(ViSession vi) {
    (void)vi;
    return VI_ERROR_INV_OBJECT;
}
#ifndef OMIT_REN
/* Without this function the build becomes the partial library, which the binding tests expect to
   be refused as a whole. */
ViStatus viGpibControlREN(ViSession vi, ViUInt16 mode) {
    (void)vi;
    (void)mode;
    return VI_ERROR_INV_OBJECT;
}
#endif
