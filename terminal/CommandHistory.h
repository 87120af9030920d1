// The command line's history: 100 fixed slots of 251 bytes, newest first, no
// duplicates, kept in step with the drop-down list of the command combo box.
#pragma once

#include <QString>

#include "SlotHistory.h"

class QComboBox;

namespace parlanto {

class CommandHistory {
public:
    using Slots = SlotHistory<100, 251>;  // 250 characters and a zero
    static constexpr int kSlots = Slots::kSlots;
    static constexpr int kSlotSize = Slots::kSlotSize;

    CommandHistory() = default;
    CommandHistory(const CommandHistory &) = delete;
    CommandHistory &operator=(const CommandHistory &) = delete;

    // Raw slot access for loading and storing; slot(i) is always zero-terminated
    // within kSlotSize bytes as long as writers respect the size.
    char *slot(int i) { return m_slots.slot(i); }
    const char *slot(int i) const { return m_slots.slot(i); }
    // The slots themselves, for loading and storing.
    Slots &slotHistory() { return m_slots; }
    const Slots &slotHistory() const { return m_slots; }
    // Number of entries: the slots before the first empty one.
    int count() const { return m_slots.count(); }
    // Entry i as text (single-byte text, Latin-1).
    QString entry(int i) const;
    // Empties every slot.
    void reset() { m_slots.reset(); }

    // The drop-down list kept in step with the slots; nullptr detaches.
    void attach(QComboBox *combo) { m_combo = combo; }
    QComboBox *combo() const { return m_combo; }

    // Appends the entries to the list in their order. Returns the status of
    // the last insertion (0 when the history is empty).
    int fill_history_list();
    // Moves `text` to the top (new or already present; the 101st distinct
    // command drops the oldest). Empty text changes nothing. Texts longer
    // than 250 bytes are cut to 250. Returns 0 or a negative list status.
    int remember_command(const char *text);
    int remember_command(const QString &text);
    // Empties the list and the history.
    void clear_history();

private:
    int insertItem(int index, const char *text);
    int deleteItems(int index, int count);

    Slots m_slots;
    QComboBox *m_combo = nullptr;
};

}  // namespace parlanto
