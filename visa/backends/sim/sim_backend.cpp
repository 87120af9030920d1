/*
 * Loads simulated instruments from YAML files and serves them as VISA resources. refresh() splits
 * PARLANTO_VISA_SIM into paths, and loadFile() parses each one, devices first and then the
 * resources that refer to them. list() hands out an index into the loaded resources as a token,
 * and open() checks that token against the name before wrapping the resource's Device in a
 * SimInstrument. Sessions on one resource share that Device, so its state is common to them. With
 * USB-TMC built in, marked USB resources go to a simulated bus instead. loadDefinitions() runs the
 * same parser without a backend.
 */
#include "sim_backend.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "sim_device.h"
#include "sim_loader.h"
#ifdef PARLANTO_VISA_WITH_USBTMC
#include "sim_usb_device.h"
#endif

namespace pvisa::sim {

namespace {

// One entry of the `resources` map. The definition is shared between resources and constant, while
// `ext` is this resource's own copy, with its own keys laid over those of the device.
struct SimResource {
    ResourceName name;
    std::shared_ptr<const DeviceDefinition> def;
    Extensions ext;
    std::shared_ptr<Device> device;  // made at the first open, kept until reloaded
    bool onBus = false;              // a simulated USB-TMC device: the USB backend lists it
};

// What one load may still allocate for binary replies.
struct LoadBudget {
    // Counts down over all files of one load, so many small replies are limited just as one large
    // reply is.
    size_t binaryBytes = kMaxBinaryBytesPerLoad;
};

// Throws with the node's position, so the message that reaches the user names the line and column
// in the YAML file. The callers that load files catch it and drop the whole file.
[[noreturn]] void refuse(const YAML::Node &node, const std::string &why) {
    throw YAML::Exception(node.Mark(), why);
}

// A name or alias must fit the 256-byte buffers the API returns it in.
void checkNameLength(const YAML::Node &node, const std::string &what, const std::string &text) {
    // Strictly less, because the terminating NUL needs a byte too: 255 characters pass and 256 are
    // refused.
    if (text.size() < VI_FIND_BUFLEN)
        return;
    refuse(node, what + " '" + text.substr(0, 40) + "...' is longer than " +
                     std::to_string(VI_FIND_BUFLEN - 1) + " characters");
}

// The `eom` key for a session: "<interface> <class>", e.g. "USB INSTR".
std::string eomKey(const ResourceName &n) {
    // The text must match the keys users write under `eom` character for character, since it is
    // looked up as a plain map key. Interface types without a case of their own share the TCPIP
    // prefix, so a raw socket gives "TCPIP SOCKET".
    switch (n.intfType) {
        case VI_INTF_GPIB:
            return "GPIB " + n.rsrcClass;
        case VI_INTF_ASRL:
            return "ASRL " + n.rsrcClass;
        case VI_INTF_USB:
            return "USB " + n.rsrcClass;
        default:
            return "TCPIP " + n.rsrcClass;
    }
}

const std::map<std::string, ViStatus> &statusNames() {
    // Built at the first call and then only read, so the reference returned stays valid for the
    // rest of the program.
    static const std::map<std::string, ViStatus> names = {
        {"VI_SUCCESS", VI_SUCCESS},
        {"VI_SUCCESS_DEV_NPRESENT", VI_SUCCESS_DEV_NPRESENT},
        {"VI_WARN_CONFIG_NLOADED", VI_WARN_CONFIG_NLOADED},
        {"VI_ERROR_SYSTEM_ERROR", VI_ERROR_SYSTEM_ERROR},
        {"VI_ERROR_RSRC_LOCKED", VI_ERROR_RSRC_LOCKED},
        {"VI_ERROR_RSRC_NFOUND", VI_ERROR_RSRC_NFOUND},
        {"VI_ERROR_RSRC_BUSY", VI_ERROR_RSRC_BUSY},
        {"VI_ERROR_TMO", VI_ERROR_TMO},
        {"VI_ERROR_IO", VI_ERROR_IO},
        {"VI_ERROR_INV_SETUP", VI_ERROR_INV_SETUP},
        {"VI_ERROR_CONN_LOST", VI_ERROR_CONN_LOST},
        {"VI_ERROR_NPERMISSION", VI_ERROR_NPERMISSION},
        {"VI_ERROR_MACHINE_NAVAIL", VI_ERROR_MACHINE_NAVAIL},
        {"VI_ERROR_INTF_NUM_NCONFIG", VI_ERROR_INTF_NUM_NCONFIG},
        {"VI_ERROR_ALLOC", VI_ERROR_ALLOC},
    };
    return names;
}

// Takes a symbolic name from statusNames() or a number. Text that is neither refuses the file.
ViStatus parseStatus(const YAML::Node &node) {
    std::string text = node.as<std::string>();
    auto it = statusNames().find(text);
    if (it != statusNames().end())
        return it->second;
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hex and octal with a leading 0. The cast through 32 unsigned bits
    // lets an error code be written either way: 0xBFFF0015 and -1073807339 both give VI_ERROR_TMO.
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end)
        throw YAML::Exception(node.Mark(), "unknown status '" + text + "'");
    return static_cast<ViStatus>(static_cast<ViUInt32>(v));
}

QueryReply parseQueryReply(const YAML::Node &node) {
    QueryReply qr;
    if (node["q"])
        qr.q = node["q"].as<std::string>();
    // A missing or null `r` leaves the reply at its default, which is how a dialogue without an
    // answer is written.
    if (node["r"] && !node["r"].IsNull())
        qr.r = node["r"].as<std::string>();
    return qr;
}

// Any other word, a misspelt one included, gives a string property and no error.
Property::Type parseType(const std::string &t) {
    if (t == "float")
        return Property::Type::Float;
    if (t == "int")
        return Property::Type::Int;
    return Property::Type::Str;
}

Property parseProperty(const std::string &name, const YAML::Node &node) {
    Property p;
    p.name = name;
    // The type has to be known before `default` is read below, because it decides whether the
    // default must also parse as a number.
    const YAML::Node limits = node["specs"];
    if (limits && limits["type"])
        p.type = parseType(limits["type"].as<std::string>());
    if (limits && limits["min"])
        p.min = limits["min"].as<double>();
    if (limits && limits["max"])
        p.max = limits["max"].as<double>();
    if (limits && limits["valid"]) {
        for (const YAML::Node &v : limits["valid"])
            p.valid.push_back(v.as<std::string>());
    }
    if (node["default"]) {
        p.text = node["default"].as<std::string>();
        // The text is kept as written and the number is kept beside it. A float or int property
        // whose default is not numeric throws here and refuses the file.
        if (p.type != Property::Type::Str)
            p.number = node["default"].as<double>();
    }
    if (node["getter"]) {
        p.hasGetter = true;
        p.getter = parseQueryReply(node["getter"]);
        // The format is checked while loading, so a bad one is reported with its place in the file
        // rather than at the first query. An empty answer from checkFormat() means no complaint.
        if (std::string why = checkFormat(p.getter.r); !why.empty())
            refuse(node["getter"]["r"], "getter r: " + why);
    }
    if (const YAML::Node s = node["setter"]) {
        p.hasSetter = true;
        // `q` is required once there is a setter: as() throws on a missing node. `r` and `e` may
        // be absent or null.
        p.setterQ = s["q"].as<std::string>();
        if (s["r"] && !s["r"].IsNull())
            p.setterR = s["r"].as<std::string>();
        if (s["e"] && !s["e"].IsNull())
            p.setterE = s["e"].as<std::string>();
    }
    return p;
}

// Bytes YAML cannot hold: a ramp 0x00..0xFF of the given length, one byte
// value repeated, or hex text.
BinaryReply parseBinary(const YAML::Node &node, LoadBudget &budget) {
    BinaryReply b;
    b.q = node["q"].as<std::string>();
    std::string data;
    if (node["hex"]) {
        std::string hex = node["hex"].as<std::string>();
        std::string digits;
        for (char c : hex) {
            // Everything that is not a hex digit is dropped, so bytes can be spaced or broken over
            // lines: "01 02 FF" becomes 0102FF. The cast matters because isxdigit() is undefined
            // for negative char values.
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
        }
        if (digits.size() % 2)
            refuse(node["hex"], "odd number of hex digits");
        // Two digits make one byte, so the size is known and checked before anything is converted.
        if (digits.size() / 2 > kMaxReplyBytes)
            refuse(node["hex"], "hex: " + std::to_string(digits.size() / 2) +
                                    " bytes are more than " + std::to_string(kMaxReplyBytes));
        for (size_t i = 0; i < digits.size(); i += 2)
            data += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    } else {
        const YAML::Node l = node["length"];
        const std::string text = l.as<std::string>();
        char *end = nullptr;
        // strtoull() sets errno on overflow but does not clear it on success, so an old ERANGE
        // would otherwise refuse a good length.
        errno = 0;
        const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
        // The minus sign needs its own test because strtoull() accepts it and wraps the value
        // round instead of failing. The limit is applied before the resize below, so a huge length
        // allocates nothing.
        if (text.empty() || text[0] == '-' || *end || errno == ERANGE || length > kMaxReplyBytes)
            refuse(l, "length: " + text + " is not a byte count from 0 to " +
                          std::to_string(kMaxReplyBytes));
        data.resize(length);
        if (const YAML::Node f = node["fill"]) {
            // One byte value repeated: the all-0x00 or all-0xFF reply.
            const unsigned fill = f.as<unsigned>();
            if (fill > 0xFF)
                refuse(f, "fill: " + f.as<std::string>() + " is not a byte value");
            std::fill(data.begin(), data.end(), static_cast<char>(fill));
        } else {
            // The ramp starts again every 256 bytes: with a length of 300, byte 255 is 0xFF, byte
            // 256 is 0x00 and the last one is 0x2B.
            for (size_t i = 0; i < length; ++i)
                data[i] = static_cast<char>(i & 0xFF);
        }
    }
    if (node["block"] && node["block"].as<bool>()) {
        // IEEE 488.2 definite-length block: #<digits><length><data>
        std::string len = std::to_string(data.size());
        data = "#" + std::to_string(len.size()) + len + data;
    }
    // The block header counts towards the budget as well. Comparing before subtracting keeps the
    // unsigned budget from wrapping below zero.
    if (data.size() > budget.binaryBytes)
        refuse(node, "binary replies of more than " + std::to_string(kMaxBinaryBytesPerLoad >> 20) +
                         " MiB in all");
    budget.binaryBytes -= data.size();
    // Held through a shared pointer, so copying a definition, as loadResources() does for a
    // resource with replies of its own, does not copy the bytes.
    b.data = std::make_shared<const std::string>(std::move(data));
    return b;
}

void parseErrors(const YAML::Node &node, DeviceDefinition &def) {
    if (!node)
        return;
    // The short form `error: TEXT` sets the command error reply alone. The map form below can set
    // replies, status registers and error queues.
    if (node.IsScalar()) {
        def.commandErrorReply = node.as<std::string>();
        return;
    }
    if (const YAML::Node r = node["response"]) {
        if (r["command_error"])
            def.commandErrorReply = r["command_error"].as<std::string>();
        if (r["query_error"])
            def.queryErrorReply = r["query_error"].as<std::string>();
    }
    // Iterating over a missing key runs zero times, so neither list needs a test for presence. An
    // entry without `q` throws and refuses the file.
    for (const YAML::Node &s : node["status_register"]) {
        StatusRegister reg;
        reg.q = s["q"].as<std::string>();
        if (s["command_error"])
            reg.commandError = s["command_error"].as<long>();
        if (s["query_error"])
            reg.queryError = s["query_error"].as<long>();
        def.registers.push_back(reg);
    }
    for (const YAML::Node &e : node["error_queue"]) {
        ErrorQueue q;
        q.q = e["q"].as<std::string>();
        if (e["default"])
            q.empty = e["default"].as<std::string>();
        if (e["command_error"])
            q.commandError = e["command_error"].as<std::string>();
        if (e["query_error"])
            q.queryError = e["query_error"].as<std::string>();
        def.errorQueues.push_back(q);
    }
}

// Our keys; binary replies go to `binaries`.
void parseExtensions(const YAML::Node &node, Extensions &ext, std::vector<BinaryReply> &binaries,
                     LoadBudget &budget) {
    if (!node)
        return;
    // Runs twice for a resource with keys of its own: the device's keys are already in `ext`, and
    // the resource's are laid over them. Single values are replaced only when their key is
    // present, while lists are appended to. Any word other than the two below means no lock, so a
    // resource can write `lock: none` to undo its device's lock.
    if (const YAML::Node l = node["lock"]) {
        std::string v = l.as<std::string>();
        ext.lock = v == "exclusive" ? VI_EXCLUSIVE_LOCK
                   : v == "shared"  ? VI_SHARED_LOCK
                                    : VI_NO_LOCK;
    }
    if (node["open_status"])
        ext.openStatus = parseStatus(node["open_status"]);
    if (node["no_interface_name"])
        ext.noInterfaceName = node["no_interface_name"].as<bool>();
    if (node["interface_name"])
        ext.interfaceName = node["interface_name"].as<std::string>();
    if (const YAML::Node d = node["reply_delay_ms"]) {
        // Read in a wider type than the field, so the range test sees the real value before it is
        // narrowed.
        const unsigned long long ms = d.as<unsigned long long>();
        if (ms > kMaxReplyDelayMs)
            refuse(d, "reply_delay_ms: " + std::to_string(ms) + " is more than " +
                          std::to_string(kMaxReplyDelayMs));
        ext.replyDelayMs = static_cast<unsigned>(ms);
    }
    auto addAlias = [&](const YAML::Node &a) {
        ext.aliases.push_back(a.as<std::string>());
        checkNameLength(a, "alias", ext.aliases.back());
        // Keeps aliases and resource names apart: text with "::" in it can only be a resource
        // name.
        if (ext.aliases.back().find("::") != std::string::npos)
            refuse(a, "alias '" + ext.aliases.back() + "' holds \"::\" as resource names do");
    };
    if (const YAML::Node a = node["alias"])
        addAlias(a);
    for (const YAML::Node &a : node["aliases"])
        addAlias(a);
    for (const YAML::Node &b : node["baud_rates"])
        ext.baudRates.push_back(b.as<ViUInt32>());
    if (const YAML::Node s = node["status_byte"]) {
        const unsigned long long stb = s.as<unsigned long long>();
        if (stb > 0xFF)
            refuse(s, "status_byte: " + std::to_string(stb) + " is more than 0xFF");
        ext.statusByte = static_cast<ViUInt16>(stb);
    }
    if (node["manufacturer"])
        ext.manufacturer = node["manufacturer"].as<std::string>();
    if (node["model"])
        ext.model = node["model"].as<std::string>();
    if (const YAML::Node u = node["usbtmc"]) {
        UsbTmcSim &sim = ext.usbtmc;
        // `usbtmc: true` or `false` just switches it, and `false` on a resource undoes the
        // device's setting. Any other form, an empty value included, switches it on, and settings
        // left out keep the values they had.
        if (u.IsScalar()) {
            sim.enabled = u.as<bool>();
        } else {
            sim.enabled = true;
            if (const YAML::Node p = u["max_packet"]) {
                sim.maxPacket = p.as<unsigned>();
                if (sim.maxPacket != 8 && sim.maxPacket != 16 && sim.maxPacket != 32 &&
                    sim.maxPacket != 64 && sim.maxPacket != 512)
                    refuse(p, "max_packet: " + p.as<std::string>() +
                                  " is no bulk packet size (8, 16, 32, 64, 512)");
            }
            if (u["max_transfer_size"])
                sim.maxTransferSize = u["max_transfer_size"].as<unsigned>();
            if (u["interrupt_endpoint"])
                sim.interruptEndpoint = u["interrupt_endpoint"].as<bool>();
            if (u["term_char"])
                sim.termChar = u["term_char"].as<bool>();
        }
    }
    // Binary replies go to the caller's list rather than into `ext`, because they belong to the
    // definition, which may already be shared and constant.
    for (const YAML::Node &b : node["binary"])
        binaries.push_back(parseBinary(b, budget));
}

struct ParsedDevice {
    std::shared_ptr<const DeviceDefinition> def;
    Extensions ext;
};

// Builds the definition while it is still private and mutable. Once it is moved into `d.def` it is
// constant, and all resources that use the device share it.
ParsedDevice parseDevice(const YAML::Node &node, LoadBudget &budget) {
    auto def = std::make_shared<DeviceDefinition>();
    ParsedDevice d;
    for (const auto &kv : node["eom"])
        def->eom[kv.first.as<std::string>()] = parseQueryReply(kv.second);
    for (const YAML::Node &q : node["dialogues"])
        def->dialogues.push_back(parseQueryReply(q));
    std::map<std::string, YAML::Node> properties;  // in name order
    for (const auto &kv : node["properties"])
        properties[kv.first.as<std::string>()] = kv.second;
    for (const auto &[name, p] : properties)
        def->properties.push_back(parseProperty(name, p));
    parseErrors(node["error"], *def);
    if (node["delimiter"])
        def->delimiter = node["delimiter"].as<std::string>();
    parseExtensions(node["parlanto"], d.ext, def->binaries, budget);
    d.def = std::move(def);
    return d;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    // A path without a slash gives ".", and "/a.yaml" gives an empty string, so appending "/" and
    // a file name yields a correct path in both cases.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "5.1.0" or a number holding the version's bits (major 31-20, minor 19-8,
// sub-minor 7-0).
ViVersion parseVersion(const YAML::Node &node) {
    const std::string text = node.as<std::string>();
    unsigned major = 0, minor = 0, sub = 0;
    char end = 0;
    // The trailing %c catches extra text: "5.1.0" converts exactly 3 items, while "5.1.0x"
    // converts 4 and falls through to the number parser, which stops at the first dot and refuses
    // it. "5.1" ends the same way.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &sub, &end) == 3) {
        // A part too large for its field would spill into the next one, so each is checked before
        // shifting. 5.1.0 gives 0x00500100, the same as writing 5243136.
        if (major > 0xFFF || minor > 0xFFF || sub > 0xFF)
            throw YAML::Exception(node.Mark(), "version part out of range '" + text + "'");
        return (major << 20) | (minor << 8) | sub;
    }
    char *stop = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &stop, 0);
    if (stop == text.c_str() || *stop || v > 0xFFFFFFFFull)
        throw YAML::Exception(node.Mark(), "bad version '" + text + "'");
    return static_cast<ViVersion>(v);
}

