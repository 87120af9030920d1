// A VISA library for the session tests: it exports the functions the program
// binds, passes every call on to the runtime named by
// PARLANTO_VISA_RECORDER_TARGET, and writes the calls whose order and
// arguments matter into a log the test reads back:
//
//   viOpen(<rm>, <resource>, <access mode>, <open time-out>)
//   viSetAttribute(<vi>, 0x<attribute>, <value>)
//   viGpibControlREN(<vi>, <mode>)
//   viStatusDesc(<session>, 0x<status>)
//   viClose(<session>)
//   viWrite(<vi>, <count>: <the bytes in hexadecimal, space-separated>)
//   viRead(<vi>, <count>)
//   viFlush(<vi>, <mask>)
//
// PARLANTO_VISA_RECORDER_REFUSE_NAME makes viParseRsrcEx refuse one name,
// PARLANTO_VISA_RECORDER_VXI_NAME parse one as a VXI instrument;
// recorder_after_write runs a hook of the test after each viWrite, so a test
// can act between the write and the read of one command.
// one call per line, numbers in decimal unless marked 0x. The test adds its
// own lines (window refreshes, transcript entries) with recorder_note, so one
// log shows how the program's calls and its hooks interleave.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "visa.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The runtime behind the recorder, loaded on first use; null when it cannot
// be, and then every call fails as a missing library would.
void *runtime() {
    static void *const handle = [] {
        const char *path = std::getenv("PARLANTO_VISA_RECORDER_TARGET");
        void *h = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!h) {
            std::fprintf(stderr, "VISA recorder: cannot load the runtime %s: %s\n",
                         path ? path : "(PARLANTO_VISA_RECORDER_TARGET is not set)",
                         path ? dlerror() : "");
        } else if (dlsym(h, "recorder_calls")) {
            // Pointing the recorder at itself would recurse without end.
            std::fprintf(stderr, "VISA recorder: %s is the recorder itself\n", path);
            h = nullptr;
        }
        return h;
    }();
    return handle;
}

template <class Function>
Function bound(const char *name) {
    void *handle = runtime();
    return handle ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
}

std::mutex logMutex;
std::string logText;
void (*afterWrite)(void *) = nullptr;
void *afterWriteData = nullptr;
std::string logCopy;  // what recorder_calls hands out

void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void record(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(logMutex);
    logText += line;
    logText += '\n';
}

}  // namespace

// Calls that go to the runtime unrecorded.
#define RECORDER_PASS(name, params, args)                            \
    RECORDER_EXPORT ViStatus name params {                           \
        static const auto real = bound<decltype(&::name)>(#name);    \
        return real ? real args : ViStatus(VI_ERROR_LIBRARY_NFOUND); \
    }

RECORDER_PASS(viOpenDefaultRM, (ViPSession rm), (rm))
RECORDER_PASS(viFindRsrc,
              (ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32 count, ViChar desc[]),
              (rm, expr, list, count, desc))
RECORDER_PASS(viFindNext, (ViFindList list, ViChar desc[]), (list, desc))

// PARLANTO_VISA_RECORDER_REFUSE_NAME names a resource whose name does not
// parse, as in a library that lists names it cannot take back;
// PARLANTO_VISA_RECORDER_VXI_NAME one that parses as a VXI instrument.
RECORDER_EXPORT ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 type,
                                       ViPUInt16 number, ViChar rsrcClass[], ViChar expanded[],
                                       ViChar alias[]) {
    static const auto real = bound<decltype(&::viParseRsrcEx)>("viParseRsrcEx");
    const char *refused = std::getenv("PARLANTO_VISA_RECORDER_REFUSE_NAME");
    if (refused && name && std::string(name) == refused)
        return VI_ERROR_INV_RSRC_NAME;
    // An interface the program cannot connect, as a vendor library may know.
    const char *vxi = std::getenv("PARLANTO_VISA_RECORDER_VXI_NAME");
    if (vxi && name && std::string(name) == vxi) {
        *type = VI_INTF_VXI;
        *number = 0;
        std::snprintf(rsrcClass, VI_FIND_BUFLEN, "INSTR");
        std::snprintf(expanded, VI_FIND_BUFLEN, "%s", name);
        alias[0] = '\0';
        return VI_SUCCESS;
    }
    return real ? real(rm, name, type, number, rsrcClass, expanded, alias)
                : ViStatus(VI_ERROR_LIBRARY_NFOUND);
}
RECORDER_PASS(viGetAttribute, (ViObject obj, ViAttr attr, void *value), (obj, attr, value))
RECORDER_PASS(viAssertTrigger, (ViSession vi, ViUInt16 protocol), (vi, protocol))
RECORDER_PASS(viReadSTB, (ViSession vi, ViPUInt16 stb), (vi, stb))
RECORDER_PASS(viClear, (ViSession vi), (vi))

