// A simulated instrument: its definition (dialogues, properties, errors),
// shared by every resource that uses it, and its live state (pending input
// and output, property values, registers, REN).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace pvisa::sim {

// What a definition file may ask for at most, so that no file can exhaust
// the machine. A reply may exceed the terminal's 204800-byte reads, so that
// their limit can be tried.
constexpr size_t kMaxReplyBytes = 1u << 20;
constexpr size_t kMaxBinaryBytesPerLoad = 64u << 20;  // all binary replies together
constexpr unsigned kMaxFormatWidth = 256;             // width and precision of a format
constexpr unsigned kMaxReplyDelayMs = 60000;

struct QueryReply {
    std::string q;
    std::string r;
};

struct Property {
    enum class Type { Float, Int, Str };
    std::string name;
    Type type = Type::Str;
    std::string text;  // the default value
    double number = 0;
    bool hasGetter = false, hasSetter = false;
    QueryReply getter;
    std::string setterQ, setterR;
    std::optional<std::string> setterE;
    std::optional<double> min, max;
    std::vector<std::string> valid;
};

struct StatusRegister {
    std::string q;
    long commandError = 0, queryError = 0;
};

struct ErrorQueue {
    std::string q;
    std::string empty = "0, No Error";
    std::string commandError, queryError;
};

struct BinaryReply {
    std::string q;
    std::shared_ptr<const std::string> data;  // made once at load, never copied
};

// `usbtmc:` on a USB INSTR resource: a simulated USB-TMC device on the
// simulated bus instead, reached through the runtime's USB-TMC backend.
struct UsbTmcSim {
    bool enabled = false;
    unsigned maxPacket = 512;
    unsigned maxTransferSize = 0;  // 0: as much as asked
    bool interruptEndpoint = true;
    bool termChar = true;
};

// Our own keys (under `parlanto:` on a device or a resource).
struct Extensions {
    ViAccessMode lock = VI_NO_LOCK;
    ViStatus openStatus = VI_SUCCESS;
    bool noInterfaceName = false;
    std::string interfaceName;
    unsigned replyDelayMs = 0;
    std::vector<std::string> aliases;
    std::vector<ViUInt32> baudRates;  // empty: any
    std::optional<ViUInt16> statusByte;
    std::string manufacturer, model;
    UsbTmcSim usbtmc;
};

struct DeviceDefinition {
    std::map<std::string, QueryReply> eom;  // "GPIB INSTR" → terminators
    std::vector<QueryReply> dialogues;
    std::vector<Property> properties;  // in name order
    std::optional<std::string> commandErrorReply, queryErrorReply;
    std::vector<StatusRegister> registers;
    std::vector<ErrorQueue> errorQueues;
    std::vector<BinaryReply> binaries;
    std::string delimiter;
};

class Device {
public:
    Device(std::shared_ptr<const DeviceDefinition> def, Extensions ext);

    const Extensions &extensions() const { return m_ext; }

    ViStatus write(const std::string &eomKey, const ViByte *buf, ViUInt32 cnt, bool end);
    // A set `cancelled` (with wake()) ends a waiting read with VI_ERROR_ABORT.
    ViStatus read(const std::string &eomKey, ViByte *buf, ViUInt32 cnt, const IoSettings &io,
                  ViUInt32 &got, const std::atomic<bool> &cancelled);
    void wake();
    // `extra` adds bits only the caller knows of (a server's response on
    // its way out is a message available) before the summary is formed.
    ViUInt16 statusByte(ViUInt16 extra = 0);
    void trigger(const std::string &eomKey);
    void clear();
    void discardOutput();
    // Bytes of replies that have arrived and wait to be read.
    size_t pendingBytes();
    ViStatus controlRen(ViUInt16 mode);
    ViInt16 renState();
    // Called with the status byte (RQS set) each time it starts asking for
    // service: a bit enabled by *SRE comes on. Runs with the device locked,
    // so it must not call the device.
    void setServiceRequestHandler(std::function<void(ViUInt16)> handler);
    // For a server that passes replies on as they come: reads as read()
    // does (END at each reply's end) what is queued, waiting out a reply's
    // delay; VI_SUCCESS_QUEUE_EMPTY at once when nothing is queued, and no
    // query error.
    ViStatus readQueued(ViByte *buf, ViUInt32 cnt, ViUInt32 &got,
                        const std::atomic<bool> &cancelled);

private:
    using Clock = std::chrono::steady_clock;
    // A reply waiting to be read: a stored binary reply (shared, not
    // copied) followed by text of its own (a text reply, a terminator).
    struct Message {
        std::shared_ptr<const std::string> stored;
        std::string text;
        size_t pos = 0;
        bool end = true;
        Clock::time_point readyAt;
        size_t size() const { return (stored ? stored->size() : 0) + text.size(); }
    };
    struct Reply {
        std::string text;
        std::shared_ptr<const std::string> stored;
    };

    const QueryReply &eomFor(const std::string &key) const;
    void process(const std::string &eomKey, std::string message);
    // One command; returns false when nothing answers it.
    bool answer(const std::string &cmd, Reply &reply);
    enum class ErrorKind { Command, Query };
    // Records the error in the registers and queues; `reply` gets the
    // device's error response (empty when it has none).
    void recordError(ErrorKind kind, std::string &reply);
    ViUInt16 statusByteLocked(ViUInt16 extra = 0) const;
    // Raises a service request when the status byte newly asks for one.
    void updateServiceRequest();
    void queueReply(const std::string &eomKey, Reply &&reply);
    // The reading itself, with the device locked; `queuedOnly` gives up
    // when the queue is empty instead of waiting for a reply.
    ViStatus take(std::unique_lock<std::mutex> &guard, ViByte *buf, ViUInt32 cnt,
                  const IoSettings &io, ViUInt32 &got, const std::atomic<bool> &cancelled,
                  bool queuedOnly);
    // Copies up to `max` bytes of m into buf, ending after the first `stop`
    // byte (-1: none); returns the count.
    static size_t copyOut(const Message &m, ViByte *buf, size_t max, int stop);

    std::shared_ptr<const DeviceDefinition> m_def;
    Extensions m_ext;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_input;
    std::deque<Message> m_output;
    struct Value {
        std::string text;
        double number = 0;
    };
    std::vector<Value> m_values;  // per property
    std::vector<long> m_registers;
    std::vector<std::deque<std::string>> m_queues;
    bool m_ren = false, m_remote = false, m_llo = false;
    ViUInt16 m_sre = 0;  // service request enable (*SRE)
    bool m_requesting = false;
    std::function<void(ViUInt16)> m_serviceRequest;
};

// Applies a Python-style format ("{:.2f}") to a value.
std::string formatValue(const std::string &format, Property::Type type, const std::string &text,
                        double number);
// Empty when a format's width and precision are within kMaxFormatWidth,
// else why not.
std::string checkFormat(const std::string &format);
// Matches a setter template ("VOLT {:.3f}") against a command; the value text
// goes to `value`.
bool matchTemplate(const std::string &tmpl, const std::string &cmd, std::string &value);

}  // namespace pvisa::sim
