/*
 * Simulates one instrument from its definition: bytes written in are gathered into messages, split
 * into commands and answered, and the replies wait in a queue until they are read. A write goes
 * through process and answer to queueReply, while a read takes bytes from the front of the queue
 * in take and copyOut. Errors set register bits and error queue entries, from which the status
 * byte and the service request are worked out. One mutex guards the mutable state, so the private
 * helpers expect it to be held already, and a condition variable wakes waiting readers.
 */
#include "sim_device.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pvisa::sim {

namespace {

// An empty suffix never matches, so a device whose query terminator is empty ends its messages by
// END alone.
bool endsWith(const std::string &s, const std::string &suffix) {
    return !suffix.empty() && s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Empty pieces are kept and the result has at least one element: "A;;B" split at ";" gives "A", ""
// and "B". The delimiter must not be empty, because find would then match at the same place
// forever.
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

// The whole text must be a number, with only trailing blanks or tabs allowed. Int reads base 10
// and stops at the first other character, so "12 " passes while "10.5" and "0x10" are refused. out
// is written even when the result is false, so callers must test the result first.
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

namespace {

// "{:[sign][0][width][.precision][type]}"; fill, alignment and grouping are ignored.
struct FormatField {
    // npos means that the brace was not found.
    size_t open = std::string::npos, close = std::string::npos;
    std::string flags, width, precision;
    char type = 0;
};

// Cuts the first brace field into pieces that can be put back together as a printf conversion.
// "{:+08.3f}" gives flags "+0", width "8", precision "3" and type 'f'. The pieces are taken
// strictly in that order, and each may be missing.
FormatField parseFormat(const std::string &format) {
    FormatField f;
    f.open = format.find('{');
    f.close = format.find('}', f.open == std::string::npos ? 0 : f.open);
    if (f.open == std::string::npos || f.close == std::string::npos)
        return f;
    std::string options = format.substr(f.open + 1, f.close - f.open - 1);
    if (size_t colon = options.find(':'); colon != std::string::npos)
        options = options.substr(colon + 1);
    else
        options.clear();
    size_t i = 0;
    if (i < options.size() && (options[i] == '+' || options[i] == '-' || options[i] == ' '))
        f.flags += options[i++];
    if (i < options.size() && options[i] == '0')
        f.flags += options[i++];
    while (i < options.size() && std::isdigit(static_cast<unsigned char>(options[i])))
        f.width += options[i++];
    if (i < options.size() && options[i] == '.') {
        ++i;
        while (i < options.size() && std::isdigit(static_cast<unsigned char>(options[i])))
            f.precision += options[i++];
    }
    // Whatever character stopped the scan lands here, even one that is no known type. formatValue
    // then falls back on the type of the property.
    if (i < options.size())
        f.type = options[i];
    return f;
}

// Leading zeros do not count, so "008" is judged as 8. The limit of three significant digits is
// tested first, which keeps std::stoul from throwing on a digit string too long for its result.
bool withinWidth(const std::string &digits) {
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return true;
    return digits.size() - first <= 3 && std::stoul(digits.substr(first)) <= kMaxFormatWidth;
}

// snprintf into a string of the length it needs: a reply is never cut.
template <class T>
std::string print(const std::string &format, T value) {
    // The first call only measures. The second may write one byte more than size(), because the
    // terminating null lands on the string's own terminator.
    int n = std::snprintf(nullptr, 0, format.c_str(), value);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format.c_str(), value);
    return out;
}

}  // namespace

// Returns an empty string when the format is acceptable, otherwise the message to report. Width
// and precision are limited because print allocates as many characters as they ask for.
std::string checkFormat(const std::string &format) {
    FormatField f = parseFormat(format);
    if (!withinWidth(f.width))
        return "format width " + f.width + " is more than " + std::to_string(kMaxFormatWidth);
    if (!withinWidth(f.precision))
        return "format precision " + f.precision + " is more than " +
               std::to_string(kMaxFormatWidth);
    return {};
}

// Replaces the brace field with the printed value and keeps the text around it. The type in the
// format decides first, and the property type only when the format names none that is handled
// here. With "{:+08.3f}" the number 3.14159 becomes "+003.142".
std::string formatValue(const std::string &format, Property::Type ptype, const std::string &text,
                        double number) {
    FormatField f = parseFormat(format);
    if (f.close == std::string::npos)
        return format;
    const char type = f.type;
    const std::string printf =
        "%" + f.flags + f.width + (f.precision.empty() ? "" : "." + f.precision);
    std::string value;
    if (type == 'd' || type == 'x' || type == 'X') {
        // The "ll" modifier must match the long long argument. llround rounds halves away from
        // zero, so 2.5 prints as 3 under 'd'.
        value = print(printf + "ll" + type, static_cast<long long>(std::llround(number)));
    } else if (type && std::strchr("eEfFgG", type)) {
        value = print(printf + type, number);
    } else if (ptype == Property::Type::Str || type == 's') {
        value = print(printf + "s", text.c_str());
    } else if (ptype == Property::Type::Int) {
        value = print(printf + "lld", static_cast<long long>(std::llround(number)));
    } else {
        value = print(printf + "g", number);
    }
    return format.substr(0, f.open) + value + format.substr(f.close + 1);
}

// Matches a command against a setter template and extracts what stands in place of the braces; the
// options inside them play no part. "VOLT {:.2f}" with the command "VOLT 5.00" gives "5.00". value
// is left alone when there is no match.
bool matchTemplate(const std::string &tmpl, const std::string &cmd, std::string &value) {
    size_t open = tmpl.find('{');
    size_t close = tmpl.find('}', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    std::string prefix = tmpl.substr(0, open), suffix = tmpl.substr(close + 1);
    // With <= the value has at least one character, and prefix and suffix cannot overlap in a
    // short command.
    if (cmd.size() <= prefix.size() + suffix.size() || cmd.compare(0, prefix.size(), prefix) != 0 ||
        (!suffix.empty() && !endsWith(cmd, suffix)))
        return false;
    value = cmd.substr(prefix.size(), cmd.size() - prefix.size() - suffix.size());
    return true;
}

// m_values, m_registers and m_queues run parallel to the lists in the definition and are reached
// by the same index, so their sizes and order must stay in step with it.
Device::Device(std::shared_ptr<const DeviceDefinition> def, Extensions ext)
    : m_def(std::move(def)), m_ext(std::move(ext)) {
    for (const Property &p : m_def->properties)
        m_values.push_back({p.text, p.number});
    m_registers.assign(m_def->registers.size(), 0);
    m_queues.resize(m_def->errorQueues.size());
}

// A key without an entry gets a line feed for both directions. The reference stays valid for the
// life of the device, since it points into the definition held by m_def or to a static.
const QueryReply &Device::eomFor(const std::string &key) const {
    static const QueryReply lineFeeds{"\n", "\n"};
    auto it = m_def->eom.find(key);
    return it != m_def->eom.end() ? it->second : lineFeeds;
}

// Turns a reply into one message, with the response terminator added behind the text, and consumes
// the reply. The delay counts from this moment. An empty message is dropped, because take relies
// on each queued message having at least one byte.
void Device::queueReply(const std::string &eomKey, Reply &&reply) {
    Message m;
    m.stored = std::move(reply.stored);
    m.text = std::move(reply.text);
    m.text += eomFor(eomKey).r;
    if (m.size() == 0)
        return;
    m.readyAt = Clock::now() + std::chrono::milliseconds(m_ext.replyDelayMs);
    m_output.push_back(std::move(m));
}

// Input may arrive in pieces and collects in m_input until a message is complete. The result is
// VI_SUCCESS even if a command is refused; such errors show up in the registers, the error queues
// and the reply.
ViStatus Device::write(const std::string &eomKey, const ViByte *buf, ViUInt32 cnt, bool end) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_input.append(reinterpret_cast<const char *>(buf), cnt);
    const std::string &q = eomFor(eomKey).q;
    // A message ends with END, or with the device's query terminator.
    if (end || endsWith(m_input, q)) {
        std::string message;
        // The swap leaves m_input empty, ready for the next message.
        message.swap(m_input);
        process(eomKey, std::move(message));
        m_changed.notify_all();
    }
    return VI_SUCCESS;
}

// Runs all commands of one message in order. Text replies are joined with the delimiter into a
// single message, so that one read can fetch them together. Needs m_mutex held.
void Device::process(const std::string &eomKey, std::string message) {
    const std::string &q = eomFor(eomKey).q;
    if (endsWith(message, q))
        message.resize(message.size() - q.size());
    // Be lenient about a line ending the device does not expect.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    const std::string &delimiter = m_def->delimiter;
    // An empty delimiter means one command per message, and split could not handle it.
    std::vector<std::string> commands =
        delimiter.empty() ? std::vector<std::string>{message} : split(message, delimiter);
    Reply joined;
    bool any = false;
    for (const std::string &cmd : commands) {
        Reply reply;
        if (!answer(cmd, reply))
            recordError(ErrorKind::Command, reply.text);
        // A stored reply becomes a message of its own as soon as its command is met, so it is
        // queued ahead of the text joined from the same input.
        if (reply.stored) {
            queueReply(eomKey, std::move(reply));
            continue;
        }
        if (reply.text.empty())
            continue;
        if (any)
            joined.text += delimiter;
        joined.text += reply.text;
        any = true;
    }
    if (any)
        queueReply(eomKey, std::move(joined));
    // Runs after the replies are queued, so that the status byte already counts them as available
    // output.
    updateServiceRequest();
}

// Finds the first entry that matches the command: dialogues, binaries, getters, setters,
// registers, error queues, then the built-in commands. False means a command error, which process
// records. True with an empty reply means the command was accepted silently.
bool Device::answer(const std::string &cmd, Reply &reply) {
    const DeviceDefinition &def = *m_def;
    for (const QueryReply &d : def.dialogues) {
        if (d.q == cmd) {
            reply.text = d.r;
            return true;
        }
    }
    for (const BinaryReply &b : def.binaries) {
        if (b.q == cmd) {
            reply.stored = b.data;
            return true;
        }
    }
    for (size_t i = 0; i < def.properties.size(); ++i) {
        const Property &p = def.properties[i];
        if (p.hasGetter && p.getter.q == cmd) {
            reply.text = formatValue(p.getter.r, p.type, m_values[i].text, m_values[i].number);
            return true;
        }
    }
    for (size_t i = 0; i < def.properties.size(); ++i) {
        const Property &p = def.properties[i];
        std::string text;
        // The first setter whose template fits decides the outcome; a value it refuses is not
        // offered to later properties.
        if (!p.hasSetter || !matchTemplate(p.setterQ, cmd, text))
            continue;
        double number = 0;
        bool numeric = p.type != Property::Type::Str;
        bool ok = !numeric || parseNumber(text, p.type, number);
        // Both limits are inclusive, and a limit that is not set is not tested.
        if (ok && numeric && ((p.min && number < *p.min) || (p.max && number > *p.max)))
            ok = false;
        if (ok && !p.valid.empty()) {
            bool listed = false;
            for (const std::string &v : p.valid) {
                double n = 0;
                // A listed value matches by its text or, for numeric properties, by its number, so
                // a floating-point property that lists "1.0" also accepts "1".
                listed =
                    listed || v == text || (numeric && parseNumber(v, p.type, n) && n == number);
            }
            ok = listed;
        }
        if (!ok) {
            // Without an error reply of its own, the refused value counts as a command error. With
            // one, that text is the whole effect: no register or error queue changes.
            if (!p.setterE)
                return false;
            reply.text = *p.setterE;
            return true;
        }
        // The text is kept as it was sent and the number beside it, since formatValue may need
        // either one.
        m_values[i] = {text, number};
        reply.text = p.setterR;
        return true;
    }
    for (size_t i = 0; i < def.registers.size(); ++i) {
        if (def.registers[i].q == cmd) {
            reply.text = std::to_string(m_registers[i]);
            // Reading a register clears it, so the next query gives 0 unless a new error came in
            // between.
            m_registers[i] = 0;
            return true;
        }
    }
    for (size_t i = 0; i < def.errorQueues.size(); ++i) {
        if (def.errorQueues[i].q == cmd) {
            std::deque<std::string> &entries = m_queues[i];
            if (entries.empty()) {
                // An empty queue still answers, with the text the definition gives for that case.
                reply.text = def.errorQueues[i].empty;
            } else {
                reply.text = std::move(entries.front());
                entries.pop_front();
            }
            return true;
        }
    }
    // The common commands every 488.2 device knows, unless the definition
    // answers them itself.
    if (isBuiltin(cmd, "*CLS")) {
        // Clears the error state only; replies already waiting in m_output stay readable.
        std::fill(m_registers.begin(), m_registers.end(), 0);
        for (std::deque<std::string> &entries : m_queues)
            entries.clear();
        return true;
    }
    if (isBuiltin(cmd, "*STB?")) {
        // The lock is already held here, so statusByte() would deadlock. The reply to this query
        // is not queued yet and therefore does not count as available output.
        reply.text = std::to_string(statusByteLocked());
        return true;
    }
    if (isBuiltin(cmd, "*TRG"))
        return true;
    if (isBuiltin(cmd, "*SRE?")) {
        reply.text = std::to_string(m_sre);
        return true;
    }
    std::string value;
    if (matchTemplate("*SRE {}", cmd, value)) {
        double n = 0;
        if (!parseNumber(value, Property::Type::Int, n) || n < 0 || n > 255)
            return false;
        // For example, 96 (0x60) is stored as 32 (0x20).
        m_sre = static_cast<ViUInt16>(n) & 0xBF;  // bit 6 is the summary itself
        return true;
    }
    return false;
}

// Register bits are added with OR and pile up until they are read or cleared. reply is overwritten
// with the text for this kind of error, or emptied if the definition has none.
void Device::recordError(ErrorKind kind, std::string &reply) {
    const bool query = kind == ErrorKind::Query;
    for (size_t i = 0; i < m_registers.size(); ++i) {
        const StatusRegister &r = m_def->registers[i];
        m_registers[i] |= query ? r.queryError : r.commandError;
    }
    for (size_t i = 0; i < m_queues.size(); ++i) {
        const ErrorQueue &e = m_def->errorQueues[i];
        const std::string &entry = query ? e.queryError : e.commandError;
        if (!entry.empty())
            m_queues[i].push_back(entry);
    }
    reply = (query ? m_def->queryErrorReply : m_def->commandErrorReply).value_or("");
}

// A reader holds the mutex from its test of the cancel flag until it sleeps, so taking it here
// keeps the notification from falling in between. The flag must be set before this call.
void Device::wake() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_changed.notify_all();
}

