#include "CommandHistory.h"

#include <QComboBox>
#include <QLineEdit>
#include <cstring>

namespace parlanto {

namespace {

// QComboBox moves its current item and rewrites the edit text when items
// are inserted or removed; the command line must keep what the user typed.
class EditTextKeeper {
public:
    explicit EditTextKeeper(QComboBox *combo) : m_combo(combo) {
        if (QLineEdit *edit = m_combo->lineEdit()) {
            m_text = edit->text();
            m_cursor = edit->cursorPosition();
        }
    }
    ~EditTextKeeper() {
        QLineEdit *edit = m_combo->lineEdit();
        if (edit && edit->text() != m_text) {
            edit->setText(m_text);
            edit->setCursorPosition(m_cursor);
        }
    }

private:
    QComboBox *m_combo;
    QString m_text;
    int m_cursor = 0;
};

}  // namespace

int CommandHistory::count() const {
    int n = 0;
    while (n < kSlots && m_slots[n][0] != '\0')
        ++n;
    return n;
}

QString CommandHistory::entry(int i) const {
    return QString::fromLatin1(m_slots[i], qsizetype(strnlen(m_slots[i], kSlotSize)));
}

void CommandHistory::reset() {
    std::memset(m_slots, 0, sizeof m_slots);
}

int CommandHistory::insertItem(int index, const char *text) {
    if (!m_combo)
        return 0;
    EditTextKeeper keep(m_combo);
    const int before = m_combo->count();
    const QString item = QString::fromLatin1(text, qsizetype(strnlen(text, kSlotSize)));
    m_combo->insertItem(index < 0 ? before : index, item);
    return m_combo->count() == before + 1 ? 0 : -1;
}

int CommandHistory::deleteItems(int index, int count) {
    if (!m_combo)
        return 0;
    EditTextKeeper keep(m_combo);
    if (index < 0 || index >= m_combo->count())
        return -1;
    if (count < 0)
        count = m_combo->count() - index;
    for (int k = 0; k < count; ++k)
        m_combo->removeItem(index);
    return 0;
}

int CommandHistory::fill_history_list() {
    int status = 0;
    for (int i = 0; i < kSlots && m_slots[i][0] != '\0' && status >= 0; ++i)
        status = insertItem(-1, m_slots[i]);
    return status;
}

int CommandHistory::remember_command(const QString &text) {
    return remember_command(text.toLatin1().constData());
}

int CommandHistory::remember_command(const char *text) {
    if (!text || text[0] == '\0')
        return 0;
    char copy[kSlotSize] = {};
    std::strncpy(copy, text, kSlotSize - 1);

    int i = 0;
    for (; i < kSlots && m_slots[i][0] != '\0'; ++i) {
        if (std::strcmp(m_slots[i], copy) != 0)
            continue;
        int status = deleteItems(i, 1);
        if (status < 0)
            return status;
        status = insertItem(0, copy);
        if (status < 0)
            return status;
        std::memmove(m_slots[1], m_slots[0], size_t(i) * kSlotSize);
        std::memcpy(m_slots[0], copy, kSlotSize);
        return 0;
    }

    if (i == kSlots) {
        const int status = deleteItems(kSlots - 1, 1);
        if (status < 0)
            return status;
    }
    const int status = insertItem(0, copy);
    if (status < 0)
        return status;
    // Moving one slot past the entries carries the empty slot that ends the
    // list along; with a full history the oldest entry is overwritten.
    const int moved = std::min(i + 1, kSlots - 1);
    std::memmove(m_slots[1], m_slots[0], size_t(moved) * kSlotSize);
    std::memcpy(m_slots[0], copy, kSlotSize);
    return 0;
}

void CommandHistory::clear_history() {
    if (m_combo && m_combo->count() > 0)
        deleteItems(0, -1);
    m_slots[0][0] = '\0';
}

}  // namespace parlanto
