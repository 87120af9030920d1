// A simulated instrument: its definition (dialogues, properties, errors)
// and its live state (pending input and output, registers, REN).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace pvisa::sim {

struct QueryReply {
    std::string q;
    std::string r;
};

struct Property {
    enum class Type { Float, Int, Str };
    Type type = Type::Str;
    std::string text;  // current value as last set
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
    long value = 0;
};

struct ErrorQueue {
    std::string q;
    std::string empty = "0, No Error";
    std::string commandError, queryError;
    std::deque<std::string> entries;
};

struct BinaryReply {
    std::string q;
    std::string data;  // generated once at load time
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
};

struct DeviceDefinition {
    std::map<std::string, QueryReply> eom;  // "GPIB INSTR" → terminators
    std::vector<QueryReply> dialogues;
    std::map<std::string, Property> properties;
    std::optional<std::string> commandErrorReply, queryErrorReply;
    std::vector<StatusRegister> registers;
    std::vector<ErrorQueue> errorQueues;
    std::vector<BinaryReply> binaries;
    std::string delimiter;
};

class Device {
public:
    Device(DeviceDefinition def, Extensions ext) : m_def(std::move(def)), m_ext(std::move(ext)) {}

    const Extensions &extensions() const { return m_ext; }
    const DeviceDefinition &definition() const { return m_def; }

    ViStatus write(const std::string &eomKey, const ViByte *buf, ViUInt32 cnt, bool end);
    ViStatus read(const std::string &eomKey, ViByte *buf, ViUInt32 cnt, const IoSettings &io,
                  ViUInt32 &got);
    ViUInt16 statusByte();
    void trigger(const std::string &eomKey);
    void clear();
    void discardOutput();
    // Bytes of replies that have arrived and wait to be read.
    size_t pendingBytes();
    ViStatus controlRen(ViUInt16 mode);
    ViInt16 renState();

private:
    using Clock = std::chrono::steady_clock;
    struct Message {
        std::string data;
        size_t pos = 0;
        bool end = true;
        Clock::time_point readyAt;
    };

    QueryReply eomFor(const std::string &key) const;
    void process(const std::string &eomKey, std::string message);
    // One command; returns false when nothing answers it.
    bool answer(const std::string &cmd, std::string &reply, bool &binary);
    enum class ErrorKind { Command, Query };
    // Records the error in the registers and queues; `reply` gets the
    // device's error response (empty when it has none).
    void recordError(ErrorKind kind, std::string &reply);
    ViUInt16 statusByteLocked() const;
    void queueReply(const std::string &eomKey, const std::string &reply, bool addEom);

    DeviceDefinition m_def;
    Extensions m_ext;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_input;
    std::deque<Message> m_output;
    bool m_ren = false, m_remote = false, m_llo = false;
};

// Applies a Python-style format ("{:.2f}") to a property value.
std::string formatValue(const std::string &format, const Property &p);
// Matches a setter template ("VOLT {:.3f}") against a command; the value text
// goes to `value`.
bool matchTemplate(const std::string &tmpl, const std::string &cmd, std::string &value);

}  // namespace pvisa::sim
