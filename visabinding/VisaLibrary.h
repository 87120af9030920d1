// Run-time binding of a VISA library. The program never links one: the
// library is bound with dlopen on first use, in this order:
//   1. the file named by PARLANTO_VISA_LIBRARY (when set and not empty, nothing
//      else is tried);
//   2. vendor runtimes: libvisa.so.0, libvisa.so, librsvisa.so, libiovisa.so;
//   3. the bundled runtime by its SONAME, libparlanto-visa.so.1 (next to the
//      executable, or in the install's library folder).
// A library that fails to load or lacks one of the functions below is not
// used. With none usable, every call returns VI_ERROR_LIBRARY_NFOUND.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "visa.h"

namespace parlanto {

class VisaLibrary {
public:
    // Candidates from the environment and the default search order.
    VisaLibrary();
    // Exactly these candidates, tried in order (tests, tools).
    explicit VisaLibrary(std::vector<std::string> candidates);
    ~VisaLibrary();
    VisaLibrary(const VisaLibrary &) = delete;
    VisaLibrary &operator=(const VisaLibrary &) = delete;

    // Binds now if not yet tried; true when a usable library is bound.
    bool load();
    bool isLoaded() const;
    // Path of the bound library; empty when none.
    const std::string &path() const;
    // Why the last candidate was refused (for diagnostics only).
    const std::string &lastError() const;

    // The default candidate list for this process (environment, vendor
    // names, bundled runtime next to the executable).
    static std::vector<std::string> defaultCandidates();

    ViStatus viOpenDefaultRM(ViPSession rm);
    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32 count,
                        ViChar desc[]);
    ViStatus viFindNext(ViFindList list, ViChar desc[]);
    ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                           ViChar rsrcClass[], ViChar expandedName[], ViChar alias[]);
    ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                    ViPSession vi);
    ViStatus viClose(ViObject obj);
    ViStatus viSetAttribute(ViObject obj, ViAttr attr, ViAttrState value);
    ViStatus viGetAttribute(ViObject obj, ViAttr attr, void *value);
    ViStatus viStatusDesc(ViObject obj, ViStatus status, ViChar desc[]);
    ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount);
    ViStatus viRead(ViSession vi, ViPBuf buf, ViUInt32 count, ViPUInt32 retCount);
    ViStatus viFlush(ViSession vi, ViUInt16 mask);
    ViStatus viAssertTrigger(ViSession vi, ViUInt16 protocol);
    ViStatus viReadSTB(ViSession vi, ViPUInt16 stb);
    ViStatus viClear(ViSession vi);
    ViStatus viGpibControlREN(ViSession vi, ViUInt16 mode);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace parlanto
