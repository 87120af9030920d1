/*
 * Binds a fixed set of C functions from a shared library at run time and forwards calls to them
 * through stored pointers. The first load() or forwarded call makes Impl::ensure() walk the
 * candidate list, and bind() accepts a library only once each listed symbol has resolved. That
 * outcome is kept for the object's lifetime, so later calls only test the handle. One macro list
 * generates the pointer fields, the symbol lookups and the clearing, which keeps the three in
 * step.
 */
#include "VisaLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace parlanto {

namespace {

constexpr char kBundledRuntime[] = "libparlanto-visa.so.1";

// Every function the program calls; a library lacking one is refused.
#define PARLANTO_VISA_FUNCTIONS(X) \
    X(viOpenDefaultRM)             \
    X(viFindRsrc)                  \
    X(viFindNext)                  \
    X(viParseRsrcEx)               \
    X(viOpen)                      \
    X(viClose)                     \
    X(viSetAttribute)              \
    X(viGetAttribute)              \
    X(viStatusDesc)                \
    X(viWrite)                     \
    X(viRead)                      \
    X(viFlush)                     \
    X(viAssertTrigger)             \
    X(viReadSTB)                   \
    X(viClear)                     \
    X(viGpibControlREN)

std::string executableDir() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // An empty result makes defaultCandidates() leave out the bundled runtime.
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path().string();
}

}  // namespace

// A non-null handle implies that every function pointer is set, because bind() stores it last. The
// forwarders rely on this and check no pointer themselves.
struct VisaLibrary::Impl {
    std::vector<std::string> candidates;
    bool tried = false;
    void *handle = nullptr;
    std::string path;
    std::string lastError;
// decltype takes each signature from visa.h without evaluating the function, so no link-time
// reference arises. The :: is needed because the field has the same name.
#define PARLANTO_DECLARE(name) decltype(&::name) name = nullptr;
    PARLANTO_VISA_FUNCTIONS(PARLANTO_DECLARE)
#undef PARLANTO_DECLARE

    bool bind(const std::string &candidate) {
        // RTLD_NOW makes a library with unresolved functions fail here instead of in a later call;
        // RTLD_LOCAL keeps its symbols from resolving those of other libraries.
        void *h = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            // dlerror() may return null and clears its message when read, so it is called once and
            // tested before it becomes a string.
            const char *err = dlerror();
            lastError = err ? err : candidate + ": cannot be loaded";
            return false;
        }
// Stops at the first missing symbol. Pointers already resolved are cleared before dlclose, so none
// is left pointing into an unmapped library.
#define PARLANTO_RESOLVE(name)                                   \
    name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name)); \
    if (!name) {                                                 \
        lastError = candidate + ": lacks " #name;                \
        reset();                                                 \
        dlclose(h);                                              \
        return false;                                            \
    }
        PARLANTO_VISA_FUNCTIONS(PARLANTO_RESOLVE)
#undef PARLANTO_RESOLVE
        handle = h;
        // Kept as given in the list: a bare name stays bare, not the full path the loader found.
        path = candidate;
        return true;
    }

    void reset() {
#define PARLANTO_CLEAR(name) name = nullptr;
        PARLANTO_VISA_FUNCTIONS(PARLANTO_CLEAR)
#undef PARLANTO_CLEAR
    }

    bool ensure() {
        if (!tried) {
            // Set before the loop so that failure is remembered too: a library installed later is
            // not noticed by this object.
            tried = true;
            for (const auto &c : candidates) {
                if (bind(c))
                    break;
            }
        }
        return handle != nullptr;
    }
};

VisaLibrary::VisaLibrary() : VisaLibrary(defaultCandidates()) {}

// Only stores the list; nothing is opened until ensure() runs.
VisaLibrary::VisaLibrary(std::vector<std::string> candidates) : m_impl(std::make_unique<Impl>()) {
    m_impl->candidates = std::move(candidates);
}

// The library stays mapped: a runtime may keep threads or sessions that
// outlive this object (the default resource manager is never closed).
VisaLibrary::~VisaLibrary() = default;

