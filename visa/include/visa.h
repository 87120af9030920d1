/*
 * visa.h - declarations of the VISA C interface (types, status codes,
 * attributes, constants and functions) as published by the IVI Foundation
 * VISA standard. Written for Parlanto's own runtime, libparlanto-visa.
 *
 * Sizes follow the 64-bit Linux ABI that other VISA clients (for example
 * PyVISA's ctypes binding) expect: 32-bit session handles and status codes,
 * a ViAttrState as wide as a pointer.
 */
#ifndef PARLANTO_VISA_H
#define PARLANTO_VISA_H

#include <stdarg.h>
#include <stdint.h>

#if defined(__GNUC__)
/* Keeps the entry points exported even when the library is built with hidden visibility as its
   default. */
#define _VI_EXPORT __attribute__((visibility("default")))
#else
#define _VI_EXPORT
#endif
#define _VI_FUNC
#define _VI_FUNCC
#define _VI_FUNCH
/* The calling-convention macros above expand to nothing, so the prototypes use the platform's
   ordinary C convention, and this one is a plain pointer star. Client source that spells out these
   macros still compiles. */
#define _VI_PTR *

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ------------------------------------------------------ */
typedef uint64_t ViUInt64;
typedef int64_t ViInt64;
typedef uint32_t ViUInt32;
/* Signed, which ViStatus below relies on to tell errors from successes. */
typedef int32_t ViInt32;
typedef uint16_t ViUInt16;
typedef int16_t ViInt16;
typedef uint8_t ViUInt8;
typedef int8_t ViInt8;
typedef char ViChar;
/* Unsigned, unlike ViChar, whose signedness follows the compiler. Byte buffers and text are thus
   different pointer types, and a caller reading into a char array has to cast, as idn_query does
   with its reply. */
typedef unsigned char ViByte;
/* Carries both mapped bus addresses and the opaque user pointer that is handed back to an event
   handler. */
typedef void *ViAddr;
typedef float ViReal32;
typedef double ViReal64;

/* The pointer types serve mainly as output parameters: the callee writes exactly the pointed-to
   width, so the caller's variable must have the matching type. */
typedef ViUInt64 *ViPUInt64;
typedef ViInt64 *ViPInt64;
typedef ViUInt32 *ViPUInt32;
typedef ViInt32 *ViPInt32;
typedef ViUInt16 *ViPUInt16;
typedef ViInt16 *ViPInt16;
typedef ViUInt8 *ViPUInt8;
typedef ViInt8 *ViPInt8;
typedef ViChar *ViPChar;
typedef ViByte *ViPByte;
typedef ViAddr *ViPAddr;
typedef ViReal32 *ViPReal32;
typedef ViReal64 *ViPReal64;

/* Two bytes wide, neither the usual one of C's bool nor the four of int. A variable whose address
   is passed for a Boolean result must have this type. */
typedef ViUInt16 ViBoolean;
typedef ViBoolean *ViPBoolean;

/* Already a pointer. ViPBuf below is the same type and not a pointer to a ViBuf, so it breaks the
   pattern of the other ViP names. */
typedef ViPByte ViBuf;
typedef const ViByte *ViConstBuf;
typedef ViPByte ViPBuf;

typedef ViPChar ViString;
/* A separate type is needed because "const ViString" would make the pointer constant and leave the
   characters writable. */
typedef const ViChar *ViConstString;
typedef ViString ViRsrc;
typedef ViConstString ViConstRsrc;
typedef ViString ViKeyId;
typedef ViConstString ViConstKeyId;
typedef ViString ViClass;

/* The sign carries the outcome: errors are negative, plain success is zero, and completion or
   warning codes are positive. Test with "< VI_SUCCESS" instead of "!= VI_SUCCESS". */
typedef ViInt32 ViStatus;
typedef ViStatus *ViPStatus;
typedef ViUInt32 ViVersion;
typedef ViVersion *ViPVersion;
/* Sessions, events and find lists are all this one 32-bit integer type. That lets viClose and
   viGetAttribute take each of them, but the compiler cannot notice when one is passed for another. */
typedef ViUInt32 ViObject;
typedef ViObject *ViPObject;
typedef ViObject ViSession;
typedef ViSession *ViPSession;
typedef ViUInt32 ViAttr;
typedef ViObject ViEvent;
typedef ViEvent *ViPEvent;
typedef ViUInt32 ViEventType;
typedef ViEventType *ViPEventType;
typedef ViUInt32 *ViPAttr;
typedef ViUInt32 ViEventFilter;
typedef ViObject ViFindList;
typedef ViFindList *ViPFindList;
typedef ViUInt32 ViAccessMode;
typedef ViAccessMode *ViPAccessMode;
typedef ViUInt32 ViJobId;
typedef ViJobId *ViPJobId;
/* Attribute values, bus addresses and sizes take the width of a pointer. */
#if defined(_WIN64) || defined(__LP64__) || defined(_LP64)
#define _VI_64BIT_TARGET 1
/* Wide enough to carry a pointer through viSetAttribute, which VI_ATTR_USER_DATA depends on. */
typedef ViUInt64 ViAttrState;
typedef ViUInt64 ViBusAddress;
typedef ViUInt64 ViBusSize;
#else
/* In this branch _VI_64BIT_TARGET stays undefined, which also selects the 32-bit user-data
   attribute further down. The two choices must agree. */
typedef ViUInt32 ViAttrState;
typedef ViUInt32 ViBusAddress;
typedef ViUInt32 ViBusSize;
#endif
/* 64 bits on every target, unlike ViBusAddress. The functions ending in Ex take it, so a 32-bit
   program can still name an offset above 4 GiB. */
typedef ViUInt64 ViBusAddress64;
typedef ViBusAddress *ViPBusAddress;
typedef ViBusAddress64 *ViPBusAddress64;
typedef ViBusSize *ViPBusSize;
typedef ViUInt16 ViKeyId16;

/* userHandle is the value given to viInstallHandler, returned unchanged. The event context is
   valid only during the call: the runtime closes it afterwards, so a handler must not close it or
   keep it. */
typedef ViStatus(_VI_FUNCH *ViHndlr)(ViSession vi, ViEventType eventType, ViEvent event,
                                     ViAddr userHandle);

/* ---- Basic values ----------------------------------------------------- */
#define VI_NULL 0
#define VI_TRUE 1
#define VI_FALSE 0

/* Packed as 12 bits major, 12 bits minor and 8 bits sub-minor: 0x005, 0x008 and 0x00 read as
   5.8.0. */