// The file's own `parlanto:` keys: how the runtime presents itself.
void parseRuntimeKeys(const YAML::Node &node, RuntimeOverrides &out) {
    if (!node)
        return;
    if (node["rm_open_status"])
        out.rmOpenStatus = parseStatus(node["rm_open_status"]);
    if (const YAML::Node v = node["impl_version"]) {
        // A null value and the word `none` both mean that the version cannot be read, which is
        // different from leaving the key out.
        if (v.IsNull() || v.as<std::string>() == "none")
            out.implVersionUnreadable = true;
        else
            out.implVersion = parseVersion(v);
    }
}

// Devices of other files (`filename:`), parsed once per load.
using DeviceCache = std::map<std::string, ParsedDevice>;

const ParsedDevice &otherFileDevice(const std::string &path, const std::string &device,
                                    const YAML::Node &where, DeviceCache &cache,
                                    LoadBudget &budget) {
    // The newline keeps the two parts apart, so that path "a" with device "bc" differs from path
    // "ab" with device "c". The path is compared as text, so two spellings of one file are two
    // entries.
    const std::string key = path + '\n' + device;
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    // What is cached is the device, not the file: another device of the same file reads the file
    // again. A cached device charges its binary replies to the budget once, however many resources
    // use it.
    YAML::Node root = YAML::LoadFile(path);
    if (!root["devices"][device])
        refuse(where, "no device '" + device + "'");
    // References into a std::map survive later insertions, so the result stays valid while the
    // cache grows.
    return cache.emplace(key, parseDevice(root["devices"][device], budget)).first->second;
}

