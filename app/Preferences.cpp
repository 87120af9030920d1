/*
 * Moves the program's persistent state between memory and the preferences store. The user hive
 * holds panel geometry, both histories and the connection settings; the machine hive holds a
 * description of the installation. Loading puts defaults into the geometry and the settings before
 * it reads, so a missing entry keeps its default. Saving sets the values on a Transaction and ends
 * with commit(). Load and save share the field table, the byte helpers and the slot names, so a
 * change to one direction must be matched in the other.
 */
#include "Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <cstddef>
#include <cstring>

#include "ProductInfo.h"

namespace parlanto {

namespace {

using prefstore::Hive;

// Stored as raw bytes of the field's width, lowest-order first whatever the
// host's byte order.
void toBytes(uint32_t value, uint8_t *bytes, int width) {
    // With width 2, 0x1234 becomes the bytes 34 12. The width must not exceed 4, the size of the
    // callers' buffers and of the value itself.
    for (int b = 0; b < width; ++b)
        bytes[b] = uint8_t(value >> (8 * b));
}

uint32_t fromBytes(const uint8_t *bytes, int width) {
    // Bytes above the width stay zero, so there is no sign extension: a single byte FF gives 255,
    // not -1.
    uint32_t value = 0;
    for (int b = 0; b < width; ++b)
        value |= uint32_t(bytes[b]) << (8 * b);
    return value;
}

std::string slotName(const char *prefix, int i) {
    return prefix + std::to_string(i);
}

void copyText(char *out, size_t size, const QByteArray &text) {
    std::memset(out, 0, size);
    // Copies at most size - 1 bytes, so the last zero from the memset always remains: a 10-byte
    // field given 12 characters keeps the first 9.
    std::memcpy(out, text.constData(), std::min(size - 1, size_t(text.size())));
}

// Reads the slots until the first empty or missing one; returns the number read.
template <int Slots, int SlotSize>
int loadSlots(const prefstore::Registry &hive, const char *key, const char *prefix,
              SlotHistory<Slots, SlotSize> &history) {
    int filled = 0;
    for (int i = 0; i < Slots; ++i) {
        char *slot = history.slot(i);
        // Emptied beforehand, so that text left in the slot cannot pass for a stored entry when
        // the read finds nothing.
        slot[0] = '\0';
        prefstore::read_string(hive, key, slotName(prefix, i), slot, SlotSize);
        if (slot[0] == '\0')
            break;
        ++filled;
    }
    // Cuts the history to the entries just read. With stored slots "a", "b", "" and "c", the loop
    // stops at the third, filled is 2 and "c" is never looked at.
    history.truncate(filled);
    return filled;
}

// The first empty slot is written too: it ends the list on the next read.
template <int Slots, int SlotSize>
void saveSlots(prefstore::Transaction &hive, const char *key, const char *prefix,
               const SlotHistory<Slots, SlotSize> &history) {
    // Two entries lead to three writes, the third being the empty end mark. Older entries stored
    // beyond it are not rewritten; loadSlots() stops before reaching them.
    for (int i = 0; i < Slots; ++i) {
        const char *slot = history.slot(i);
        hive.set(key, slotName(prefix, i),
                 prefstore::make_string({slot, strnlen(slot, SlotSize - 1)}));
        if (slot[0] == '\0')
            break;
    }
}

}  // namespace

int load_connection_settings(const prefstore::Registry &hive, const char *key,
                             ConnectionSettings &settings) {
    settings = ConnectionSettings{};
    for (const ConnectionFieldInfo &f : kConnectionFields) {
        uint8_t bytes[4];
        toBytes(uint32_t(f.get(settings)), bytes, f.width);
        // A failed read skips only this field, which keeps its default, and the remaining fields
        // are still tried.
        if (prefstore::read_binary(hive, key, f.name, bytes, size_t(f.width)) < 0)
            continue;
        f.set(settings, fromBytes(bytes, f.width));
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

    loadSlots(hive, prefkeys::kCommandLine, "cmd_", commands.slotHistory());
    loadSlots(hive, prefkeys::kSearchString, "search_", searches);
    // Has to follow loadSlots(), which overwrites the slots and truncates the list.
    searches.keep_all_resources_pattern();

    load_connection_settings(hive, prefkeys::kConnection, settings);
    return 0;
}

int save_connection_settings(prefstore::Transaction &hive, const char *key,
                             const ConnectionSettings &settings) {
    for (const ConnectionFieldInfo &f : kConnectionFields) {
        uint8_t bytes[4];
        toBytes(uint32_t(f.get(settings)), bytes, f.width);
        hive.set(key, f.name, prefstore::make_binary(bytes, size_t(f.width)));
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
    // Tests the zoom as captured, not the mapped value stored above. A window minimised at exit
    // therefore stores Normal as its zoom but writes no size or position, since captureGeometry()
    // did not update them in that state.
    if (geometry.Zoom == WindowGeometry::Normal) {
        hive.set(prefkeys::kPanel, "Height", prefstore::make_dword(uint32_t(geometry.Height)));
        hive.set(prefkeys::kPanel, "Width", prefstore::make_dword(uint32_t(geometry.Width)));
        // The cast keeps the bit pattern of a negative position, as on a screen left of or above
        // the primary one: -8 is stored as 0xFFFFFFF8.
        hive.set(prefkeys::kPanel, "Top", prefstore::make_dword(uint32_t(geometry.Top)));
        hive.set(prefkeys::kPanel, "Left", prefstore::make_dword(uint32_t(geometry.Left)));
    }

    saveSlots(hive, prefkeys::kCommandLine, "cmd_", commands.slotHistory());
    saveSlots(hive, prefkeys::kSearchString, "search_", searches);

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
    // errorText is optional and stays untouched on success; write_standard_data_to_registry()
    // passes null and hands on just the status.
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