#define VI_SPEC_VERSION (0x00500800UL)

/* Counts the terminating zero, so a name has at most 255 characters. The USB-TMC backend shortens
   long serial numbers to stay within that. */
#define VI_FIND_BUFLEN 256
/* Lies outside the range of real secondary addresses, which leaves 0 usable as an address. */
#define VI_NO_SEC_ADDR 0xFFFF
#define VI_NULL_STRING ""

/* The interface type numbers that viParseRsrc returns and VI_ATTR_INTF_TYPE reports. */
#define VI_INTF_GPIB 1
#define VI_INTF_VXI 2
#define VI_INTF_GPIB_VXI 3
#define VI_INTF_ASRL 4
#define VI_INTF_PXI 5
#define VI_INTF_TCPIP 6
#define VI_INTF_USB 7

/* Values for VI_ATTR_IO_PROT. The USB-TMC backend accepts only VI_PROT_NORMAL and answers the
   others with VI_ERROR_NSUP_ATTR_STATE. */
#define VI_PROT_NORMAL 1
#define VI_PROT_FDC 2
#define VI_PROT_HS488 3
#define VI_PROT_4882_STRS 4
#define VI_PROT_USBTMC_VENDOR 5

/* Access modes for viOpen. VI_LOAD_CONFIG is a bit of its own and can be added to a lock: an
   exclusive lock with stored configuration is 1 | 4 = 5. */
#define VI_NO_LOCK 0
#define VI_EXCLUSIVE_LOCK 1
#define VI_SHARED_LOCK 2
#define VI_LOAD_CONFIG 4

#define VI_TMO_IMMEDIATE 0L
/* Time-outs are in milliseconds, and this is the largest ViUInt32. The longest finite wait is
   therefore 0xFFFFFFFE ms, about 49.7 days. */
#define VI_TMO_INFINITE 0xFFFFFFFFUL

/* Each value is a single bit, so one viFlush mask can name several buffers: VI_READ_BUF |
   VI_WRITE_BUF is 3. The DISCARD forms are separate bits, not modifiers to add to the plain ones. */
#define VI_READ_BUF 1
#define VI_WRITE_BUF 2
#define VI_READ_BUF_DISCARD 4
#define VI_WRITE_BUF_DISCARD 8
#define VI_IO_IN_BUF 16
#define VI_IO_OUT_BUF 32
#define VI_IO_IN_BUF_DISCARD 64
#define VI_IO_OUT_BUF_DISCARD 128

/* Plain numbers and not bits: 3 means disabled, not the first two modes together. */
#define VI_FLUSH_ON_ACCESS 1
#define VI_FLUSH_WHEN_FULL 2
#define VI_FLUSH_DISABLE 3

#define VI_ASRL_PAR_NONE 0
#define VI_ASRL_PAR_ODD 1
#define VI_ASRL_PAR_EVEN 2
#define VI_ASRL_PAR_MARK 3
#define VI_ASRL_PAR_SPACE 4

/* Stop bits are given in tenths, so 15 stands for one and a half. */
#define VI_ASRL_STOP_ONE 10
#define VI_ASRL_STOP_ONE5 15
#define VI_ASRL_STOP_TWO 20

/* The flow-control values are bits and may be combined where the port allows it: XON/XOFF with
   RTS/CTS is 1 | 2 = 3. */
#define VI_ASRL_FLOW_NONE 0
#define VI_ASRL_FLOW_XON_XOFF 1
#define VI_ASRL_FLOW_RTS_CTS 2
#define VI_ASRL_FLOW_DTR_DSR 4

#define VI_ASRL_END_NONE 0
#define VI_ASRL_END_LAST_BIT 1
/* Relies on the character in VI_ATTR_TERMCHAR, so set that as well when choosing this mode. */
#define VI_ASRL_END_TERMCHAR 2
#define VI_ASRL_END_BREAK 3

/* The RS-485 modes count from 0 and the RS-232 modes from 128, so bit 7 tells the two families
   apart. */
#define VI_ASRL_WIRE_485_4 0
#define VI_ASRL_WIRE_485_2_DTR_ECHO 1
#define VI_ASRL_WIRE_485_2_DTR_CTRL 2
#define VI_ASRL_WIRE_485_2_AUTO 3
#define VI_ASRL_WIRE_232_DTE 128
#define VI_ASRL_WIRE_232_DCE 129
#define VI_ASRL_WIRE_232_AUTO 130

#define VI_STATE_ASSERTED 1
#define VI_STATE_UNASSERTED 0
/* Negative, so read line states into a signed 16-bit variable. In an unsigned one the value
   appears as 65535 and a comparison with -1 fails. */
#define VI_STATE_UNKNOWN (-1)

/* Negative too, which is why the trigger parameters of viMapTrigger are ViInt16, while
   viAssertTrigger takes its protocol as ViUInt16. */
#define VI_TRIG_SW (-1)
#define VI_TRIG_PROT_DEFAULT 0
#define VI_TRIG_PROT_ON 1
#define VI_TRIG_PROT_OFF 2
#define VI_TRIG_PROT_SYNC 5

/* Separate modes, not flags. The number passes through whole to the backend, where the USB-TMC
   link interprets it. */
#define VI_GPIB_REN_DEASSERT 0
#define VI_GPIB_REN_ASSERT 1
#define VI_GPIB_REN_DEASSERT_GTL 2
#define VI_GPIB_REN_ASSERT_ADDRESS 3
#define VI_GPIB_REN_ASSERT_LLO 4
#define VI_GPIB_REN_ASSERT_ADDRESS_LLO 5
#define VI_GPIB_REN_ADDRESS_GTL 6

#define VI_GPIB_ATN_DEASSERT 0
#define VI_GPIB_ATN_ASSERT 1
#define VI_GPIB_ATN_DEASSERT_HANDSHAKE 2
#define VI_GPIB_ATN_ASSERT_IMMEDIATE 3

/* Mechanisms are bits: queue and handler together are 1 | 2 = 3. VI_HNDLR and VI_SUSPEND_HNDLR
   exclude each other, as events are either delivered to the handler or held back from it. */
#define VI_QUEUE 1
#define VI_HNDLR 2
#define VI_SUSPEND_HNDLR 4
/* Meant for disabling or discarding across the mechanisms. It is not a way to enable them, since
   it would include both handler modes. */
#define VI_ALL_MECH 0xFFFF

/* Passed to viUninstallHandler in place of a function, it matches handlers by their userHandle
   alone. */