void loadResources(const std::string &path, const YAML::Node &resources,
                   const std::map<std::string, ParsedDevice> &devices,
                   std::vector<SimResource> &out, DeviceCache &others, LoadBudget &budget) {
    // An empty definition for resources that name no device, so `def` is not null for any loaded
    // resource and later code can use it without a test.
    static const auto noDevice = std::make_shared<const DeviceDefinition>();
    for (const auto &kv : resources) {
        SimResource r;
        std::string text = kv.first.as<std::string>();
        if (parseResourceName(text, r.name) != VI_SUCCESS)
            refuse(kv.first, "bad resource name '" + text.substr(0, 40) + "'");
        checkNameLength(kv.first, "resource name", r.name.canonical);
        r.def = noDevice;
        const YAML::Node resourceNode = kv.second;
        if (resourceNode && resourceNode["device"]) {
            std::string deviceName = resourceNode["device"].as<std::string>();
            const ParsedDevice *d = nullptr;
            if (resourceNode["filename"]) {
                // The device comes from another definition file.
                std::string other = resourceNode["filename"].as<std::string>();
                // A relative `filename` is taken from the directory of the file that mentions it,
                // not from the working directory of the program.
                if (other.empty() || other[0] != '/')
                    other = directoryOf(path) + "/" + other;
                d = &otherFileDevice(other, deviceName, resourceNode, others, budget);
            } else {
                auto it = devices.find(deviceName);
                if (it == devices.end())
                    refuse(resourceNode, "no device '" + deviceName + "'");
                d = &it->second;
            }
            // The definition is shared but the extensions are copied, so the resource's own keys
            // below do not change the device for others.
            r.def = d->def;
            r.ext = d->ext;
        }
        // An alias stands for one resource, whereas a device can serve several, so those inherited
        // from the device are dropped. This has to come after the copy above and before the
        // resource's own keys are read.
        r.ext.aliases.clear();
        if (resourceNode && resourceNode["parlanto"]) {
            // Binary replies of the resource's own: a definition of its own.
            std::vector<BinaryReply> binaries;
            parseExtensions(resourceNode["parlanto"], r.ext, binaries, budget);
            if (!binaries.empty()) {
                // Copy before change: the definition may be in use by other resources. The
                // resource's replies go after those of the device.
                auto own = std::make_shared<DeviceDefinition>(*r.def);
                own->binaries.insert(own->binaries.end(), binaries.begin(), binaries.end());
                r.def = std::move(own);
            }
        }
        out.push_back(std::move(r));
    }
}

