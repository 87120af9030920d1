// A history of texts in fixed slots, newest first, without duplicates; the list
// ends at the first empty slot. The command line's history and the Find
// Instrument dialog's search patterns are both kept this way, and their stored
// form is the slots themselves.
#pragma once

#include <algorithm>
#include <cstring>

namespace parlanto {

template <int Slots, int SlotSize>
class SlotHistory {
public:
    static constexpr int kSlots = Slots;
    static constexpr int kSlotSize = SlotSize;  // the longest text is kSlotSize - 1

    // Raw slot access for loading and storing; a slot stays zero-terminated
    // within kSlotSize bytes as long as writers respect the size.
    char *slot(int i) { return m_slots[i]; }
    const char *slot(int i) const { return m_slots[i]; }

    // Number of entries: the slots before the first empty one.
    int count() const {
        int n = 0;
        while (n < kSlots && m_slots[n][0] != '\0')
            ++n;
        return n;
    }
    // Index of the entry equal to `text`, or -1.
    int find(const char *text) const {
        for (int i = 0; i < kSlots && m_slots[i][0] != '\0'; ++i) {
            if (std::strcmp(m_slots[i], text) == 0)
                return i;
        }
        return -1;
    }
    // Ends the list after `n` entries.
    void truncate(int n) {
        if (n >= 0 && n < kSlots)
            m_slots[n][0] = '\0';
    }
    // Empties every slot.
    void reset() { std::memset(m_slots, 0, sizeof m_slots); }

    // Moves `text` (cut to kSlotSize - 1 bytes) to the top: an equal entry
    // moves up, a new one pushes the others down, dropping the oldest from a
    // full list. Empty text changes nothing.
    void remember(const char *text) {
        if (!text || text[0] == '\0')
            return;
        char copy[kSlotSize] = {};
        std::memcpy(copy, text, strnlen(text, kSlotSize - 1));
        const int found = find(copy);
        // Moving one slot past the entries carries the empty slot that ends the
        // list along; with a full history the oldest entry is overwritten.
        const int moved = found >= 0 ? found : std::min(count() + 1, kSlots - 1);
        std::memmove(m_slots[1], m_slots[0], size_t(moved) * kSlotSize);
        std::memcpy(m_slots[0], copy, kSlotSize);
    }

private:
    char m_slots[kSlots][kSlotSize] = {};
};

}  // namespace parlanto