#define VI_ANY_HNDLR 0

#define VI_UTIL_ASSERT_SYSRESET 1
#define VI_UTIL_ASSERT_SYSFAIL 2
#define VI_UTIL_DEASSERT_SYSFAIL 3

/* Names the process's own memory. For a viMove operand in this space the offset is a pointer
   converted to an integer. */
#define VI_LOCAL_SPACE 0
#define VI_A16_SPACE 1
#define VI_A24_SPACE 2
#define VI_A32_SPACE 3
#define VI_A64_SPACE 4

/* Each width equals its size in bytes, so a block's byte count is elements times width: 10
   elements of VI_WIDTH_32 take 40 bytes. */
#define VI_WIDTH_8 1
#define VI_WIDTH_16 2
#define VI_WIDTH_32 4
#define VI_WIDTH_64 8

#define VI_BIG_ENDIAN 0
#define VI_LITTLE_ENDIAN 1
#define VI_DATA_PRIV 0
#define VI_DATA_NPRIV 1
#define VI_PROG_PRIV 2
#define VI_PROG_NPRIV 3

/* ---- Completion and warning codes ------------------------------------- */
#define VI_SUCCESS 0L
/* These codes are positive and mean the call worked. A caller that compares with VI_SUCCESS alone
   would take them for failures. */
#define VI_SUCCESS_EVENT_EN 0x3FFF0002L
#define VI_SUCCESS_EVENT_DIS 0x3FFF0003L
#define VI_SUCCESS_QUEUE_EMPTY 0x3FFF0004L
/* The read stopped at the termination character. It needs VI_ATTR_TERMCHAR_EN to be on. */
#define VI_SUCCESS_TERM_CHAR 0x3FFF0005L
/* The read filled the caller's buffer before the message ended. More data may be waiting, so read
   again before sending the next command. */
#define VI_SUCCESS_MAX_CNT 0x3FFF0006L
#define VI_SUCCESS_DEV_NPRESENT 0x3FFF007DL
#define VI_SUCCESS_TRIG_MAPPED 0x3FFF007EL
/* Returned with an event from viWaitOnEvent when further events of the requested type are still
   queued. */
#define VI_SUCCESS_QUEUE_NEMPTY 0x3FFF0080L
/* A handler returns this to keep the handlers installed before it from being called for the same
   event. */
#define VI_SUCCESS_NCHAIN 0x3FFF0098L
/* The nested codes report that the session already held a lock. Each successful viLock needs its
   own viUnlock before the resource is free. */
#define VI_SUCCESS_NESTED_SHARED 0x3FFF0099L
#define VI_SUCCESS_NESTED_EXCLUSIVE 0x3FFF009AL
#define VI_SUCCESS_SYNC 0x3FFF009BL

#define VI_WARN_QUEUE_OVERFLOW 0x3FFF000CL
#define VI_WARN_CONFIG_NLOADED 0x3FFF0077L
#define VI_WARN_NULL_OBJECT 0x3FFF0082L
#define VI_WARN_NSUP_ATTR_STATE 0x3FFF0084L
#define VI_WARN_UNKNOWN_STATUS 0x3FFF0085L
#define VI_WARN_NSUP_BUF 0x3FFF0088L
#define VI_WARN_EXT_FUNC_NIMPL 0x3FFF00A9L

/* ---- Error codes ------------------------------------------------------ */
#define _VI_ERROR (-2147483647L - 1)
/* Adds the code to the smallest 32-bit value, which sets the sign bit. VI_ERROR_TMO is -2147483648
   + 0x3FFF0015 = -1073807339, or 0xBFFF0015 as bits. The base is written as a subtraction because
   2147483648 does not fit a 32-bit long, and the minus sign would be applied too late. */
#define _VI_ERR(code) ((ViStatus)(_VI_ERROR + (code)))

#define VI_ERROR_SYSTEM_ERROR _VI_ERR(0x3FFF0000L)
#define VI_ERROR_INV_OBJECT _VI_ERR(0x3FFF000EL)
/* The same number as VI_ERROR_INV_OBJECT, so a switch cannot have a case for both. */
#define VI_ERROR_INV_SESSION _VI_ERR(0x3FFF000EL)
/* Concerns VISA locks taken by another session. An interface held at the USB level gives
   VI_ERROR_RSRC_BUSY instead. */
#define VI_ERROR_RSRC_LOCKED _VI_ERR(0x3FFF000FL)
#define VI_ERROR_INV_EXPR _VI_ERR(0x3FFF0010L)
/* viFindRsrc returns this when nothing matches, so an empty bench is an error and not a count of
   zero. The USB-TMC backend also uses it for an outdated token and for a device unplugged while
   opening. */
#define VI_ERROR_RSRC_NFOUND _VI_ERR(0x3FFF0011L)
#define VI_ERROR_INV_RSRC_NAME _VI_ERR(0x3FFF0012L)
#define VI_ERROR_INV_ACC_MODE _VI_ERR(0x3FFF0013L)
#define VI_ERROR_TMO _VI_ERR(0x3FFF0015L)
#define VI_ERROR_CLOSING_FAILED _VI_ERR(0x3FFF0016L)
#define VI_ERROR_INV_DEGREE _VI_ERR(0x3FFF001BL)
#define VI_ERROR_INV_JOB_ID _VI_ERR(0x3FFF001CL)
#define VI_ERROR_NSUP_ATTR _VI_ERR(0x3FFF001DL)
#define VI_ERROR_NSUP_ATTR_STATE _VI_ERR(0x3FFF001EL)
/* Differs from VI_ERROR_NSUP_ATTR: here the attribute is known, but the value offered for it is
   refused. */
