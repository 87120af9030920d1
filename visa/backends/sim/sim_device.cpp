#include "sim_device.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pvisa::sim {

namespace {

bool endsWith(const std::string &s, const std::string &suffix) {
    return !suffix.empty() && s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> split(const std::string &s, const std::string &delim) {
    std::vector<std::string> parts;
    size_t start = 0, pos;
    while ((pos = s.find(delim, start)) != std::string::npos) {
        parts.push_back(s.substr(start, pos - start));
        start = pos + delim.size();
    }
    parts.push_back(s.substr(start));
    return parts;
}

bool parseNumber(const std::string &text, Property::Type type, double &out) {
    if (text.empty())
        return false;
    char *end = nullptr;
    if (type == Property::Type::Int) {
        long long v = std::strtoll(text.c_str(), &end, 10);
        out = static_cast<double>(v);
    } else {
        out = std::strtod(text.c_str(), &end);
    }
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    return end && *end == '\0';
}

bool isBuiltin(const std::string &cmd, const char *name) {
    return cmd == name;
}

}  // namespace

std::string formatValue(const std::string &format, const Property &p) {
    size_t open = format.find('{');
    size_t close = format.find('}', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return format;
    std::string spec = format.substr(open + 1, close - open - 1);
    if (size_t colon = spec.find(':'); colon != std::string::npos)
        spec = spec.substr(colon + 1);
    else
        spec.clear();
    // [sign][0][width][.precision][type]; fill, alignment and grouping are ignored.
    std::string flags, width, precision;
    char type = 0;
    size_t i = 0;
    if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' '))
        flags += spec[i++];
    if (i < spec.size() && spec[i] == '0')
        flags += spec[i++];
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])))
        width += spec[i++];
    if (i < spec.size() && spec[i] == '.') {
        ++i;
        while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])))
            precision += spec[i++];
    }
    if (i < spec.size())
        type = spec[i];
    std::string printf = "%" + flags + width + (precision.empty() ? "" : "." + precision);
    char buf[128];
    if (type == 'd' || type == 'x' || type == 'X') {
        std::snprintf(buf, sizeof buf, (printf + "ll" + type).c_str(),
                      static_cast<long long>(std::llround(p.number)));
    } else if (type && std::strchr("eEfFgG", type)) {
        std::snprintf(buf, sizeof buf, (printf + type).c_str(), p.number);
    } else if (p.type == Property::Type::Str || type == 's') {
        std::snprintf(buf, sizeof buf, (printf + "s").c_str(), p.text.c_str());
    } else if (p.type == Property::Type::Int) {
        std::snprintf(buf, sizeof buf, (printf + "lld").c_str(),
                      static_cast<long long>(std::llround(p.number)));
    } else {
        std::snprintf(buf, sizeof buf, (printf + "g").c_str(), p.number);
    }
    return format.substr(0, open) + buf + format.substr(close + 1);
}

bool matchTemplate(const std::string &tmpl, const std::string &cmd, std::string &value) {
    size_t open = tmpl.find('{');
    size_t close = tmpl.find('}', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    std::string prefix = tmpl.substr(0, open), suffix = tmpl.substr(close + 1);
    if (cmd.size() <= prefix.size() + suffix.size() || cmd.compare(0, prefix.size(), prefix) != 0 ||
        (!suffix.empty() && !endsWith(cmd, suffix)))
        return false;
    value = cmd.substr(prefix.size(), cmd.size() - prefix.size() - suffix.size());
    return true;
}

QueryReply Device::eomFor(const std::string &key) const {
    auto it = m_def.eom.find(key);
    return it != m_def.eom.end() ? it->second : QueryReply{"\n", "\n"};
}

void Device::queueReply(const std::string &eomKey, const std::string &reply, bool addEom) {
    Message m;
    m.data = addEom ? reply + eomFor(eomKey).r : reply;
    if (m.data.empty())
        return;
    m.readyAt = Clock::now() + std::chrono::milliseconds(m_ext.replyDelayMs);
    m_output.push_back(std::move(m));
}

ViStatus Device::write(const std::string &eomKey, const ViByte *buf, ViUInt32 cnt, bool end) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_input.append(reinterpret_cast<const char *>(buf), cnt);
    const std::string q = eomFor(eomKey).q;
    // A message ends with END, or with the device's query terminator.
    if (end || endsWith(m_input, q)) {
        std::string message;
        message.swap(m_input);
        process(eomKey, std::move(message));
        m_changed.notify_all();
    }
    return VI_SUCCESS;
}