ViStatus Device::read(const std::string &eomKey, ViByte *buf, ViUInt32 cnt, const IoSettings &io,
                      ViUInt32 &got, const std::atomic<bool> &cancelled) {
    got = 0;
    std::unique_lock<std::mutex> guard(m_mutex);
    // Must come before the empty-queue test, so that a read of zero bytes does not record a query
    // error.
    if (cnt == 0)
        return VI_SUCCESS_MAX_CNT;
    // Nothing queued and nothing coming: a query error on a 488.2 device.
    if (m_output.empty()) {
        Reply reply;
        recordError(ErrorKind::Query, reply.text);
        // If there is an error reply, this same read returns it. If not, take waits for output
        // until the timeout.
        if (!reply.text.empty())
            queueReply(eomKey, std::move(reply));
    }
    return take(guard, buf, cnt, io, got, cancelled, false);
}

// Reads only what is already queued: an empty queue is reported at once, not as a query error. It
// may still wait out the delay of a queued reply.
ViStatus Device::readQueued(ViByte *buf, ViUInt32 cnt, ViUInt32 &got,
                            const std::atomic<bool> &cancelled) {
    got = 0;
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_output.empty())
        return VI_SUCCESS_QUEUE_EMPTY;
    IoSettings io;
    io.tmoValue = VI_TMO_INFINITE;  // a delay is bounded by the definition
    io.intfType = VI_INTF_TCPIP;
    return take(guard, buf, cnt, io, got, cancelled, true);
}