#define VI_ERROR_ATTR_READONLY _VI_ERR(0x3FFF001FL)
#define VI_ERROR_INV_LOCK_TYPE _VI_ERR(0x3FFF0020L)
#define VI_ERROR_INV_ACCESS_KEY _VI_ERR(0x3FFF0021L)
#define VI_ERROR_INV_EVENT _VI_ERR(0x3FFF0026L)
#define VI_ERROR_INV_MECH _VI_ERR(0x3FFF0027L)
/* Enabling VI_HNDLR before a handler is installed leads here; install first, then enable. */
#define VI_ERROR_HNDLR_NINSTALLED _VI_ERR(0x3FFF0028L)
#define VI_ERROR_INV_HNDLR_REF _VI_ERR(0x3FFF0029L)
#define VI_ERROR_INV_CONTEXT _VI_ERR(0x3FFF002AL)
#define VI_ERROR_QUEUE_OVERFLOW _VI_ERR(0x3FFF002DL)
#define VI_ERROR_NENABLED _VI_ERR(0x3FFF002FL)
#define VI_ERROR_ABORT _VI_ERR(0x3FFF0030L)
#define VI_ERROR_RAW_WR_PROT_VIOL _VI_ERR(0x3FFF0034L)
#define VI_ERROR_RAW_RD_PROT_VIOL _VI_ERR(0x3FFF0035L)
#define VI_ERROR_OUTP_PROT_VIOL _VI_ERR(0x3FFF0036L)
#define VI_ERROR_INP_PROT_VIOL _VI_ERR(0x3FFF0037L)
#define VI_ERROR_BERR _VI_ERR(0x3FFF0038L)
#define VI_ERROR_IN_PROGRESS _VI_ERR(0x3FFF0039L)
#define VI_ERROR_INV_SETUP _VI_ERR(0x3FFF003AL)
#define VI_ERROR_QUEUE_ERROR _VI_ERR(0x3FFF003BL)
#define VI_ERROR_ALLOC _VI_ERR(0x3FFF003CL)
#define VI_ERROR_INV_MASK _VI_ERR(0x3FFF003DL)
/* The general transport failure. The USB-TMC backend maps USB results without a closer match to it
   and returns it when flushing a lost device. */
#define VI_ERROR_IO _VI_ERR(0x3FFF003EL)
#define VI_ERROR_INV_FMT _VI_ERR(0x3FFF003FL)
#define VI_ERROR_NSUP_FMT _VI_ERR(0x3FFF0041L)
#define VI_ERROR_LINE_IN_USE _VI_ERR(0x3FFF0042L)
#define VI_ERROR_LINE_NRESERVED _VI_ERR(0x3FFF0043L)
#define VI_ERROR_NSUP_MODE _VI_ERR(0x3FFF0046L)
#define VI_ERROR_SRQ_NOCCURRED _VI_ERR(0x3FFF004AL)
#define VI_ERROR_INV_SPACE _VI_ERR(0x3FFF004EL)
#define VI_ERROR_INV_OFFSET _VI_ERR(0x3FFF0051L)
#define VI_ERROR_INV_WIDTH _VI_ERR(0x3FFF0052L)
#define VI_ERROR_NSUP_OFFSET _VI_ERR(0x3FFF0054L)
#define VI_ERROR_NSUP_VAR_WIDTH _VI_ERR(0x3FFF0055L)
#define VI_ERROR_WINDOW_NMAPPED _VI_ERR(0x3FFF0057L)
#define VI_ERROR_RESP_PENDING _VI_ERR(0x3FFF0059L)
#define VI_ERROR_NLISTENERS _VI_ERR(0x3FFF005FL)
#define VI_ERROR_NCIC _VI_ERR(0x3FFF0060L)
#define VI_ERROR_NSYS_CNTLR _VI_ERR(0x3FFF0061L)
/* The resource itself lacks the operation, for example a trigger on a plain USBTMC interface
   without USB488. */
#define VI_ERROR_NSUP_OPER _VI_ERR(0x3FFF0067L)
#define VI_ERROR_INTR_PENDING _VI_ERR(0x3FFF0068L)
#define VI_ERROR_ASRL_PARITY _VI_ERR(0x3FFF006AL)
#define VI_ERROR_ASRL_FRAMING _VI_ERR(0x3FFF006BL)
#define VI_ERROR_ASRL_OVERRUN _VI_ERR(0x3FFF006CL)
#define VI_ERROR_TRIG_NMAPPED _VI_ERR(0x3FFF006EL)
#define VI_ERROR_NSUP_ALIGN_OFFSET _VI_ERR(0x3FFF0070L)
#define VI_ERROR_USER_BUF _VI_ERR(0x3FFF0071L)
/* For USB-TMC this means the transport reported the interface or device as in use, typically by
   another program. */
#define VI_ERROR_RSRC_BUSY _VI_ERR(0x3FFF0072L)
#define VI_ERROR_NSUP_WIDTH _VI_ERR(0x3FFF0076L)
#define VI_ERROR_INV_PARAMETER _VI_ERR(0x3FFF0078L)
#define VI_ERROR_INV_PROT _VI_ERR(0x3FFF0079L)
#define VI_ERROR_INV_SIZE _VI_ERR(0x3FFF007BL)
#define VI_ERROR_WINDOW_MAPPED _VI_ERR(0x3FFF0080L)
#define VI_ERROR_NIMPL_OPER _VI_ERR(0x3FFF0081L)
#define VI_ERROR_INV_LENGTH _VI_ERR(0x3FFF0083L)
#define VI_ERROR_INV_MODE _VI_ERR(0x3FFF0091L)
#define VI_ERROR_SESN_NLOCKED _VI_ERR(0x3FFF009CL)
#define VI_ERROR_MEM_NSHARED _VI_ERR(0x3FFF009DL)
#define VI_ERROR_LIBRARY_NFOUND _VI_ERR(0x3FFF009EL)
#define VI_ERROR_NSUP_INTR _VI_ERR(0x3FFF009FL)
#define VI_ERROR_INV_LINE _VI_ERR(0x3FFF00A0L)
#define VI_ERROR_FILE_ACCESS _VI_ERR(0x3FFF00A1L)
#define VI_ERROR_FILE_IO _VI_ERR(0x3FFF00A2L)
#define VI_ERROR_NSUP_LINE _VI_ERR(0x3FFF00A3L)
#define VI_ERROR_NSUP_MECH _VI_ERR(0x3FFF00A4L)
#define VI_ERROR_INTF_NUM_NCONFIG _VI_ERR(0x3FFF00A5L)
#define VI_ERROR_CONN_LOST _VI_ERR(0x3FFF00A6L)
#define VI_ERROR_MACHINE_NAVAIL _VI_ERR(0x3FFF00A7L)
/* On Linux a USB device commonly gives this when the user has no write access to its device node,
   although the device is listed. */
#define VI_ERROR_NPERMISSION _VI_ERR(0x3FFF00A8L)

/* ---- Attributes ------------------------------------------------------- */
#define VI_ATTR_RSRC_CLASS (0xBFFF0001UL)
/* Bit 31 marks the text attributes: their ids begin with 0xBFFF, the others with 0x3FFF. For a
   text attribute viGetAttribute fills a character array, for which 256 bytes is the customary
   size. */