void Device::process(const std::string &eomKey, std::string message) {
    const std::string q = eomFor(eomKey).q;
    if (endsWith(message, q))
        message.resize(message.size() - q.size());
    // Be lenient about a line ending the device does not expect.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    std::vector<std::string> commands = m_def.delimiter.empty() ? std::vector<std::string>{message}
                                                                : split(message, m_def.delimiter);
    std::string joined;
    bool any = false;
    for (const std::string &cmd : commands) {
        std::string reply;
        bool binary = false;
        if (!answer(cmd, reply, binary))
            recordError(ErrorKind::Command, reply);
        if (binary) {
            queueReply(eomKey, reply, true);
            continue;
        }
        if (reply.empty())
            continue;
        if (any)
            joined += m_def.delimiter;
        joined += reply;
        any = true;
    }
    if (any)
        queueReply(eomKey, joined, true);
}

bool Device::answer(const std::string &cmd, std::string &reply, bool &binary) {
    for (const QueryReply &d : m_def.dialogues) {
        if (d.q == cmd) {
            reply = d.r;
            return true;
        }
    }
    for (const BinaryReply &b : m_def.binaries) {
        if (b.q == cmd) {
            reply = b.data;
            binary = true;
            return true;
        }
    }
    for (auto &[name, p] : m_def.properties) {
        if (p.hasGetter && p.getter.q == cmd) {
            reply = formatValue(p.getter.r, p);
            return true;
        }
    }
    for (auto &[name, p] : m_def.properties) {
        std::string text;
        if (!p.hasSetter || !matchTemplate(p.setterQ, cmd, text))
            continue;
        double number = 0;
        bool numeric = p.type != Property::Type::Str;
        bool ok = !numeric || parseNumber(text, p.type, number);
        if (ok && numeric && ((p.min && number < *p.min) || (p.max && number > *p.max)))
            ok = false;
        if (ok && !p.valid.empty()) {
            bool listed = false;
            for (const std::string &v : p.valid) {
                double n = 0;
                listed =
                    listed || v == text || (numeric && parseNumber(v, p.type, n) && n == number);
            }
            ok = listed;
        }
        if (!ok) {
            if (!p.setterE)
                return false;
            reply = *p.setterE;
            return true;
        }
        p.text = text;
        p.number = number;
        reply = p.setterR;
        return true;
    }
    for (StatusRegister &r : m_def.registers) {
        if (r.q == cmd) {
            reply = std::to_string(r.value);
            r.value = 0;
            return true;
        }
    }
    for (ErrorQueue &e : m_def.errorQueues) {
        if (e.q == cmd) {
            if (e.entries.empty()) {
                reply = e.empty;
            } else {
                reply = e.entries.front();
                e.entries.pop_front();
            }
            return true;
        }
    }
    // The common commands every 488.2 device knows, unless the definition
    // answers them itself.
    if (isBuiltin(cmd, "*CLS")) {
        for (StatusRegister &r : m_def.registers)
            r.value = 0;
        for (ErrorQueue &e : m_def.errorQueues)
            e.entries.clear();
        return true;
    }
    if (isBuiltin(cmd, "*STB?")) {
        reply = std::to_string(statusByteLocked());
        return true;
    }
    if (isBuiltin(cmd, "*TRG"))
        return true;
    return false;
}

void Device::recordError(ErrorKind kind, std::string &reply) {
    const bool query = kind == ErrorKind::Query;
    for (StatusRegister &r : m_def.registers)
        r.value |= query ? r.queryError : r.commandError;
    for (ErrorQueue &e : m_def.errorQueues) {
        const std::string &entry = query ? e.queryError : e.commandError;
        if (!entry.empty())
            e.entries.push_back(entry);
    }
    reply = (query ? m_def.queryErrorReply : m_def.commandErrorReply).value_or("");
}

