// Where every feature reports into the transcript: one operation that appends
// an entry of one of four kinds. The transcript (terminal/) implements it; the
// features that report (session/, setup/, ...) see only this.
#pragma once

#include <cstdint>

namespace parlanto {

enum class EntryKind : uint8_t { IN = 0, OUT = 1, ERR = 2, CTL = 3 };

inline constexpr int kEntryKindCount = 4;

class LogSink {
public:
    virtual ~LogSink() = default;
    // Appends an entry (`text` NUL-terminated; null counts as empty). Returns 0,
    // or a negative status when the entry was dropped.
    virtual int append_log_entry(EntryKind kind, const char *text) = 0;
};

}  // namespace parlanto