#define VI_ATTR_RSRC_NAME (0xBFFF0002UL)
#define VI_ATTR_RSRC_IMPL_VERSION (0x3FFF0003UL)
#define VI_ATTR_RSRC_LOCK_STATE (0x3FFF0004UL)
#define VI_ATTR_MAX_QUEUE_LENGTH (0x3FFF0005UL)
#define VI_ATTR_USER_DATA_32 (0x3FFF0007UL)
#define VI_ATTR_USER_DATA_64 (0x3FFF000AUL)
#ifdef _VI_64BIT_TARGET
/* The alias follows the width of ViAttrState, so a pointer stored as user data comes back whole. */
#define VI_ATTR_USER_DATA VI_ATTR_USER_DATA_64
#else
/* Here ViAttrState has 32 bits, which still holds a pointer on such a target. */
#define VI_ATTR_USER_DATA VI_ATTR_USER_DATA_32
#endif
#define VI_ATTR_SEND_END_EN (0x3FFF0016UL)
/* Has no effect on reads until VI_ATTR_TERMCHAR_EN is set; the character and its switch are
   separate attributes. */
#define VI_ATTR_TERMCHAR (0x3FFF0018UL)
/* Milliseconds, applied to later I/O on the session. It is independent of the timeout argument of
   viOpen. */
#define VI_ATTR_TMO_VALUE (0x3FFF001AUL)
#define VI_ATTR_GPIB_READDR_EN (0x3FFF001BUL)
#define VI_ATTR_IO_PROT (0x3FFF001CUL)
#define VI_ATTR_DMA_ALLOW_EN (0x3FFF001EUL)
#define VI_ATTR_ASRL_BAUD (0x3FFF0021UL)
#define VI_ATTR_ASRL_DATA_BITS (0x3FFF0022UL)
#define VI_ATTR_ASRL_PARITY (0x3FFF0023UL)
#define VI_ATTR_ASRL_STOP_BITS (0x3FFF0024UL)
#define VI_ATTR_ASRL_FLOW_CNTRL (0x3FFF0025UL)
#define VI_ATTR_RD_BUF_OPER_MODE (0x3FFF002AUL)
/* Read-only; viSetBuf changes the size. */
#define VI_ATTR_RD_BUF_SIZE (0x3FFF002BUL)
#define VI_ATTR_WR_BUF_OPER_MODE (0x3FFF002DUL)
#define VI_ATTR_WR_BUF_SIZE (0x3FFF002EUL)
#define VI_ATTR_SUPPRESS_END_EN (0x3FFF0036UL)
#define VI_ATTR_TERMCHAR_EN (0x3FFF0038UL)
#define VI_ATTR_GPIB_ATN_STATE (0x3FFF0057UL)
#define VI_ATTR_GPIB_ADDR_STATE (0x3FFF005CUL)
#define VI_ATTR_GPIB_CIC_STATE (0x3FFF005EUL)
#define VI_ATTR_GPIB_NDAC_STATE (0x3FFF0062UL)
#define VI_ATTR_GPIB_SRQ_STATE (0x3FFF0067UL)
#define VI_ATTR_GPIB_SYS_CNTRL_STATE (0x3FFF0068UL)
#define VI_ATTR_GPIB_HS488_CBL_LEN (0x3FFF0069UL)
/* When the device gives no manufacturer text, the USB-TMC backend leaves the answer to the core.
   The same holds for the model name. */
#define VI_ATTR_MANF_NAME (0xBFFF0072UL)
#define VI_ATTR_MODEL_NAME (0xBFFF0077UL)
#define VI_ATTR_ASRL_AVAIL_NUM (0x3FFF00ACUL)
#define VI_ATTR_ASRL_CTS_STATE (0x3FFF00AEUL)
#define VI_ATTR_ASRL_DCD_STATE (0x3FFF00AFUL)
#define VI_ATTR_ASRL_DSR_STATE (0x3FFF00B1UL)
#define VI_ATTR_ASRL_DTR_STATE (0x3FFF00B2UL)
#define VI_ATTR_ASRL_END_IN (0x3FFF00B3UL)
#define VI_ATTR_ASRL_END_OUT (0x3FFF00B4UL)
#define VI_ATTR_ASRL_REPLACE_CHAR (0x3FFF00BEUL)
#define VI_ATTR_ASRL_RI_STATE (0x3FFF00BFUL)
#define VI_ATTR_ASRL_RTS_STATE (0x3FFF00C0UL)
#define VI_ATTR_ASRL_XON_CHAR (0x3FFF00C1UL)
#define VI_ATTR_ASRL_XOFF_CHAR (0x3FFF00C2UL)
#define VI_ATTR_RM_SESSION (0x3FFF00C4UL)
#define VI_ATTR_MANF_ID (0x3FFF00D9UL)
#define VI_ATTR_MODEL_CODE (0x3FFF00DFUL)
/* Text for people to read, not a name that viOpen accepts. */
#define VI_ATTR_INTF_INST_NAME (0xBFFF00E9UL)
#define VI_ATTR_IMMEDIATE_SERV (0x3FFF0100UL)
#define VI_ATTR_INTF_PARENT_NUM (0x3FFF0101UL)
#define VI_ATTR_RSRC_SPEC_VERSION (0x3FFF0170UL)
#define VI_ATTR_INTF_TYPE (0x3FFF0171UL)
#define VI_ATTR_GPIB_PRIMARY_ADDR (0x3FFF0172UL)
#define VI_ATTR_GPIB_SECONDARY_ADDR (0x3FFF0173UL)
#define VI_ATTR_RSRC_MANF_NAME (0xBFFF0174UL)
#define VI_ATTR_RSRC_MANF_ID (0x3FFF0175UL)
#define VI_ATTR_INTF_NUM (0x3FFF0176UL)
#define VI_ATTR_TRIG_ID (0x3FFF0177UL)
/* Despite its name, USB-TMC sessions answer it as well, from the state the link keeps. */
#define VI_ATTR_GPIB_REN_STATE (0x3FFF0181UL)
#define VI_ATTR_GPIB_UNADDR_EN (0x3FFF0184UL)
#define VI_ATTR_DEV_STATUS_BYTE (0x3FFF0189UL)
#define VI_ATTR_FILE_APPEND_EN (0x3FFF0192UL)
#define VI_ATTR_TCPIP_ADDR (0xBFFF0195UL)
#define VI_ATTR_TCPIP_HOSTNAME (0xBFFF0196UL)
#define VI_ATTR_TCPIP_PORT (0x3FFF0197UL)
#define VI_ATTR_TCPIP_DEVICE_NAME (0xBFFF0199UL)
#define VI_ATTR_TCPIP_NODELAY (0x3FFF019AUL)
#define VI_ATTR_TCPIP_KEEPALIVE (0x3FFF019BUL)
#define VI_ATTR_4882_COMPLIANT (0x3FFF019FUL)
#define VI_ATTR_USB_SERIAL_NUM (0xBFFF01A0UL)
#define VI_ATTR_USB_INTFC_NUM (0x3FFF01A1UL)
#define VI_ATTR_USB_PROTOCOL (0x3FFF01A7UL)
#define VI_ATTR_USB_MAX_INTR_SIZE (0x3FFF01AFUL)
#define VI_ATTR_TCPIP_HISLIP_OVERLAP_EN (0x3FFF0300UL)
#define VI_ATTR_TCPIP_HISLIP_VERSION (0x3FFF0301UL)
#define VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB (0x3FFF0302UL)
#define VI_ATTR_TCPIP_IS_HISLIP (0x3FFF0303UL)
#define VI_ATTR_ASRL_BREAK_STATE (0x3FFF01BCUL)
#define VI_ATTR_ASRL_BREAK_LEN (0x3FFF01BDUL)
#define VI_ATTR_ASRL_ALLOW_TRANSMIT (0x3FFF01BEUL)
#define VI_ATTR_ASRL_WIRE_MODE (0x3FFF01BFUL)