void loadFile(const std::string &path, std::vector<SimResource> &out, DeviceCache &others,
              LoadBudget &budget, RuntimeOverrides &overrides) {
    YAML::Node root = YAML::LoadFile(path);
    RuntimeOverrides fileOverrides;
    parseRuntimeKeys(root["parlanto"], fileOverrides);
    std::map<std::string, ParsedDevice> devices;
    // Every device is parsed, used or not, so a mistake in an unused one still refuses the file,
    // and its binary replies still count towards the budget.
    for (const auto &kv : root["devices"])
        devices[kv.first.as<std::string>()] = parseDevice(kv.second, budget);
    // Straight into `out`, taken back if the file is refused.
    const size_t before = out.size();
    out.reserve(before + root["resources"].size());
    try {
        loadResources(path, root["resources"], devices, out, others, budget);
    } catch (...) {
        // Resources added before the error are removed again, so a file counts as a whole or not
        // at all. Those of earlier files stay.
        out.resize(before);
        throw;
    }
    // The first file that says something wins.
    if (!overrides.rmOpenStatus)
        overrides.rmOpenStatus = fileOverrides.rmOpenStatus;
    // The two version fields are one decision and are taken together. Merging after
    // loadResources() means that a refused file has no say.
    if (!overrides.implVersion && !overrides.implVersionUnreadable) {
        overrides.implVersion = fileOverrides.implVersion;
        overrides.implVersionUnreadable = fileOverrides.implVersionUnreadable;
    }
}