// Common part of both reads, entered with the lock held; waiting releases it for a while. It goes
// on from message to message until a termination character, END or a full buffer stops it. On
// timeout or abort, got still tells how many bytes were copied.
ViStatus Device::take(std::unique_lock<std::mutex> &guard, ViByte *buf, ViUInt32 cnt,
                      const IoSettings &io, ViUInt32 &got, const std::atomic<bool> &cancelled,
                      bool queuedOnly) {
    if (cnt == 0)
        return VI_SUCCESS_MAX_CNT;
    const bool infinite = io.tmoValue == VI_TMO_INFINITE;
    // Fixed once, so the timeout covers the whole call and does not restart with each message.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(io.tmoValue);
    // On serial, END follows VI_ATTR_ASRL_END_IN; VI_ATTR_SUPPRESS_END_EN ignores it.
    const bool serial = io.intfType == VI_INTF_ASRL;
    // On serial the end of a message can be marked by the termination character even when
    // termCharEn is off.
    const bool endAtTermChar = serial && io.asrlEndIn == VI_ASRL_END_TERMCHAR && !io.suppressEndEn;
    const bool endAtLastByte =
        !io.suppressEndEn && (!serial || io.asrlEndIn == VI_ASRL_END_LAST_BIT);
    const bool stopAtChar = io.termCharEn || endAtTermChar;
    for (;;) {
        // Tested again after each wake-up, since another thread may have changed the queue. Ready
        // data is found before the deadline is looked at, so a timeout of 0 still returns it.
        while (m_output.empty() || m_output.front().readyAt > Clock::now()) {
            if (cancelled)
                return VI_ERROR_ABORT;
            // Cleared meanwhile: nothing is coming for a queued-only read.
            if (queuedOnly && m_output.empty())
                return VI_SUCCESS_QUEUE_EMPTY;
            Clock::time_point until =
                m_output.empty() ? deadline : std::min(deadline, m_output.front().readyAt);
            if (infinite && m_output.empty()) {
                m_changed.wait(guard);
            } else if (!infinite && Clock::now() >= deadline) {
                return VI_ERROR_TMO;
            } else {
                // Wakes when the front reply is due or, for a limited read, at the deadline if
                // that comes first.
                m_changed.wait_until(guard, infinite ? m_output.front().readyAt : until);
            }
        }
        // The bytes up to the first that ends the read, in one search and one copy.
        Message &m = m_output.front();
        const size_t n = copyOut(m, buf + got, std::min<size_t>(m.size() - m.pos, cnt - got),
                                 stopAtChar ? io.termChar : -1);
        got += static_cast<ViUInt32>(n);
        m.pos += n;
        // At least one byte was copied: queued messages are never empty, finished ones are
        // removed, and a full buffer has already returned. So got - 1 is a valid index.
        const bool atChar = stopAtChar && buf[got - 1] == io.termChar;
        const bool last = m.pos == m.size();
        const bool endAtLast = last && m.end && endAtLastByte;
        if (last) {
            m_output.pop_front();  // m is gone from here on
            updateServiceRequest();
        }
        // The order of these tests fixes the status: an enabled termination character wins over
        // END, and both win over a full buffer. A last byte that exactly fills the buffer
        // therefore gives VI_SUCCESS when it carries END.
        if (atChar && io.termCharEn)
            return VI_SUCCESS_TERM_CHAR;
        if (atChar || endAtLast)
            return VI_SUCCESS;
        if (got == cnt)
            return VI_SUCCESS_MAX_CNT;
    }
}