/* The attributes from here to VI_ATTR_OPER_NAME belong to event contexts: query them on the event
   from viWaitOnEvent or a handler, not on the session. */
#define VI_ATTR_JOB_ID (0x3FFF4006UL)
#define VI_ATTR_EVENT_TYPE (0x3FFF4010UL)
#define VI_ATTR_RECV_TRIG_ID (0x3FFF4012UL)
/* The outcome of an asynchronous transfer. The return value of viReadAsync only says whether the
   job was accepted. */
#define VI_ATTR_STATUS (0x3FFF4025UL)
#define VI_ATTR_RET_COUNT (0x3FFF4026UL)
#define VI_ATTR_BUFFER (0x3FFF4027UL)
#define VI_ATTR_OPER_NAME (0xBFFF4042UL)

/* ---- Event types ------------------------------------------------------ */
#define VI_EVENT_IO_COMPLETION (0x3FFF2009UL)
/* Bit 31 does not mark text here as it does among the attributes; compare event ids whole. */
#define VI_EVENT_TRIG (0xBFFF200AUL)
/* The USB-TMC backend raises this from its link listener. Follow it with viReadSTB to learn the
   cause and let the device request service again. */
#define VI_EVENT_SERVICE_REQ (0x3FFF200BUL)
#define VI_EVENT_CLEAR (0x3FFF200DUL)
#define VI_EVENT_EXCEPTION (0xBFFF200EUL)
#define VI_EVENT_GPIB_CIC (0x3FFF2012UL)
#define VI_EVENT_GPIB_TALK (0x3FFF2013UL)
#define VI_EVENT_GPIB_LISTEN (0x3FFF2014UL)
#define VI_EVENT_TCPIP_CONNECT (0x3FFF2036UL)
#define VI_EVENT_USB_INTR (0x3FFF2037UL)
/* In viWaitOnEvent it stands for whichever enabled event comes first. It cannot be used to install
   a handler, which needs one specific type. */
#define VI_ALL_ENABLED_EVENTS (0x3FFF7FFFUL)

/* ---- Resource template operations ------------------------------------- */
_VI_EXPORT ViStatus _VI_FUNC viOpenDefaultRM(ViPSession vi);
/* Writes the first match into desc and the total into retCnt; the rest come from viFindNext. In
   the expression "?" matches one character and "*" repeats what precedes it, so "?*INSTR" finds
   names that end in INSTR. Close the find list when done. */
_VI_EXPORT ViStatus _VI_FUNC viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi,
                                        ViPUInt32 retCnt, ViChar desc[]);
/* Call it at most one time fewer than the count, because the first name was already delivered. */
_VI_EXPORT ViStatus _VI_FUNC viFindNext(ViFindList vi, ViChar desc[]);
_VI_EXPORT ViStatus _VI_FUNC viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                         ViPUInt16 intfNum);
/* Resolves an alias to its full name without opening a session. The text outputs have no size
   arguments, so each buffer must be large enough beforehand. */
_VI_EXPORT ViStatus _VI_FUNC viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName,
                                           ViPUInt16 intfType, ViPUInt16 intfNum,
                                           ViChar rsrcClass[], ViChar expandedUnaliasedName[],
                                           ViChar aliasIfExists[]);
/* The timeout, in milliseconds, covers the opening only; later transfers use VI_ATTR_TMO_VALUE.
   That is why idn_query gives 2000 twice. */
_VI_EXPORT ViStatus _VI_FUNC viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode,
                                    ViUInt32 timeout, ViPSession vi);
/* Takes sessions, find lists and event contexts. Closing the resource manager session also closes
   the sessions opened through it. */
_VI_EXPORT ViStatus _VI_FUNC viClose(ViObject vi);
/* The value travels in the argument itself, widened to ViAttrState. */
_VI_EXPORT ViStatus _VI_FUNC viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue);
/* The pointer is untyped, so the compiler cannot check it: the variable must have the attribute's
   own type, or the write is too wide or too narrow. */
_VI_EXPORT ViStatus _VI_FUNC viGetAttribute(ViObject vi, ViAttr attrName, void *attrValue);
/* There is no length argument; supply at least 256 characters. */
_VI_EXPORT ViStatus _VI_FUNC viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]);
/* Ends asynchronous jobs. VI_NULL as the job id stands for the calls in progress on that session. */
_VI_EXPORT ViStatus _VI_FUNC viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId);
/* A shared lock uses the key: one session obtains it in accessKey, and others pass it as
   requestedKey to join. Exclusive locks ignore both, and VI_NULL will do. */
_VI_EXPORT ViStatus _VI_FUNC viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout,
                                    ViConstKeyId requestedKey, ViChar accessKey[]);
_VI_EXPORT ViStatus _VI_FUNC viUnlock(ViSession vi);
/* The context argument is reserved and takes VI_NULL. */
_VI_EXPORT ViStatus _VI_FUNC viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                           ViEventFilter context);
/* Stops new events only. Those already queued remain until they are fetched or discarded with
   viDiscardEvents. */
