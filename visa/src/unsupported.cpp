// The rest of the standard API: the operations that have no meaning for
// message-based instruments, which answer VI_ERROR_NSUP_OPER after checking
// their handle.
#include "runtime.h"

using namespace pvisa;

namespace {

// Any live object passes, not just a session: an RM, find list or event context handle also gives
// VI_ERROR_NSUP_OPER, since the kind is not compared. Handles are handed out from 0x100 upwards,
// so VI_NULL finds nothing and gives VI_ERROR_INV_OBJECT, as does a handle already given to
// viClose. A job ID is drawn from the same counter but is not entered in the handle table, so it
// counts as unknown too.
ViStatus notSupported(ViObject vi) {
    // get() takes the runtime's mutex for the lookup, so no caller here may already hold it. The
    // pointer it returns is dropped at once; the object is only tested for existence.
    return Runtime::instance().get(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
}

}  // namespace

extern "C" {

ViStatus viReadToFile(ViSession vi, ViConstString, ViUInt32, ViPUInt32 retCnt) {
    // The count is cleared before the handle is checked, so it reads 0 with either error status. A
    // null pointer is accepted.
    if (retCnt)
        *retCnt = 0;
    return notSupported(vi);
}
// The file name is never looked at, so a missing or unreadable file gives the same status as a
// good one.
ViStatus viWriteFromFile(ViSession vi, ViConstString, ViUInt32, ViPUInt32 retCnt) {
    if (retCnt)
        *retCnt = 0;
    return notSupported(vi);
}

// Formatted I/O is left to the client (PyVISA and Parlanto format themselves).
ViStatus viPrintf(ViSession vi, ViConstString, ...) {
    return notSupported(vi);
}
// The va_list is not consumed; ending it stays with the caller.
ViStatus viVPrintf(ViSession vi, ViConstString, va_list) {
    return notSupported(vi);
}
// The buffer is left as it was, without even a terminating zero, so a caller must check the status
// before using it as a string.
ViStatus viSPrintf(ViSession vi, ViPBuf, ViConstString, ...) {
    return notSupported(vi);
}
ViStatus viVSPrintf(ViSession vi, ViPBuf, ViConstString, va_list) {
    return notSupported(vi);
}
// The variables behind the format keep their old values, because the argument list is never
// walked.
ViStatus viScanf(ViSession vi, ViConstString, ...) {
    return notSupported(vi);
}
ViStatus viVScanf(ViSession vi, ViConstString, va_list) {
    return notSupported(vi);
}
// Although this would only parse memory, vi is still looked up: a closed session gives
// VI_ERROR_INV_OBJECT here as well.
ViStatus viSScanf(ViSession vi, ViConstBuf, ViConstString, ...) {
    return notSupported(vi);
}
ViStatus viVSScanf(ViSession vi, ViConstBuf, ViConstString, va_list) {
    return notSupported(vi);
}
// Nothing is sent before the refusal, so no reply is left waiting in the instrument.
ViStatus viQueryf(ViSession vi, ViConstString, ViConstString, ...) {
    return notSupported(vi);
}
ViStatus viVQueryf(ViSession vi, ViConstString, ViConstString, va_list) {
    return notSupported(vi);
}

// Register-based (memory) I/O: none of our interfaces maps memory.
ViStatus viIn8(ViSession vi, ViUInt16, ViBusAddress, ViPUInt8) {
    // The output value is not written; the status alone tells the caller that nothing was read.
    // The viPeek functions return void and store a zero instead.
    return notSupported(vi);
}
ViStatus viOut8(ViSession vi, ViUInt16, ViBusAddress, ViUInt8) {
    return notSupported(vi);
}
ViStatus viIn16(ViSession vi, ViUInt16, ViBusAddress, ViPUInt16) {
    return notSupported(vi);
}
ViStatus viOut16(ViSession vi, ViUInt16, ViBusAddress, ViUInt16) {
    return notSupported(vi);
}
ViStatus viIn32(ViSession vi, ViUInt16, ViBusAddress, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viOut32(ViSession vi, ViUInt16, ViBusAddress, ViUInt32) {
    return notSupported(vi);
}
ViStatus viIn64(ViSession vi, ViUInt16, ViBusAddress, ViPUInt64) {
    return notSupported(vi);
}
ViStatus viOut64(ViSession vi, ViUInt16, ViBusAddress, ViUInt64) {
    return notSupported(vi);
}
// The Ex forms differ in taking a ViBusAddress64; the address is ignored in both.
ViStatus viIn8Ex(ViSession vi, ViUInt16, ViBusAddress64, ViPUInt8) {
    return notSupported(vi);
}
ViStatus viOut8Ex(ViSession vi, ViUInt16, ViBusAddress64, ViUInt8) {
    return notSupported(vi);
}
ViStatus viIn16Ex(ViSession vi, ViUInt16, ViBusAddress64, ViPUInt16) {
    return notSupported(vi);
}
ViStatus viOut16Ex(ViSession vi, ViUInt16, ViBusAddress64, ViUInt16) {
    return notSupported(vi);
}
ViStatus viIn32Ex(ViSession vi, ViUInt16, ViBusAddress64, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viOut32Ex(ViSession vi, ViUInt16, ViBusAddress64, ViUInt32) {
    return notSupported(vi);
}
ViStatus viIn64Ex(ViSession vi, ViUInt16, ViBusAddress64, ViPUInt64) {
    return notSupported(vi);
}
ViStatus viOut64Ex(ViSession vi, ViUInt16, ViBusAddress64, ViUInt64) {
    return notSupported(vi);
}
// The length is not examined, so even a zero-length move is refused instead of succeeding as an
// empty one.
ViStatus viMoveIn8(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt8) {
    return notSupported(vi);
}
ViStatus viMoveOut8(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt8) {
    return notSupported(vi);
}
ViStatus viMoveIn16(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt16) {
    return notSupported(vi);
}
ViStatus viMoveOut16(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt16) {
    return notSupported(vi);
}
ViStatus viMoveIn32(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viMoveOut32(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viMoveIn64(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt64) {
    return notSupported(vi);
}
ViStatus viMoveOut64(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViPUInt64) {
    return notSupported(vi);
}
ViStatus viMove(ViSession vi, ViUInt16, ViBusAddress, ViUInt16, ViUInt16, ViBusAddress, ViUInt16,
                ViBusSize) {
    return notSupported(vi);
}
ViStatus viMoveAsync(ViSession vi, ViUInt16, ViBusAddress, ViUInt16, ViUInt16, ViBusAddress,
                     ViUInt16, ViBusSize, ViPJobId jobId) {
    // VI_NULL marks that no job was started: real job IDs come from Runtime::newId() and begin at
    // 0x100 or above. No completion event will follow, so a caller must not wait for one.
    if (jobId)
        *jobId = VI_NULL;
    return notSupported(vi);
}
ViStatus viMoveIn8Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt8) {
    return notSupported(vi);
}
ViStatus viMoveOut8Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt8) {
    return notSupported(vi);
}
ViStatus viMoveIn16Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt16) {
    return notSupported(vi);
}
ViStatus viMoveOut16Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt16) {
    return notSupported(vi);
}
ViStatus viMoveIn32Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viMoveOut32Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viMoveIn64Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt64) {
    return notSupported(vi);
}
ViStatus viMoveOut64Ex(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViPUInt64) {
    return notSupported(vi);
}
ViStatus viMoveEx(ViSession vi, ViUInt16, ViBusAddress64, ViUInt16, ViUInt16, ViBusAddress64,
                  ViUInt16, ViBusSize) {
    return notSupported(vi);
}
ViStatus viMoveAsyncEx(ViSession vi, ViUInt16, ViBusAddress64, ViUInt16, ViUInt16, ViBusAddress64,
                       ViUInt16, ViBusSize, ViPJobId jobId) {
    if (jobId)
        *jobId = VI_NULL;
    return notSupported(vi);
}
ViStatus viMapAddress(ViSession vi, ViUInt16, ViBusAddress, ViBusSize, ViBoolean, ViAddr,
                      ViPAddr address) {
    // A caller that ignores the status finds a null pointer here, not whatever its variable held
    // before.
    if (address)
        *address = nullptr;
    return notSupported(vi);
}
ViStatus viMapAddressEx(ViSession vi, ViUInt16, ViBusAddress64, ViBusSize, ViBoolean, ViAddr,
                        ViPAddr address) {
    if (address)
        *address = nullptr;
    return notSupported(vi);
}
// Since no mapping is ever made, a live handle gets the general VI_ERROR_NSUP_OPER, not a status
// about a missing mapping.
ViStatus viUnmapAddress(ViSession vi) {
    return notSupported(vi);
}
// Without a mapped window there is nothing to peek at; reads give zero.
void viPeek8(ViSession, ViAddr, ViPUInt8 val8) {
    // With no status to return, the session is not checked: a closed handle also yields 0. The
    // address is never dereferenced.
    if (val8)
        *val8 = 0;
}
// The value is dropped and the address is not touched, even if it points to valid memory.
void viPoke8(ViSession, ViAddr, ViUInt8) {}
void viPeek16(ViSession, ViAddr, ViPUInt16 val16) {
    if (val16)
        *val16 = 0;
}
void viPoke16(ViSession, ViAddr, ViUInt16) {}
void viPeek32(ViSession, ViAddr, ViPUInt32 val32) {
    if (val32)
        *val32 = 0;
}
void viPoke32(ViSession, ViAddr, ViUInt32) {}
void viPeek64(ViSession, ViAddr, ViPUInt64 val64) {
    if (val64)
        *val64 = 0;
}
void viPoke64(ViSession, ViAddr, ViUInt64) {}
ViStatus viMemAlloc(ViSession vi, ViBusSize, ViPBusAddress offset) {
    // Zero is only a filler here and not an offset that may be used; the status decides.
    if (offset)
        *offset = 0;
    return notSupported(vi);
}
ViStatus viMemFree(ViSession vi, ViBusAddress) {
    return notSupported(vi);
}
ViStatus viMemAllocEx(ViSession vi, ViBusSize, ViPBusAddress64 offset) {
    if (offset)
        *offset = 0;
    return notSupported(vi);
}
ViStatus viMemFreeEx(ViSession vi, ViBusAddress64) {
    return notSupported(vi);
}

// Bus-level operations our backends cannot perform.
ViStatus viGpibControlATN(ViSession vi, ViUInt16) {
    return notSupported(vi);
}
ViStatus viGpibSendIFC(ViSession vi) {
    return notSupported(vi);
}
ViStatus viGpibCommand(ViSession vi, ViConstBuf, ViUInt32, ViPUInt32 retCnt) {
    // Zero tells the caller that no command byte went out on the bus.
    if (retCnt)
        *retCnt = 0;
    return notSupported(vi);
}
ViStatus viGpibPassControl(ViSession vi, ViUInt16, ViUInt16) {
    return notSupported(vi);
}
// The response pointer is not written, unlike the counts and job IDs elsewhere, so its target is
// meaningless after the call.
ViStatus viVxiCommandQuery(ViSession vi, ViUInt16, ViUInt32, ViPUInt32) {
    return notSupported(vi);
}
ViStatus viAssertUtilSignal(ViSession vi, ViUInt16) {
    return notSupported(vi);
}
ViStatus viAssertIntrSignal(ViSession vi, ViInt16, ViUInt32) {
    return notSupported(vi);
}
ViStatus viMapTrigger(ViSession vi, ViInt16, ViInt16, ViUInt16) {
    return notSupported(vi);
}
ViStatus viUnmapTrigger(ViSession vi, ViInt16, ViInt16) {
    return notSupported(vi);
}
ViStatus viUsbControlOut(ViSession vi, ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViConstBuf) {
    return notSupported(vi);
}
ViStatus viUsbControlIn(ViSession vi, ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViPBuf,
                        ViPUInt16 retCnt) {
    // Only the count is cleared; the data buffer keeps its old content, and a count of 0 says none
    // of it is a reply.
    if (retCnt)
        *retCnt = 0;
    return notSupported(vi);
}

}  // extern "C"
