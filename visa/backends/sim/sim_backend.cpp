#include "sim_backend.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "sim_device.h"

namespace pvisa::sim {

namespace {

struct SimResource {
    ResourceName name;
    std::vector<std::string> aliases;
    DeviceDefinition def;
    Extensions ext;
};

// The `eom` key for a session: "<interface> <class>", e.g. "USB INSTR".
std::string eomKey(const ResourceName &n) {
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

ViStatus parseStatus(const YAML::Node &node) {
    std::string text = node.as<std::string>();
    auto it = statusNames().find(text);
    if (it != statusNames().end())
        return it->second;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end)
        throw YAML::Exception(node.Mark(), "unknown status '" + text + "'");
    return static_cast<ViStatus>(static_cast<ViUInt32>(v));
}

QueryReply parseQueryReply(const YAML::Node &node) {
    QueryReply qr;
    if (node["q"])
        qr.q = node["q"].as<std::string>();
    if (node["r"] && !node["r"].IsNull())
        qr.r = node["r"].as<std::string>();
    return qr;
}

Property::Type parseType(const std::string &t) {
    if (t == "float")
        return Property::Type::Float;
    if (t == "int")
        return Property::Type::Int;
    return Property::Type::Str;
}

Property parseProperty(const YAML::Node &node) {
    Property p;
    const YAML::Node specs = node["specs"];
    if (specs && specs["type"])
        p.type = parseType(specs["type"].as<std::string>());
    if (specs && specs["min"])
        p.min = specs["min"].as<double>();
    if (specs && specs["max"])
        p.max = specs["max"].as<double>();
    if (specs && specs["valid"]) {
        for (const YAML::Node &v : specs["valid"])
            p.valid.push_back(v.as<std::string>());
    }
    if (node["default"]) {
        p.text = node["default"].as<std::string>();
        if (p.type != Property::Type::Str)
            p.number = node["default"].as<double>();
    }
    if (node["getter"]) {
        p.hasGetter = true;
        p.getter = parseQueryReply(node["getter"]);
    }
    if (const YAML::Node s = node["setter"]) {
        p.hasSetter = true;
        p.setterQ = s["q"].as<std::string>();
        if (s["r"] && !s["r"].IsNull())
            p.setterR = s["r"].as<std::string>();
        if (s["e"] && !s["e"].IsNull())
            p.setterE = s["e"].as<std::string>();
    }
    return p;
}

// Bytes YAML cannot hold: a ramp 0x00..0xFF of the given length, or hex text.
BinaryReply parseBinary(const YAML::Node &node) {
    BinaryReply b;
    b.q = node["q"].as<std::string>();
    std::string data;
    if (node["hex"]) {
        std::string hex = node["hex"].as<std::string>();
        std::string digits;
        for (char c : hex) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
        }
        if (digits.size() % 2)
            throw YAML::Exception(node.Mark(), "odd number of hex digits");
        for (size_t i = 0; i < digits.size(); i += 2)
            data += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    } else {
        size_t length = node["length"].as<size_t>();
        data.resize(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<char>(i & 0xFF);
    }
    if (node["block"] && node["block"].as<bool>()) {
        // IEEE 488.2 definite-length block: #<digits><length><data>
        std::string len = std::to_string(data.size());
        data = "#" + std::to_string(len.size()) + len + data;
    }
    b.data = std::move(data);
    return b;
}

void parseErrors(const YAML::Node &node, DeviceDefinition &def) {
    if (!node)
        return;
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

void parseExtensions(const YAML::Node &node, Extensions &ext, std::vector<BinaryReply> *binaries) {
    if (!node)
        return;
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
    if (node["reply_delay_ms"])
        ext.replyDelayMs = node["reply_delay_ms"].as<unsigned>();
    if (const YAML::Node a = node["alias"])
        ext.aliases.push_back(a.as<std::string>());
    for (const YAML::Node &a : node["aliases"])
        ext.aliases.push_back(a.as<std::string>());
    for (const YAML::Node &b : node["baud_rates"])
        ext.baudRates.push_back(b.as<ViUInt32>());
    if (node["status_byte"])
        ext.statusByte = static_cast<ViUInt16>(node["status_byte"].as<unsigned>() & 0xFF);
    if (node["manufacturer"])
        ext.manufacturer = node["manufacturer"].as<std::string>();
    if (node["model"])
        ext.model = node["model"].as<std::string>();
    if (binaries) {
        for (const YAML::Node &b : node["binary"])
            binaries->push_back(parseBinary(b));
    }
}

struct ParsedDevice {
    DeviceDefinition def;
    Extensions ext;
};

ParsedDevice parseDevice(const YAML::Node &node) {
    ParsedDevice d;
    for (const auto &kv : node["eom"])
        d.def.eom[kv.first.as<std::string>()] = parseQueryReply(kv.second);
    for (const YAML::Node &q : node["dialogues"])
        d.def.dialogues.push_back(parseQueryReply(q));
    for (const auto &kv : node["properties"])
        d.def.properties[kv.first.as<std::string>()] = parseProperty(kv.second);
    parseErrors(node["error"], d.def);
    if (node["delimiter"])
        d.def.delimiter = node["delimiter"].as<std::string>();
    parseExtensions(node["parlanto"], d.ext, &d.def.binaries);
    return d;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "5.1.0" or a number holding the version's bits (major 31-20, minor 19-8,
// sub-minor 7-0).
ViVersion parseVersion(const YAML::Node &node) {
    const std::string text = node.as<std::string>();
    unsigned major = 0, minor = 0, sub = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &sub, &end) == 3) {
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
        if (v.IsNull() || v.as<std::string>() == "none")
            out.implVersionUnreadable = true;
        else
            out.implVersion = parseVersion(v);
    }
}

void loadFile(const std::string &path, std::vector<SimResource> &out,
              RuntimeOverrides &overrides) {
    YAML::Node root = YAML::LoadFile(path);
    RuntimeOverrides fileOverrides;
    parseRuntimeKeys(root["parlanto"], fileOverrides);
    std::map<std::string, ParsedDevice> devices;
    for (const auto &kv : root["devices"])
        devices[kv.first.as<std::string>()] = parseDevice(kv.second);
    std::vector<SimResource> loaded;
    for (const auto &kv : root["resources"]) {
        SimResource r;
        std::string text = kv.first.as<std::string>();
        if (parseResourceName(text, r.name) != VI_SUCCESS)
            throw YAML::Exception(kv.first.Mark(), "bad resource name '" + text + "'");
        const YAML::Node spec = kv.second;
        if (spec && spec["device"]) {
            std::string deviceName = spec["device"].as<std::string>();
            if (spec["filename"]) {
                // The device comes from another definition file.
                std::string other = spec["filename"].as<std::string>();
                if (other.empty() || other[0] != '/')
                    other = directoryOf(path) + "/" + other;
                YAML::Node otherRoot = YAML::LoadFile(other);
                if (!otherRoot["devices"][deviceName])
                    throw YAML::Exception(spec.Mark(), "no device '" + deviceName + "'");
                ParsedDevice d = parseDevice(otherRoot["devices"][deviceName]);
                r.def = d.def;
                r.ext = d.ext;
            } else {
                auto it = devices.find(deviceName);
                if (it == devices.end())
                    throw YAML::Exception(spec.Mark(), "no device '" + deviceName + "'");
                r.def = it->second.def;
                r.ext = it->second.ext;
            }
        }
        Extensions own = r.ext;
        own.aliases.clear();
        if (spec)
            parseExtensions(spec["parlanto"], own, &r.def.binaries);
        r.ext = own;
        r.aliases = r.ext.aliases;
        loaded.push_back(std::move(r));
    }
    for (SimResource &r : loaded)
        out.push_back(std::move(r));
    // The first file that says something wins.
    if (!overrides.rmOpenStatus)
        overrides.rmOpenStatus = fileOverrides.rmOpenStatus;
    if (!overrides.implVersion && !overrides.implVersionUnreadable) {
        overrides.implVersion = fileOverrides.implVersion;
        overrides.implVersionUnreadable = fileOverrides.implVersionUnreadable;
    }
}

class SimInstrument : public Instrument {
public:
    SimInstrument(std::shared_ptr<Device> device, ResourceName name)
        : m_device(std::move(device)), m_name(std::move(name)), m_eomKey(eomKey(m_name)) {}