// One session on a simulated device. The device holds the message state and is shared with other
// sessions, while the cancel flag belongs to this session alone.
class SimInstrument : public Instrument {
public:
    SimInstrument(std::shared_ptr<Device> device, ResourceName name)
        : m_device(std::move(device)), m_name(std::move(name)), m_eomKey(eomKey(m_name)) {}

    // What the simulated interface would offer.
    Capabilities capabilities() const override {
        Capabilities c;
        if (m_name.intfType == VI_INTF_ASRL) {
            c.strings4882 = true;
            c.end = Capabilities::End::SerialModes;
        } else if (m_name.rsrcClass == "SOCKET") {
            c.strings4882 = true;
            c.end = Capabilities::End::None;
        } else {
            c.statusByte = c.trigger = c.clear = c.ren = true;
            c.serviceRequests = true;
        }
        return c;
    }

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &,
                   ViUInt32 &written) override {
        written = cnt;
        return m_device->write(m_eomKey, buf, cnt, end);
    }
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        // The flag is passed along so that a read waiting in the device can watch it. cancel()
        // sets it from another thread.
        return m_device->read(m_eomKey, buf, cnt, io, got, m_cancelled);
    }
    ViStatus readStb(ViUInt16 &stb, const IoSettings &) override {
        stb = m_device->statusByte();
        return VI_SUCCESS;
    }
    ViStatus assertTrigger(const IoSettings &) override {
        m_device->trigger(m_eomKey);
        return VI_SUCCESS;
    }
    ViStatus clear(const IoSettings &) override {
        m_device->clear();
        return VI_SUCCESS;
    }
    ViStatus controlRen(ViUInt16 mode, const IoSettings &) override {
        return m_device->controlRen(mode);
    }
    ViStatus flush(ViUInt16 mask, const IoSettings &) override {
        // The read-side bits, for formatted and low-level buffers alike, all drop the device's
        // unread output, because there is just one such queue.
        if (mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD))
            m_device->discardOutput();
        return VI_SUCCESS;  // writes go out at once: nothing to flush
    }
    ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
        const std::vector<ViUInt32> &rates = m_device->extensions().baudRates;
        // Only the baud rate can be refused, and only when the definition lists `baud_rates`. With
        // rates 9600 and 19200 listed, 115200 gives VI_ERROR_NSUP_ATTR_STATE.
        if (attr != VI_ATTR_ASRL_BAUD || rates.empty())
            return VI_SUCCESS;
        for (ViUInt32 r : rates) {
            if (r == value)
                return VI_SUCCESS;
        }
        return VI_ERROR_NSUP_ATTR_STATE;
    }
    // An empty optional means that there is no answer here and the caller must find one, which
    // differs from returning an error status for the attribute.
    std::optional<ViStatus> getAttribute(ViAttr attr, AttrValue &out) override {
        const Extensions &ext = m_device->extensions();
        switch (attr) {
            case VI_ATTR_INTF_INST_NAME:
                if (ext.noInterfaceName)
                    return VI_ERROR_NSUP_ATTR;
                out.text = ext.interfaceName.empty() ? defaultInterfaceName() : ext.interfaceName;
                return VI_SUCCESS;
            case VI_ATTR_MANF_NAME:
            case VI_ATTR_MODEL_NAME:
                out.text = attr == VI_ATTR_MANF_NAME ? ext.manufacturer : ext.model;
                if (out.text.empty())
                    return std::nullopt;
                return VI_SUCCESS;
            case VI_ATTR_GPIB_REN_STATE:
                // The cast keeps the low 16 bits, so a state of -1 is reported as 0xFFFF.
                out.number = static_cast<ViUInt16>(m_device->renState());
                return VI_SUCCESS;
            case VI_ATTR_ASRL_AVAIL_NUM: {
                size_t n = m_device->pendingBytes();
                // The attribute is 32 bits wide, so larger counts are held at the maximum instead
                // of wrapping to a small number.
                out.number = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n;
                return VI_SUCCESS;
            }
            default:
                return std::nullopt;
        }
    }
    void cancel() override {
        {
            // The flag is atomic, yet it is set under the mutex: otherwise lock() could test it,
            // miss the notification and then sleep for the full time-out. It must also be set
            // before both wake-ups, or the woken thread would find nothing changed and wait on.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_cancelled = true;
        }
        m_changed.notify_all();
        m_device->wake();
    }
    // The flag stays set until this is called, so waits started in the meantime end at once.
    void resumeAfterCancel() override { m_cancelled = false; }
    // A lock held by another program (the `lock:` extension) is never
    // released while we wait.
    ViStatus lock(ViAccessMode, ViUInt32 timeout, const std::string &) override {
        if (m_device->extensions().lock == VI_NO_LOCK)
            return VI_SUCCESS;
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate guards against spurious wake-ups, so the wait ends by time-out or by
        // cancel() and not before.
        m_changed.wait_for(guard, std::chrono::milliseconds(cappedWait(timeout)),
                           [&] { return m_cancelled.load(); });
        return VI_ERROR_TMO;
    }
    ViAccessMode externalLock() const override { return m_device->extensions().lock; }

