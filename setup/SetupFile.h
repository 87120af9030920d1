// Setup files (".cfg"): one instrument (pattern, resource, type) and the
// whole ConnectionSettings record in a small sectioned text file. The writer
// produces one exact form; the reader takes hand-edited files too. No widgets:
// the text is built and parsed over bytes, so the rules are testable alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ConnectionSettings.h"

namespace parlanto {

class UiServices;

// Failures of the setup-file operations; every one is negative.
enum SetupFileStatus : int {
    // A required item is absent or of white space only ("Setup file corrupted.").
    kSetupCorrupted = -1,
    // A number or boolean that does not parse; reported by nobody.
    kSetupInvalidValue = -2,
    // Cannot be opened or read, or is not a regular file.
    kSetupUnreadable = -3,
    // Larger than kSetupFileMaxBytes: refused unread.
    kSetupTooLarge = -4,
    // The target is not writable, or writing, flushing or renaming failed.
    kSetupUnwritable = -5,
};

// A written setup file has well under a kilobyte; this leaves room for any
// hand-made notes and keeps a wrong choice (a disk image, a log) from
// holding the program while it is read.
inline constexpr size_t kSetupFileMaxBytes = 1024 * 1024;

// Where a read puts what it finds; a null output is neither read nor needed.
struct SetupOutputs {
    char *pattern = nullptr;   // kPatternSize bytes
    char *resource = nullptr;  // kResourceSize bytes
    uint16_t *type = nullptr;
    ConnectionSettings *settings = nullptr;
};

// The file's exact text: four sections, CR LF line ends, texts over 80
// characters split into "name LineNNNN" items.
std::string format_setup_text(const SessionState &state, const ConnectionSettings &settings);

// Reads the items of `bytes` into `out` in the file's order, stopping at the
// first absent or invalid one (fields before it keep the file's values).
// The pattern falls back to "?*"; "gtl_on_disconnect" is optional and false
// unless it reads as a boolean. Returns 0, kSetupCorrupted (no message shown
// here) or kSetupInvalidValue.
int read_setup_text(std::string_view bytes, const SetupOutputs &out);

// Reads the file at `path` (at most kSetupFileMaxBytes) with read_setup_text.
// Shows "Setup file corrupted." through `ui` and returns kSetupCorrupted when
// an item is absent; returns another negative status without a message when
// the file cannot be read or a value is invalid; 0 on success.
int read_setup_file(const std::string &path, const SetupOutputs &out, UiServices &ui);

// Writes `bytes` to a new file in the folder of `path` (unnamed until it is
// complete), flushes it to disk and renames it over `path`. The target must
// be writable: an existing file that may be opened for writing, or a new name
// in a folder that takes new files. A symbolic link is followed, also one
// whose file does not exist yet; the link itself is never replaced. On any
// failure nothing new is left, an existing target stays as it was, the
// system's reason (an errno value) goes to *error when given, and
// kSetupUnwritable is returned.
int replace_file_atomically(const std::string &path, std::string_view bytes, int *error = nullptr);

// format_setup_text, then replace_file_atomically. Returns 0 or
// kSetupUnwritable (the reason in *error when given).
int write_setup_file(const std::string &path, const SessionState &state,
                     const ConnectionSettings &settings, int *error = nullptr);

}  // namespace parlanto