std::vector<std::string> VisaLibrary::defaultCandidates() {
    // Empty counts as unset, as for other path variables.
    const char *chosen = std::getenv("PARLANTO_VISA_LIBRARY");
    if (chosen && *chosen)
        return {chosen};
    std::vector<std::string> list = {"libvisa.so.0", "libvisa.so", "librsvisa.so", "libiovisa.so"};
    const std::string dir = executableDir();
    if (!dir.empty()) {
        // By its SONAME: the bare .so name is a development file that installs lack.
        list.push_back(dir + "/" + kBundledRuntime);
        // The macro must expand to a string literal, since it is joined to "/../" at compile time.
        // With the executable in /opt/app/bin and a value of "lib", the entry is
        // /opt/app/bin/../lib/libparlanto-visa.so.1.
        list.push_back(dir + "/../" CMAKE_INSTALL_LIBDIR_NAME "/" + kBundledRuntime);
    }
    return list;
}

bool VisaLibrary::load() {
    return m_impl->ensure();
}
// Does not trigger binding, so it is false until load() or a forwarded call has run.
bool VisaLibrary::isLoaded() const {
    return m_impl->handle != nullptr;
}
const std::string &VisaLibrary::path() const {
    return m_impl->path;
}
// Not cleared by a later success: if the first candidate fails and the second binds, this still
// describes the first.
const std::string &VisaLibrary::lastError() const {
    return m_impl->lastError;
}

// When nothing is bound, the forwarder returns before touching its arguments, so output parameters
// keep their old contents. The m_impl-> prefix selects the stored pointer; the bare name would
// call the method itself.
#define PARLANTO_FORWARD(name, params, args) \
    ViStatus VisaLibrary::name params {      \
        if (!m_impl->ensure())               \
            return VI_ERROR_LIBRARY_NFOUND;  \
        return m_impl->name args;            \
    }

// A new function needs a line here, an entry in PARLANTO_VISA_FUNCTIONS and a declaration in the
// class. The entry also makes it mandatory: libraries without it are then refused.
PARLANTO_FORWARD(viOpenDefaultRM, (ViPSession rm), (rm))
PARLANTO_FORWARD(viFindRsrc,
                 (ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32 count,
                  ViChar desc[]),
                 (rm, expr, list, count, desc))
PARLANTO_FORWARD(viFindNext, (ViFindList list, ViChar desc[]), (list, desc))
PARLANTO_FORWARD(viParseRsrcEx,
                 (ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                  ViChar rsrcClass[], ViChar expandedName[], ViChar alias[]),
                 (rm, name, intfType, intfNum, rsrcClass, expandedName, alias))
PARLANTO_FORWARD(viOpen,
                 (ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                  ViPSession vi),
                 (rm, name, mode, timeout, vi))
PARLANTO_FORWARD(viClose, (ViObject obj), (obj))
PARLANTO_FORWARD(viSetAttribute, (ViObject obj, ViAttr attr, ViAttrState value), (obj, attr, value))
PARLANTO_FORWARD(viGetAttribute, (ViObject obj, ViAttr attr, void *value), (obj, attr, value))
PARLANTO_FORWARD(viStatusDesc, (ViObject obj, ViStatus status, ViChar desc[]), (obj, status, desc))
PARLANTO_FORWARD(viWrite, (ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount),
                 (vi, buf, count, retCount))
PARLANTO_FORWARD(viRead, (ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount),
                 (vi, buf, count, retCount))
PARLANTO_FORWARD(viFlush, (ViSession vi, ViUInt16 mask), (vi, mask))
PARLANTO_FORWARD(viAssertTrigger, (ViSession vi, ViUInt16 protocol), (vi, protocol))
PARLANTO_FORWARD(viReadSTB, (ViSession vi, ViPUInt16 stb), (vi, stb))
PARLANTO_FORWARD(viClear, (ViSession vi), (vi))
PARLANTO_FORWARD(viGpibControlREN, (ViSession vi, ViUInt16 mode), (vi, mode))

#undef PARLANTO_FORWARD

}  // namespace parlanto