_VI_EXPORT ViStatus _VI_FUNC viDisableEvent(ViSession vi, ViEventType eventType,
                                            ViUInt16 mechanism);
_VI_EXPORT ViStatus _VI_FUNC viDiscardEvents(ViSession vi, ViEventType eventType,
                                             ViUInt16 mechanism);
/* The caller owns the returned event context and must release it with viClose, or contexts pile up
   while the program runs. */
_VI_EXPORT ViStatus _VI_FUNC viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                           ViPEventType outEventType, ViPEvent outContext);
/* Several handlers may be installed for one event type; the latest is called first. */
_VI_EXPORT ViStatus _VI_FUNC viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                              ViAddr userHandle);
/* Both the function and the userHandle must match those given at installation. */
_VI_EXPORT ViStatus _VI_FUNC viUninstallHandler(ViSession vi, ViEventType eventType,
                                                ViHndlr handler, ViAddr userHandle);

/* ---- Basic I/O -------------------------------------------------------- */
_VI_EXPORT ViStatus _VI_FUNC viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* The buffer must stay valid and untouched until the completion event for the job arrives, so a
   local array of a returning function will not do. */
_VI_EXPORT ViStatus _VI_FUNC viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
_VI_EXPORT ViStatus _VI_FUNC viReadToFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                                          ViPUInt32 retCnt);
/* Sends exactly cnt bytes without looking for a terminating zero: "*IDN?\n" is 6. retCnt may be
   VI_NULL, as in idn_query. */
_VI_EXPORT ViStatus _VI_FUNC viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
_VI_EXPORT ViStatus _VI_FUNC viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt,
                                          ViPJobId jobId);
_VI_EXPORT ViStatus _VI_FUNC viWriteFromFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                                             ViPUInt32 retCnt);
_VI_EXPORT ViStatus _VI_FUNC viAssertTrigger(ViSession vi, ViUInt16 protocol);
/* The status byte arrives in a 16-bit variable and only the low 8 bits count. Bit 6 (0x40) is the
   service request. */
_VI_EXPORT ViStatus _VI_FUNC viReadSTB(ViSession vi, ViPUInt16 status);
/* Clears the device's input and output and also discards the session's formatted I/O buffers, so
   unsent viPrintf text is lost. */
_VI_EXPORT ViStatus _VI_FUNC viClear(ViSession vi);

/* ---- Formatted and buffered I/O --------------------------------------- */
_VI_EXPORT ViStatus _VI_FUNC viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size);
_VI_EXPORT ViStatus _VI_FUNC viFlush(ViSession vi, ViUInt16 mask);
/* Shares its buffer with viPrintf. Flush before switching to viWrite, which bypasses the buffer
   and could overtake text still waiting in it. */
_VI_EXPORT ViStatus _VI_FUNC viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt,
                                        ViPUInt32 retCnt);
/* Shares the read buffer with viScanf: bytes left there are not seen by viRead. */
_VI_EXPORT ViStatus _VI_FUNC viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
_VI_EXPORT ViStatus _VI_FUNCC viPrintf(ViSession vi, ViConstString writeFmt, ...);
/* The va_list is used up by the call; a caller that needs the arguments again must make a va_copy
   first. */
_VI_EXPORT ViStatus _VI_FUNC viVPrintf(ViSession vi, ViConstString writeFmt, va_list params);
/* No buffer size is passed, so the caller must allow for the longest expansion and its terminating
   zero. */
_VI_EXPORT ViStatus _VI_FUNCC viSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ...);
_VI_EXPORT ViStatus _VI_FUNC viVSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt,
                                        va_list parms);
_VI_EXPORT ViStatus _VI_FUNCC viScanf(ViSession vi, ViConstString readFmt, ...);
_VI_EXPORT ViStatus _VI_FUNC viVScanf(ViSession vi, ViConstString readFmt, va_list arg);
_VI_EXPORT ViStatus _VI_FUNCC viSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ...);
_VI_EXPORT ViStatus _VI_FUNC viVSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt,
                                       va_list arg);
/* One argument list serves both formats: the values to write come first, followed by the pointers
   that receive the reply. */
_VI_EXPORT ViStatus _VI_FUNCC viQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt,
                                       ...);
_VI_EXPORT ViStatus _VI_FUNC viVQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt,
                                       va_list params);

/* ---- Memory I/O ------------------------------------------------------- */
_VI_EXPORT ViStatus _VI_FUNC viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                   ViPUInt8 val8);
/* For an INSTR session the offset counts from the device's own base in that space, not from the
   start of the bus. */
_VI_EXPORT ViStatus _VI_FUNC viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                    ViUInt8 val8);
_VI_EXPORT ViStatus _VI_FUNC viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                    ViPUInt16 val16);
_VI_EXPORT ViStatus _VI_FUNC viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                     ViUInt16 val16);
_VI_EXPORT ViStatus _VI_FUNC viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                    ViPUInt32 val32);
_VI_EXPORT ViStatus _VI_FUNC viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                     ViUInt32 val32);
_VI_EXPORT ViStatus _VI_FUNC viIn64(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                    ViPUInt64 val64);
_VI_EXPORT ViStatus _VI_FUNC viOut64(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                     ViUInt64 val64);
/* The Ex forms differ from their namesakes only in the offset type, fixed at 64 bits. */
_VI_EXPORT ViStatus _VI_FUNC viIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                     ViPUInt8 val8);
_VI_EXPORT ViStatus _VI_FUNC viOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                      ViUInt8 val8);
_VI_EXPORT ViStatus _VI_FUNC viIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                      ViPUInt16 val16);
_VI_EXPORT ViStatus _VI_FUNC viOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                       ViUInt16 val16);
_VI_EXPORT ViStatus _VI_FUNC viIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                      ViPUInt32 val32);
_VI_EXPORT ViStatus _VI_FUNC viOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                       ViUInt32 val32);
_VI_EXPORT ViStatus _VI_FUNC viIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                      ViPUInt64 val64);
_VI_EXPORT ViStatus _VI_FUNC viOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                       ViUInt64 val64);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn8(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                       ViBusSize length, ViPUInt8 buf8);
/* The source buffer is not declared const, so passing a constant array needs a cast. */
_VI_EXPORT ViStatus _VI_FUNC viMoveOut8(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                        ViBusSize length, ViPUInt8 buf8);
/* Length counts elements, not bytes: viMoveIn16 with length 8 fills 16 bytes of buf16. */
_VI_EXPORT ViStatus _VI_FUNC viMoveIn16(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                        ViBusSize length, ViPUInt16 buf16);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut16(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                         ViBusSize length, ViPUInt16 buf16);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                        ViBusSize length, ViPUInt32 buf32);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                         ViBusSize length, ViPUInt32 buf32);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn64(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                        ViBusSize length, ViPUInt64 buf64);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut64(ViSession vi, ViUInt16 space, ViBusAddress offset,
                                         ViBusSize length, ViPUInt64 buf64);