    ViStatus write(const ViByte *buf, ViUInt32 cnt, bool end, const IoSettings &,
                   ViUInt32 &written) override {
        written = cnt;
        return m_device->write(m_eomKey, buf, cnt, end);
    }
    ViStatus read(ViByte *buf, ViUInt32 cnt, const IoSettings &io, ViUInt32 &got) override {
        return m_device->read(m_eomKey, buf, cnt, io, got);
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
    ViUInt32 bytesAvailable() const override {
        size_t n = m_device->pendingBytes();
        return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ViUInt32>(n);
    }
    ViStatus controlRen(ViUInt16 mode) override { return m_device->controlRen(mode); }
    ViInt16 renState() const override { return m_device->renState(); }
    ViStatus flush(ViUInt16 mask) override {
        if (mask & (VI_READ_BUF | VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD))
            m_device->discardOutput();
        return VI_SUCCESS;  // writes go out at once: nothing to flush
    }
    bool acceptsAttribute(ViAttr attr, ViAttrState value) const override {
        const std::vector<ViUInt32> &rates = m_device->extensions().baudRates;
        if (attr != VI_ATTR_ASRL_BAUD || rates.empty())
            return true;
        for (ViUInt32 r : rates) {
            if (r == value)
                return true;
        }
        return false;
    }
    ViAccessMode externalLock() const override { return m_device->extensions().lock; }
    std::optional<std::string> interfaceName() const override {
        const Extensions &ext = m_device->extensions();
        if (ext.noInterfaceName)
            return std::nullopt;
        if (!ext.interfaceName.empty())
            return ext.interfaceName;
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
    std::string manufacturerName() const override { return m_device->extensions().manufacturer; }
    std::string modelName() const override { return m_device->extensions().model; }

private:
    std::shared_ptr<Device> m_device;
    ResourceName m_name;
    std::string m_eomKey;
};

class SimBackend : public Backend {
public:
    void refresh() override {
        const char *env = std::getenv("PARLANTO_VISA_SIM");
        std::string setting = env ? env : "";
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_loaded && setting == m_setting)
            return;
        m_setting = setting;
        m_loaded = true;
        m_resources.clear();
        m_devices.clear();
        m_overrides = {};
        size_t start = 0;
        while (start <= setting.size()) {
            size_t colon = setting.find(':', start);
            std::string path = setting.substr(
                start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!path.empty()) {
                try {
                    loadFile(path, m_resources, m_overrides);
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "libparlanto-visa: sim definitions %s not loaded: %s\n",
                                 path.c_str(), e.what());
                }
            }
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }

    void list(std::vector<ResourceEntry> &out) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const SimResource &r : m_resources)
            out.push_back({r.name.canonical, r.aliases});
    }

