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

QString CommandHistory::entry(int i) const {
    const char *text = m_slots.slot(i);
    return QString::fromLatin1(text, qsizetype(strnlen(text, kSlotSize)));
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
    for (int i = 0; i < kSlots && m_slots.slot(i)[0] != '\0' && status >= 0; ++i)
        status = insertItem(-1, m_slots.slot(i));
    return status;
}

int CommandHistory::remember_command(const QString &text) {
    return remember_command(text.toLatin1().constData());
}

int CommandHistory::remember_command(const char *text) {
    if (!text || text[0] == '\0')
        return 0;
    char copy[kSlotSize] = {};
    std::memcpy(copy, text, strnlen(text, kSlotSize - 1));

    // The list follows the slots: the same entry moves, or the oldest of a
    // full list goes; the slots change only once the list has.
    const int found = m_slots.find(copy);
    // Already first: neither list nor slots change (and the line edit is not
    // laid out again for nothing).
    if (found == 0)
        return 0;
    int status = 0;
    if (found >= 0)
        status = deleteItems(found, 1);
    else if (m_slots.count() == kSlots)
        status = deleteItems(kSlots - 1, 1);
    if (status < 0)
        return status;
    status = insertItem(0, copy);
    if (status < 0)
        return status;
    m_slots.remember(copy);
    return 0;
}

void CommandHistory::clear_history() {
    if (m_combo && m_combo->count() > 0)
        deleteItems(0, -1);
    m_slots.truncate(0);
}

}  // namespace parlanto