/* Source and destination each have their own space and width; srcLength counts elements of
   srcWidth. */
_VI_EXPORT ViStatus _VI_FUNC viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset,
                                    ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset,
                                    ViUInt16 destWidth, ViBusSize srcLength);
/* Returns once the transfer is queued. Memory used as source or destination must remain valid
   until the completion event. */
_VI_EXPORT ViStatus _VI_FUNC viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset,
                                         ViUInt16 srcWidth, ViUInt16 destSpace,
                                         ViBusAddress destOffset, ViUInt16 destWidth,
                                         ViBusSize srcLength, ViPJobId jobId);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                         ViBusSize length, ViPUInt8 buf8);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                          ViBusSize length, ViPUInt8 buf8);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                          ViBusSize length, ViPUInt16 buf16);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                           ViBusSize length, ViPUInt16 buf16);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                          ViBusSize length, ViPUInt32 buf32);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                           ViBusSize length, ViPUInt32 buf32);
_VI_EXPORT ViStatus _VI_FUNC viMoveIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                          ViBusSize length, ViPUInt64 buf64);
_VI_EXPORT ViStatus _VI_FUNC viMoveOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                           ViBusSize length, ViPUInt64 buf64);
_VI_EXPORT ViStatus _VI_FUNC viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                      ViUInt16 srcWidth, ViUInt16 destSpace,
                                      ViBusAddress64 destOffset, ViUInt16 destWidth,
                                      ViBusSize srcLength);
_VI_EXPORT ViStatus _VI_FUNC viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace,
                                           ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                                           ViUInt16 destSpace, ViBusAddress64 destOffset,
                                           ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId);
/* A session holds one window at a time: mapping again before viUnmapAddress gives
   VI_ERROR_WINDOW_MAPPED. */
_VI_EXPORT ViStatus _VI_FUNC viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset,
                                          ViBusSize mapSize, ViBoolean access, ViAddr suggested,
                                          ViPAddr address);
_VI_EXPORT ViStatus _VI_FUNC viMapAddressEx(ViSession vi, ViUInt16 mapSpace,
                                            ViBusAddress64 mapOffset, ViBusSize mapSize,
                                            ViBoolean access, ViAddr suggested, ViPAddr address);
_VI_EXPORT ViStatus _VI_FUNC viUnmapAddress(ViSession vi);
/* Peeks and pokes return nothing, so a bad access cannot be reported by a status. Use them only on
   addresses within the window mapped by viMapAddress. */
_VI_EXPORT void _VI_FUNC viPeek8(ViSession vi, ViAddr address, ViPUInt8 val8);
_VI_EXPORT void _VI_FUNC viPoke8(ViSession vi, ViAddr address, ViUInt8 val8);
_VI_EXPORT void _VI_FUNC viPeek16(ViSession vi, ViAddr address, ViPUInt16 val16);
_VI_EXPORT void _VI_FUNC viPoke16(ViSession vi, ViAddr address, ViUInt16 val16);
_VI_EXPORT void _VI_FUNC viPeek32(ViSession vi, ViAddr address, ViPUInt32 val32);
_VI_EXPORT void _VI_FUNC viPoke32(ViSession vi, ViAddr address, ViUInt32 val32);
_VI_EXPORT void _VI_FUNC viPeek64(ViSession vi, ViAddr address, ViPUInt64 val64);
_VI_EXPORT void _VI_FUNC viPoke64(ViSession vi, ViAddr address, ViUInt64 val64);
/* The result is an offset in the device's memory, not a pointer; map it or use the move functions
   to reach it. Release it with viMemFree. */
_VI_EXPORT ViStatus _VI_FUNC viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset);
_VI_EXPORT ViStatus _VI_FUNC viMemFree(ViSession vi, ViBusAddress offset);
_VI_EXPORT ViStatus _VI_FUNC viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset);
_VI_EXPORT ViStatus _VI_FUNC viMemFreeEx(ViSession vi, ViBusAddress64 offset);

/* ---- Interface-specific operations ------------------------------------ */
_VI_EXPORT ViStatus _VI_FUNC viGpibControlREN(ViSession vi, ViUInt16 mode);
_VI_EXPORT ViStatus _VI_FUNC viGpibControlATN(ViSession vi, ViUInt16 mode);
_VI_EXPORT ViStatus _VI_FUNC viGpibSendIFC(ViSession vi);
/* Sends the bytes as bus commands with ATN asserted, so they address the interface and its devices
   instead of being data for one instrument. */
_VI_EXPORT ViStatus _VI_FUNC viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt,
                                           ViPUInt32 retCnt);
/* Pass VI_NO_SEC_ADDR when the new controller has no secondary address; 0 would be taken as one. */
_VI_EXPORT ViStatus _VI_FUNC viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr);
_VI_EXPORT ViStatus _VI_FUNC viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd,
                                               ViPUInt32 response);
_VI_EXPORT ViStatus _VI_FUNC viAssertUtilSignal(ViSession vi, ViUInt16 line);
_VI_EXPORT ViStatus _VI_FUNC viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID);
_VI_EXPORT ViStatus _VI_FUNC viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest,
                                          ViUInt16 mode);
/* Undo a mapping with the same source and destination that viMapTrigger was given. */
_VI_EXPORT ViStatus _VI_FUNC viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest);
/* Bit 7 of bmRequestType gives the direction and is clear for output: 0x21 is a class request to
   an interface, from host to device. buf must supply wLength bytes. */
_VI_EXPORT ViStatus _VI_FUNC viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
                                             ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength,
                                             ViConstBuf buf);
/* Bit 7 of bmRequestType is set for input, as in 0xA1. wLength is the room in buf and an upper
   limit; the device may send less, so use retCnt for the real size. */
_VI_EXPORT ViStatus _VI_FUNC viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
                                            ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength,
                                            ViPBuf buf, ViPUInt16 retCnt);

#ifdef __cplusplus
}
#endif

#endif /* PARLANTO_VISA_H */