#undef RECORDER_PASS

// Calls that are recorded, then passed on.
#define RECORDER_RECORD(name, params, args, ...)                     \
    RECORDER_EXPORT ViStatus name params {                           \
        record(__VA_ARGS__);                                         \
        static const auto real = bound<decltype(&::name)>(#name);    \
        return real ? real args : ViStatus(VI_ERROR_LIBRARY_NFOUND); \
    }

RECORDER_RECORD(viOpen,
                (ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                 ViPSession vi),
                (rm, name, mode, timeout, vi), "viOpen(%" PRIu32 ", %s, %" PRIu32 ", %" PRIu32 ")",
                rm, name ? name : "(null)", mode, timeout)
RECORDER_RECORD(viSetAttribute, (ViObject obj, ViAttr attr, ViAttrState value), (obj, attr, value),
                "viSetAttribute(%" PRIu32 ", 0x%08" PRIX32 ", %" PRIu64 ")", obj, attr, value)
RECORDER_RECORD(viGpibControlREN, (ViSession vi, ViUInt16 mode), (vi, mode),
                "viGpibControlREN(%" PRIu32 ", %u)", vi, unsigned(mode))
RECORDER_RECORD(viStatusDesc, (ViObject obj, ViStatus status, ViChar desc[]), (obj, status, desc),
                "viStatusDesc(%" PRIu32 ", 0x%08" PRIX32 ")", obj, static_cast<uint32_t>(status))
RECORDER_RECORD(viClose, (ViObject obj), (obj), "viClose(%" PRIu32 ")", obj)

RECORDER_RECORD(viRead, (ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 read),
                (vi, buf, count, read), "viRead(%" PRIu32 ", %" PRIu32 ")", vi, count)
RECORDER_RECORD(viFlush, (ViSession vi, ViUInt16 mask), (vi, mask), "viFlush(%" PRIu32 ", %u)", vi,
                unsigned(mask))

#undef RECORDER_RECORD

// A command is at most 250 bytes; longer writes are shown up to that.
RECORDER_EXPORT ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 written) {
    std::string hex;
    for (ViUInt32 i = 0; buf && i < count && i < 250; ++i) {
        char digits[4];
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", unsigned(buf[i]));
        hex += digits;
    }
    record("viWrite(%" PRIu32 ", %" PRIu32 ": %s)", vi, count, hex.c_str());
    static const auto real = bound<decltype(&::viWrite)>("viWrite");
    const ViStatus status =
        real ? real(vi, buf, count, written) : ViStatus(VI_ERROR_LIBRARY_NFOUND);
    if (afterWrite)
        afterWrite(afterWriteData);
    return status;
}

// Runs `hook(data)` after each viWrite from now on; a null hook ends that.
RECORDER_EXPORT void recorder_after_write(void (*hook)(void *), void *data) {
    afterWrite = hook;
    afterWriteData = data;
}

// The log since the last recorder_clear; valid until the next recorder call.
RECORDER_EXPORT const char *recorder_calls(void) {
    std::lock_guard<std::mutex> lock(logMutex);
    logCopy = logText;
    return logCopy.c_str();
}

RECORDER_EXPORT void recorder_clear(void) {
    std::lock_guard<std::mutex> lock(logMutex);
    logText.clear();
}

// Adds a line of the test's own to the log.
RECORDER_EXPORT void recorder_note(const char *text) {
    record("%s", text ? text : "");
}