private:
    std::string defaultInterfaceName() const {
        switch (m_name.intfType) {
            case VI_INTF_GPIB:
                return "GPIB" + std::to_string(m_name.board) + " (simulated)";
            case VI_INTF_ASRL:
                return (m_name.devicePath.empty() ? "ASRL" + std::to_string(m_name.board)
                                                  : m_name.devicePath) +
                       " (simulated)";
            case VI_INTF_USB:
                return "USB" + std::to_string(m_name.board) + " (simulated)";
            default:
                return "TCPIP" + std::to_string(m_name.board) + " (simulated)";
        }
    }

    std::shared_ptr<Device> m_device;
    ResourceName m_name;
    // Must stay declared after m_name: members are initialised in declaration order, and the
    // constructor builds this from m_name because its `name` argument has been moved from by then.
    std::string m_eomKey;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_cancelled{false};
};

#ifdef PARLANTO_VISA_WITH_USBTMC
// A simulated instrument behind a simulated USB-TMC interface.
class DeviceOverUsb : public usbtmc::TmcApplication {
public:
    explicit DeviceOverUsb(std::shared_ptr<Device> device) : m_device(std::move(device)) {}

    void received(const uint8_t *data, size_t n, bool end) override {
        m_device->write(kEom, data, static_cast<ViUInt32>(n), end);
    }
    bool reply(size_t max, int term, Clock::time_point deadline,
               const std::function<bool()> &stopped, std::string &out, bool &end) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Remembers the caller's callback so that wake(), on another thread, can ask whether
            // to stop. The pointer is good only during this call.
            m_stopped = &stopped;
            m_stop = false;
        }
        IoSettings io;
        io.tmoValue = VI_TMO_INFINITE;
        if (deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            io.tmoValue = static_cast<ViUInt32>(std::clamp<long long>(left, 0, kMaxReplyDelayMs));
        }
        // A negative `term` means no termination character. Any other value ends the read at that
        // byte.
        io.termCharEn = term >= 0;
        io.termChar = static_cast<ViUInt8>(term >= 0 ? term : 0);
        out.resize(max);
        ViUInt32 got = 0;
        const ViStatus st = m_device->read(kEom, reinterpret_cast<ViByte *>(out.data()),
                                           static_cast<ViUInt32>(max), io, got, m_stop);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Cleared under the mutex before returning, so wake() cannot call a function object
            // that has gone.
            m_stopped = nullptr;
        }
        out.resize(got);
        // A read can stop because `max` bytes are in rather than because the message ended. If a
        // 64-byte reply is read with a `max` of 64, nothing is left pending, and that counts as
        // the end too.
        end = st == VI_SUCCESS || m_device->pendingBytes() == 0;
        // An empty but complete message still counts as a reply. False means that nothing came,
        // and `end` then says nothing of use.
        return got > 0 || st == VI_SUCCESS;
    }
    void wake() override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The callback runs with m_mutex held, so it must not call back into reply() or
            // wake(). When it answers no, the device is still woken but the stop flag stays clear.
            if (m_stopped && (*m_stopped)())
                m_stop = true;
        }
        m_device->wake();
    }
    uint8_t statusByte() override { return static_cast<uint8_t>(m_device->statusByte()); }
    void trigger() override { m_device->trigger(kEom); }
    void clear() override { m_device->clear(); }