// Treats the stored data and the text behind it as one run of bytes starting at m.pos, without
// joining them. With 10 stored bytes, 1 byte of text, pos 8 and max 5, it copies 2 and then 1, and
// returns 3. A stop value of -1 means no stop character; otherwise the character found is copied
// as the last byte.
size_t Device::copyOut(const Message &m, ViByte *buf, size_t max, int stop) {
    size_t copied = 0;
    size_t offset = 0;  // of the piece in the message
    for (const std::string *piece : {m.stored.get(), &m.text}) {
        if (!piece)
            continue;
        const size_t from = m.pos + copied;
        if (from < offset + piece->size() && copied < max) {
            const char *src = piece->data() + (from - offset);
            size_t len = std::min(offset + piece->size() - from, max - copied);
            bool stopped = false;
            if (stop >= 0) {
                if (const void *hit = std::memchr(src, stop, len)) {
                    len = static_cast<size_t>(static_cast<const char *>(hit) - src) + 1;
                    stopped = true;
                }
            }
            std::memcpy(buf + copied, src, len);
            copied += len;
            if (stopped)
                break;
        }
        offset += piece->size();
    }
    return copied;
}

// Computes the status byte from the current state; needs m_mutex held. A fixed status byte in the
// extensions replaces the whole computation, extra included.
ViUInt16 Device::statusByteLocked(ViUInt16 extra) const {
    if (m_ext.statusByte)
        return *m_ext.statusByte;
    ViUInt16 stb = extra & 0xBF;
    for (const std::deque<std::string> &entries : m_queues)
        stb |= entries.empty() ? 0 : 0x04;  // error/event queue not empty
    if (!m_output.empty())
        stb |= 0x10;  // message available
    for (long value : m_registers)
        stb |= value ? 0x20 : 0;  // event status bit
    // Must come last, as it sums up the bits set above. With output waiting (0x10) and m_sre at
    // 16, the result is 0x50.
    if (stb & m_sre)
        stb |= 0x40;  // master summary status
    return stb;
}

