// What the terminal remembers between runs, in the per-user hive, and the
// installation record it writes to the per-machine hive at every start.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "CommandHistory.h"
#include "ConnectionSettings.h"
#include "SearchHistory.h"
#include "WindowGeometry.h"
#include "prefstore.h"

namespace parlanto {

namespace prefkeys {
inline constexpr char kRoot[] = "Software\\Ostvale GmbH\\Instrument Parlanto";
inline constexpr char kPanel[] = "Software\\Ostvale GmbH\\Instrument Parlanto\\Panel";
inline constexpr char kCommandLine[] = "Software\\Ostvale GmbH\\Instrument Parlanto\\Command Line";
inline constexpr char kSearchString[] =
    "Software\\Ostvale GmbH\\Instrument Parlanto\\Search String";
inline constexpr char kConnection[] = "Software\\Ostvale GmbH\\Instrument Parlanto\\Connection";
inline constexpr char kInstallation[] = "Software\\Ostvale GmbH\\Instrument Parlanto\\Installation";
}  // namespace prefkeys

struct InstallationInfo {
    char installation_path[260] = {};
    char product_name[256] = {};
    char version_name[256] = {};
    char copyright[256] = {};
    char comment[1024] = {};
    uint32_t version_major = 0;
    uint32_t version_minor = 0;
};

// Reads the per-user hive (a missing or damaged file reads as empty): every
// record gets its defaults, then whatever can be read over them. Returns 0.
int load_preferences(WindowGeometry &geometry, CommandHistory &commands, SearchHistory &searches,
                     ConnectionSettings &settings);
// Defaults, then the nineteen stored fields read over them. Returns 0.
int load_connection_settings(const prefstore::Registry &hive, const char *key,
                             ConnectionSettings &settings);
// Writes the four kinds of state to the per-user hive in one transaction;
// failures are ignored. Returns 0.
int save_preferences(const WindowGeometry &geometry, const CommandHistory &commands,
                     const SearchHistory &searches, const ConnectionSettings &settings);
// Queues the nineteen fields as raw bytes of their widths. Returns 0.
int save_connection_settings(prefstore::Transaction &hive, const char *key,
                             const ConnectionSettings &settings);

// Builds the installation record for `programName` (no folder) and writes it.
// Returns the status of WriteAppInfoToRegistry.
int write_standard_data_to_registry(const QString &programName);
// Writes the record to the per-machine hive. Returns 0 or the failing status;
// with `errorText` given, a description of the failure is put there.
int WriteAppInfoToRegistry(const char *key, const InstallationInfo &info, std::string *errorText);

}  // namespace parlanto
