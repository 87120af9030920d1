#include "Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <cstddef>
#include <cstring>

#include "ProductInfo.h"

namespace parlanto {

namespace {

using prefstore::Hive;

struct FieldInfo {
    const char *name;
    size_t offset;
    size_t width;
};

// Field order and widths are those of the stored format.
constexpr FieldInfo kFields[] = {
    {"tmo_value", offsetof(ConnectionSettings, tmo_value), 4},
    {"io_prot", offsetof(ConnectionSettings, io_prot), 2},
    {"termchar", offsetof(ConnectionSettings, termchar), 1},
    {"termchar_en", offsetof(ConnectionSettings, termchar_en), 2},
    {"send_end_en", offsetof(ConnectionSettings, send_end_en), 2},
    {"suppress_end_en", offsetof(ConnectionSettings, suppress_end_en), 2},
    {"autoquery", offsetof(ConnectionSettings, autoquery), 2},
    {"gtl_on_disconnect", offsetof(ConnectionSettings, gtl_on_disconnect), 2},
    {"baud", offsetof(ConnectionSettings, baud), 4},
    {"data_bits", offsetof(ConnectionSettings, data_bits), 2},
    {"parity", offsetof(ConnectionSettings, parity), 2},
    {"stop_bits", offsetof(ConnectionSettings, stop_bits), 2},
    {"flow_cntrl", offsetof(ConnectionSettings, flow_cntrl), 2},
    {"end_in", offsetof(ConnectionSettings, end_in), 2},
    {"end_out", offsetof(ConnectionSettings, end_out), 2},
    {"xon_char", offsetof(ConnectionSettings, xon_char), 1},
    {"xoff_char", offsetof(ConnectionSettings, xoff_char), 1},
    {"replace_char", offsetof(ConnectionSettings, replace_char), 1},
    {"dtr_state", offsetof(ConnectionSettings, dtr_state), 2},
};
static_assert(std::size(kFields) == 19);

// The stored bytes are lowest-order first whatever the host's byte order.
uint32_t fieldValue(const ConnectionSettings &s, const FieldInfo &f) {
    const auto *p = reinterpret_cast<const unsigned char *>(&s) + f.offset;
    switch (f.width) {
        case 1:
            return *p;
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

void setFieldValue(ConnectionSettings &s, const FieldInfo &f, uint32_t value) {
    auto *p = reinterpret_cast<unsigned char *>(&s) + f.offset;
    switch (f.width) {
        case 1:
            *p = uint8_t(value);
            break;
        case 2: {
            const uint16_t v = uint16_t(value);
            std::memcpy(p, &v, 2);
            break;
        }
        default:
            std::memcpy(p, &value, 4);
            break;
    }
}

std::string slotName(const char *prefix, int i) {
    return prefix + std::to_string(i);
}

void copyText(char *out, size_t size, const QByteArray &text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.constData(), std::min(size - 1, size_t(text.size())));
}

}  // namespace

int SearchHistory::count() const {
    int n = 0;
    while (n < kSlots && patterns[n][0] != '\0')
        ++n;
    return n;
}

int load_connection_settings(const prefstore::Registry &hive, const char *key,
                             ConnectionSettings &settings) {
    settings = ConnectionSettings{};
    for (const FieldInfo &f : kFields) {
        uint8_t bytes[4];
        const uint32_t current = fieldValue(settings, f);
        for (size_t b = 0; b < f.width; ++b)
            bytes[b] = uint8_t(current >> (8 * b));
        if (prefstore::read_binary(hive, key, f.name, bytes, f.width) < 0)
            continue;
        uint32_t value = 0;
        for (size_t b = 0; b < f.width; ++b)
            value |= uint32_t(bytes[b]) << (8 * b);
        setFieldValue(settings, f, value);
    }
    return 0;
}

int load_preferences(WindowGeometry &geometry, CommandHistory &commands, SearchHistory &searches,
                     ConnectionSettings &settings) {
    const prefstore::Registry hive =
        prefstore::Registry::load(Hive::User, prefstore::hive_path(Hive::User));

    geometry = WindowGeometry{};
    prefstore::read_dword(hive, prefkeys::kPanel, "Height", &geometry.Height);
    prefstore::read_dword(hive, prefkeys::kPanel, "Width", &geometry.Width);
    prefstore::read_dword(hive, prefkeys::kPanel, "Top", &geometry.Top);
    prefstore::read_dword(hive, prefkeys::kPanel, "Left", &geometry.Left);
    prefstore::read_dword(hive, prefkeys::kPanel, "Zoom", &geometry.Zoom);

    int filled = 0;
    for (int i = 0; i < CommandHistory::kSlots; ++i) {
        char *slot = commands.slot(i);
        slot[0] = '\0';
        prefstore::read_string(hive, prefkeys::kCommandLine, slotName("cmd_", i), slot,
                               CommandHistory::kSlotSize);
        if (slot[0] == '\0')
            break;
        ++filled;
    }
    if (filled < CommandHistory::kSlots)
        commands.slot(filled)[0] = '\0';

    // "?*" (every resource) stays on the list unless twenty other patterns fill it.
    bool seenAll = false;
    filled = 0;
    for (int i = 0; i < SearchHistory::kSlots; ++i) {
        char *slot = searches.patterns[i];
        slot[0] = '\0';
        prefstore::read_string(hive, prefkeys::kSearchString, slotName("search_", i), slot,
                               SearchHistory::kSlotSize);
        if (slot[0] == '\0') {
            if (!seenAll) {
                std::strcpy(slot, "?*");
                ++filled;
            }
            break;
        }
        ++filled;
        if (std::strcmp(slot, "?*") == 0)
            seenAll = true;
    }
    if (filled < SearchHistory::kSlots)
        searches.patterns[filled][0] = '\0';

    load_connection_settings(hive, prefkeys::kConnection, settings);
    return 0;
}

int save_connection_settings(prefstore::Transaction &hive, const char *key,
                             const ConnectionSettings &settings) {
    for (const FieldInfo &f : kFields) {
        uint8_t bytes[4];
        const uint32_t value = fieldValue(settings, f);
        for (size_t b = 0; b < f.width; ++b)
            bytes[b] = uint8_t(value >> (8 * b));
        hive.set(key, f.name, prefstore::make_binary(bytes, f.width));
    }
    return 0;
}

int save_preferences(const WindowGeometry &geometry, const CommandHistory &commands,
                     const SearchHistory &searches, const ConnectionSettings &settings) {
    prefstore::Transaction hive(Hive::User, prefstore::hive_path(Hive::User));

    // A window minimised at exit comes back as a normal window; a maximised or
    // minimised one leaves the stored normal geometry as it was.
    const int32_t zoom =
        geometry.Zoom == WindowGeometry::Minimised ? WindowGeometry::Normal : geometry.Zoom;
    hive.set(prefkeys::kPanel, "Zoom", prefstore::make_dword(uint32_t(zoom)));
    if (geometry.Zoom == WindowGeometry::Normal) {
        hive.set(prefkeys::kPanel, "Height", prefstore::make_dword(uint32_t(geometry.Height)));
        hive.set(prefkeys::kPanel, "Width", prefstore::make_dword(uint32_t(geometry.Width)));
        hive.set(prefkeys::kPanel, "Top", prefstore::make_dword(uint32_t(geometry.Top)));
        hive.set(prefkeys::kPanel, "Left", prefstore::make_dword(uint32_t(geometry.Left)));
    }

    // The first empty slot is written too: it ends the list on the next read.
    for (int i = 0; i < CommandHistory::kSlots; ++i) {
        const char *slot = commands.slot(i);
        hive.set(prefkeys::kCommandLine, slotName("cmd_", i),
                 prefstore::make_string({slot, strnlen(slot, CommandHistory::kSlotSize - 1)}));
        if (slot[0] == '\0')
            break;
    }
    for (int i = 0; i < SearchHistory::kSlots; ++i) {
        const char *slot = searches.patterns[i];
        hive.set(prefkeys::kSearchString, slotName("search_", i),
                 prefstore::make_string({slot, strnlen(slot, SearchHistory::kSlotSize - 1)}));
        if (slot[0] == '\0')
            break;
    }

    save_connection_settings(hive, prefkeys::kConnection, settings);
    hive.commit();
    return 0;
}

int write_standard_data_to_registry(const QString &programName) {
    InstallationInfo info;
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(programName);
    copyText(info.installation_path, sizeof info.installation_path,
             QDir::toNativeSeparators(path).toLocal8Bit());
    copyText(info.product_name, sizeof info.product_name, product::kName);
    copyText(info.version_name, sizeof info.version_name, product::kVersion);
    copyText(info.copyright, sizeof info.copyright, product::kCopyright);
    copyText(info.comment, sizeof info.comment, product::kComment);
    info.version_major = product::kVersionMajor;
    info.version_minor = product::kVersionMinor;
    return WriteAppInfoToRegistry(prefkeys::kInstallation, info, nullptr);
}

int WriteAppInfoToRegistry(const char *key, const InstallationInfo &info, std::string *errorText) {
    prefstore::Transaction hive(Hive::Machine, prefstore::hive_path(Hive::Machine));
    hive.set(key, "InstallationPath", prefstore::make_string(info.installation_path));
    hive.set(key, "ProductName", prefstore::make_string(info.product_name));
    hive.set(key, "VersionName", prefstore::make_string(info.version_name));
    hive.set(key, "Copyright", prefstore::make_string(info.copyright));
    hive.set(key, "Comment", prefstore::make_string(info.comment));
    hive.set(key, "VersionMajor", prefstore::make_dword(info.version_major));
    hive.set(key, "VersionMinor", prefstore::make_dword(info.version_minor));
    const int status = hive.commit();
    if (status < 0 && errorText) {
        switch (status) {
            case prefstore::kErrAccess:
                *errorText = "Access to the preferences store denied.";
                break;
            default:
                *errorText = "The preferences store could not be written.";
                break;
        }
    }
    return status;
}

}  // namespace parlanto