private:
    // The same text that eomKey() makes for a USB INSTR resource. The two must agree, or the
    // device's `eom` entry would not be found.
    static constexpr const char *kEom = "USB INSTR";
    std::shared_ptr<Device> m_device;
    std::mutex m_mutex;
    const std::function<bool()> *m_stopped = nullptr;
    std::atomic<bool> m_stop{false};
};

// The resources marked `usbtmc:` as devices of the simulated bus; the rest
// are ours to list.
void putOnBus(std::vector<SimResource> &resources) {
    std::vector<std::shared_ptr<usbtmc::SimUsbDevice>> devices;
    for (SimResource &r : resources) {
        const UsbTmcSim &u = r.ext.usbtmc;
        // The key has an effect on USB INSTR resources alone. On others it is ignored and they
        // stay in our own list.
        if (!u.enabled || r.name.intfType != VI_INTF_USB || r.name.rsrcClass != "INSTR")
            continue;
        r.onBus = true;
        // Made now rather than at the first open, because the bus device needs it and open() is
        // not the way in for these.
        r.device = std::make_shared<Device>(r.def, r.ext);
        usbtmc::SimUsbConfig c;
        c.board = r.name.board;
        c.vendorId = r.name.vendorId;
        c.productId = r.name.productId;
        c.serial = r.name.serial;
        c.aliases = r.ext.aliases;
        c.manufacturer = r.ext.manufacturer;
        c.product = r.ext.model;
        // The counter runs over all boards, so locations stay distinct: the first device on board
        // 0 is "0-1", and a second one on board 1 is "1-2".
        c.location = std::to_string(r.name.board) + "-" + std::to_string(devices.size() + 1);
        // A name without an interface number has a negative value here and stands for interface 0.
        c.interfaceNumber = static_cast<uint8_t>(r.name.usbInterface < 0 ? 0 : r.name.usbInterface);
        c.maxPacket = static_cast<uint16_t>(u.maxPacket);
        c.maxTransferSize = u.maxTransferSize;
        c.interruptEndpoint = u.interruptEndpoint;
        c.termCharCap = u.termChar;
        devices.push_back(
            std::make_shared<usbtmc::SimUsbDevice>(c, std::make_shared<DeviceOverUsb>(r.device)));
    }
    // Handed over even when the list is empty, so the bus also learns of a load that marks no
    // device.
    usbtmc::simulatedBus()->replaceAll(std::move(devices));
}
#endif