    bool owns(const ResourceName &name) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return find(name) != nullptr;
    }

    ViStatus open(ResourceName &name, ViUInt32 openTimeout,
                  std::unique_ptr<Instrument> &out) override {
        std::shared_ptr<Device> device;
        ViStatus status = VI_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const SimResource *r = find(name);
            if (!r)
                return VI_ERROR_RSRC_NFOUND;
            name = r->name;
            status = r->ext.openStatus;
            std::shared_ptr<Device> &slot = m_devices[r->name.canonical];
            if (!slot)
                slot = std::make_shared<Device>(r->def, r->ext);
            device = slot;
        }
        if (status < VI_SUCCESS) {
            // A busy device keeps the caller waiting for the open time-out.
            if (status == VI_ERROR_RSRC_BUSY || status == VI_ERROR_TMO)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(cappedWait(openTimeout)));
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
    const SimResource *find(const ResourceName &name) const {
        for (const SimResource &r : m_resources) {
            if (equalsIgnoreCase(r.name.canonical, name.canonical))
                return &r;
        }
        for (const SimResource &r : m_resources) {
            const ResourceName &n = r.name;
            if (n.intfType != name.intfType || n.board != name.board ||
                n.rsrcClass != name.rsrcClass)
                continue;
            if (n.intfType == VI_INTF_GPIB && n.primary == name.primary && n.secondary < 0 &&
                name.secondary == 0)
                return &r;
            if (n.intfType == VI_INTF_USB && n.vendorId == name.vendorId &&
                n.productId == name.productId && n.serial == name.serial &&
                (name.usbInterface < 0 || (n.usbInterface < 0 && name.usbInterface == 0)))
                return &r;
        }
        return nullptr;
    }

    mutable std::mutex m_mutex;
    bool m_loaded = false;
    std::string m_setting;
    std::vector<SimResource> m_resources;
    RuntimeOverrides m_overrides;
    std::map<std::string, std::shared_ptr<Device>> m_devices;
};

}  // namespace

std::unique_ptr<Backend> makeSimBackend() {
    return std::make_unique<SimBackend>();
}

}  // namespace pvisa::sim