// Calls the handler only when the request begins, not while it lasts; the enabled bits must drop
// before it can fire again. The handler runs with m_mutex held, so it must not call a method of
// this device that takes the lock.
void Device::updateServiceRequest() {
    const ViUInt16 stb = statusByteLocked();
    const bool requesting = (stb & m_sre) != 0;
    if (requesting && !m_requesting && m_serviceRequest)
        m_serviceRequest(stb | 0x40);
    m_requesting = requesting;
}

// A handler installed while a request is already active is not called for that one.
void Device::setServiceRequestHandler(std::function<void(ViUInt16)> handler) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_serviceRequest = std::move(handler);
}

ViUInt16 Device::statusByte(ViUInt16 extra) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return statusByteLocked(extra);
}

// Input collected so far in m_input stays as it is. If the definition answers *TRG itself, that
// reply is queued with the terminator for eomKey.
void Device::trigger(const std::string &eomKey) {
    // A bus trigger does what the device does for *TRG.
    std::lock_guard<std::mutex> guard(m_mutex);
    process(eomKey, "*TRG");
    m_changed.notify_all();
}

// Drops partial input and unread replies. Property values, registers, error queues and the service
// request mask are kept.
void Device::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_input.clear();
    m_output.clear();
    updateServiceRequest();
}

// Unlike clear, this keeps a partly received message.
void Device::discardOutput() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_output.clear();
    updateServiceRequest();
}

// Counts the bytes that could be read now without waiting, less what was already taken from the
// front message.
size_t Device::pendingBytes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    const Clock::time_point now = Clock::now();
    size_t n = 0;
    for (const Message &m : m_output) {
        if (m.readyAt > now)
            break;  // replies arrive in order: a delayed one holds back the rest
        n += m.size() - m.pos;
    }
    return n;
}

// Tracks three flags: remote enable, remote state and local lockout. An unknown mode changes none
// of them.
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
            // Only the remote state ends here; remote enable and lockout stay as they were.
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