class SimBackend : public Backend {
public:
#ifdef PARLANTO_VISA_WITH_USBTMC
    // The USB-TMC backend may enumerate the simulated bus before our own
    // refresh: the bus asks us to load first.
    SimBackend() {
        usbtmc::simulatedBus()->setFiller([this] { refresh(); });
    }
    ~SimBackend() override {
        // The filler captures `this`, so it has to be taken back before the object goes.
        usbtmc::simulatedBus()->setFiller({});
    }
#endif

    void refresh() override {
        const char *env = std::getenv("PARLANTO_VISA_SIM");
        std::string setting = env ? env : "";
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only a changed setting causes a reload: editing a file while the variable stays the same
        // has no effect. m_loaded is needed because an empty setting equals the initial m_setting,
        // and the first call must still go through.
        if (m_loaded && setting == m_setting)
            return;
        m_setting = setting;
        m_loaded = true;
        // Sessions that are already open hold their own reference to their Device, so they go on
        // working with the old one.
        m_resources.clear();
        m_overrides = {};
        DeviceCache others;
        LoadBudget budget;
        size_t start = 0;
        // Less than or equal, so the empty rest after a trailing colon is handled as one more
        // path. Empty parts are skipped: "a.yaml::b.yaml" loads two files.
        while (start <= setting.size()) {
            size_t colon = setting.find(':', start);
            std::string path = setting.substr(
                start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!path.empty()) {
                // One bad file is reported and passed over, and the others still load.
                try {
                    loadFile(path, m_resources, others, budget, m_overrides);
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "libparlanto-visa: sim definitions %s not loaded: %s\n",
                                 path.c_str(), e.what());
                }
            }
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
#ifdef PARLANTO_VISA_WITH_USBTMC
        putOnBus(m_resources);
#endif
    }

    void list(std::vector<ResourceEntry> &out) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        out.reserve(out.size() + m_resources.size());
        for (size_t i = 0; i < m_resources.size(); ++i) {
            if (!m_resources[i].onBus)
                out.push_back({m_resources[i].name, m_resources[i].ext.aliases, i});
        }
    }

    // Every simulated resource is listed.
    bool opensUnlisted(const ResourceName &) const override {
        return false;
    }

    ViStatus open(const ResourceName &name, size_t token, ViUInt32 openTimeout, const AttrMap &,
                  EventSink &, std::unique_ptr<Instrument> &out) override {
        std::shared_ptr<Device> device;
        ViStatus status = VI_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The definitions may have been loaded again since the lookup.
            if (token >= m_resources.size() || m_resources[token].name.canonical != name.canonical)
                return VI_ERROR_RSRC_NFOUND;
            SimResource &r = m_resources[token];
            status = r.ext.openStatus;
            // Created once and kept in the entry, so that later sessions meet the same device
            // state. The mutex keeps two opens at once from making two.
            if (!r.device)
                r.device = std::make_shared<Device>(r.def, r.ext);
            device = r.device;
        }
        // Only negative codes are failures. A warning or success code such as
        // VI_SUCCESS_DEV_NPRESENT still opens the session and is passed on to the caller. The wait
        // below runs with the mutex released, so other threads can list and open meanwhile.
        if (status < VI_SUCCESS) {
            // A busy device keeps the caller waiting for the open time-out.
            if (status == VI_ERROR_RSRC_BUSY || status == VI_ERROR_TMO)
                std::this_thread::sleep_for(std::chrono::milliseconds(cappedWait(openTimeout)));
            return status;
        }
        out = std::make_unique<SimInstrument>(device, name);
        return status;
    }

    RuntimeOverrides runtimeOverrides() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_overrides;
    }

private:
    // Guards all the members below, and is mutable because list() and runtimeOverrides() are
    // const.
    mutable std::mutex m_mutex;
    bool m_loaded = false;
    std::string m_setting;
    std::vector<SimResource> m_resources;
    RuntimeOverrides m_overrides;
};

}  // namespace

std::unique_ptr<Backend> makeSimBackend() {
    return std::make_unique<SimBackend>();
}

// Loads the given files on their own, apart from the environment variable and the simulated bus.
// Errors are collected one per refused file, and resources of the other files are still returned.
std::vector<LoadedResource> loadDefinitions(const std::vector<std::string> &paths,
                                            std::vector<std::string> &errors) {
    std::vector<SimResource> resources;
    DeviceCache others;
    LoadBudget budget;
    RuntimeOverrides overrides;
    for (const std::string &path : paths) {
        try {
            loadFile(path, resources, others, budget, overrides);
        } catch (const std::exception &e) {
            errors.push_back(path + ": " + e.what());
        }
    }
    std::vector<LoadedResource> out;
    out.reserve(resources.size());
    for (SimResource &r : resources) {
        const std::string key = eomKey(r.name);
        // Without an `eom` entry for this kind of interface the newline is used. Each resource
        // gets a new Device here, even when several share one definition.
        auto eom = r.def->eom.find(key);
        out.push_back({r.name, r.ext.aliases, std::make_shared<Device>(r.def, r.ext), key,
                       eom == r.def->eom.end() ? std::string("\n") : eom->second.q});
    }
    return out;
}

}  // namespace pvisa::sim