ViStatus Device::read(const std::string &eomKey, ViByte *buf, ViUInt32 cnt, const IoSettings &io,
                      ViUInt32 &got) {
    got = 0;
    std::unique_lock<std::mutex> guard(m_mutex);
    if (cnt == 0)
        return VI_SUCCESS_MAX_CNT;
    const bool infinite = io.tmoValue == VI_TMO_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(io.tmoValue);
    const bool serial = io.intfType == VI_INTF_ASRL;
    // Nothing queued and nothing coming: a query error on a 488.2 device.
    if (m_output.empty()) {
        std::string reply;
        recordError(ErrorKind::Query, reply);
        if (!reply.empty())
            queueReply(eomKey, reply, true);
    }
    for (;;) {
        while (m_output.empty() || m_output.front().readyAt > Clock::now()) {
            Clock::time_point until =
                m_output.empty() ? deadline : std::min(deadline, m_output.front().readyAt);
            if (infinite && m_output.empty()) {
                m_changed.wait(guard);
            } else if (!infinite && Clock::now() >= deadline) {
                return VI_ERROR_TMO;
            } else {
                m_changed.wait_until(guard, infinite ? m_output.front().readyAt : until);
            }
        }
        Message &m = m_output.front();
        for (bool last = false; !last;) {
            const ViByte b = static_cast<ViByte>(m.data[m.pos++]);
            buf[got++] = b;
            last = m.pos == m.data.size();
            bool end = m.end && last;
            if (serial) {
                if (io.asrlEndIn == VI_ASRL_END_NONE)
                    end = false;
                else if (io.asrlEndIn == VI_ASRL_END_TERMCHAR)
                    end = b == io.termChar;
            }
            if (io.suppressEndEn)
                end = false;
            const bool term = io.termCharEn && b == io.termChar;
            if (last)
                m_output.pop_front();  // m is gone from here on
            if (term)
                return VI_SUCCESS_TERM_CHAR;
            if (end)
                return VI_SUCCESS;
            if (got == cnt)
                return VI_SUCCESS_MAX_CNT;
        }
    }
}

ViUInt16 Device::statusByteLocked() const {
    if (m_ext.statusByte)
        return *m_ext.statusByte;
    ViUInt16 stb = 0;
    for (const ErrorQueue &e : m_def.errorQueues)
        stb |= e.entries.empty() ? 0 : 0x04;  // error/event queue not empty
    if (!m_output.empty())
        stb |= 0x10;  // message available
    for (const StatusRegister &r : m_def.registers)
        stb |= r.value ? 0x20 : 0;  // event status bit
    return stb;
}

ViUInt16 Device::statusByte() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return statusByteLocked();
}

void Device::trigger(const std::string &eomKey) {
    // A bus trigger does what the device does for *TRG.
    std::lock_guard<std::mutex> guard(m_mutex);
    process(eomKey, "*TRG");
    m_changed.notify_all();
}

void Device::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_input.clear();
    m_output.clear();
}

void Device::discardOutput() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_output.clear();
}

size_t Device::pendingBytes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    const Clock::time_point now = Clock::now();
    size_t n = 0;
    for (const Message &m : m_output) {
        if (m.readyAt > now)
            break;  // replies arrive in order: a delayed one holds back the rest
        n += m.data.size() - m.pos;
    }
    return n;
}

ViStatus Device::controlRen(ViUInt16 mode) {
    std::lock_guard<std::mutex> guard(m_mutex);
    switch (mode) {
        case VI_GPIB_REN_DEASSERT:
            m_ren = m_remote = m_llo = false;
            break;
        case VI_GPIB_REN_ASSERT:
            m_ren = true;
            break;
        case VI_GPIB_REN_DEASSERT_GTL:
            m_ren = m_remote = m_llo = false;
            break;
        case VI_GPIB_REN_ASSERT_ADDRESS:
            m_ren = m_remote = true;
            break;
        case VI_GPIB_REN_ASSERT_LLO:
            m_ren = m_llo = true;
            break;
        case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
            m_ren = m_remote = m_llo = true;
            break;
        case VI_GPIB_REN_ADDRESS_GTL:
            m_remote = false;
            break;
        default:
            return VI_ERROR_INV_MODE;
    }
    return VI_SUCCESS;
}

ViInt16 Device::renState() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ren ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
}

}  // namespace pvisa::sim
