#include "CommandTerminal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace parlanto {

namespace {

// Errors of our own that have no VISA status: no command line to read.
constexpr int kNoCommandLine = -1;

char escapedByte(char c) {
    switch (c) {
        case '\\':
            return '\\';
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'v':
            return '\v';
        default:
            return '?';
    }
}

bool isPlainEnter(const QKeyEvent &event) {
    // The keypad's Enter carries the keypad flag; it is still a plain Enter.
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    return (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) &&
           modifiers == Qt::NoModifier;
}

}  // namespace

int translate_escapes(const char *text, char *out) {
    int n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '\\') {
            out[n++] = *p;
            continue;
        }
        if (p[1] == '\0') {
            out[n++] = '\0';
            break;
        }
        out[n++] = escapedByte(*++p);
    }
    return n;
}

void prepare_command_line(QComboBox *command) {
    command->setEditable(true);
    command->setInsertPolicy(QComboBox::NoInsert);
    command->setMaxCount(CommandHistory::kSlots);
    command->lineEdit()->setMaxLength(CommandHistory::kSlotSize - 1);
    auto *completer = new QCompleter(command->model(), command);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    command->setCompleter(completer);
}

CommandTerminal::CommandTerminal(TerminalContext context, QObject *parent)
    : QObject(parent),
      m_context(std::move(context)),
      m_command(m_context.command),
      m_bytes(m_context.bytes),
      m_response(new char[kResponseBufferSize + 1]),
      m_view(m_context.transcript, m_context.history, m_context.ui, m_context.logFolder),
      m_replies(m_context.transcript, m_context.ui, m_context.logFolder) {
    m_response[0] = '\0';
    m_context.transcript.setContextMenuHook(
        [this](QMenu &menu, int row) { m_replies.addMenuItems(menu, row); });
    if (m_command) {
        // Made editable first: making it so later would bring a new line edit.
        m_command->setEditable(true);
    }
    if (m_command && m_command->lineEdit()) {
        QLineEdit *edit = m_command->lineEdit();
        // On Enter and on focus-out the combo box looks the text up in its
        // list, ignoring case as the completer does, and puts the item found
        // into the field: "*idn?" would turn into "*IDN?" before it is sent.
        // Its list is the history, changed only by the history itself.
        disconnect(edit, &QLineEdit::editingFinished, m_command, nullptr);
        disconnect(edit, &QLineEdit::returnPressed, m_command, nullptr);
        // The keyboard focus rests on the combo box, which hands keys to its
        // line edit directly, past any filter there; a key sent to the line
        // edit itself and left unused there reaches the combo box as well.
        // Watching the combo box sees each key once on both paths.
        m_command->installEventFilter(this);
        // Up and Down browse the history from either; the line edit's inline
        // completion would otherwise take them for cycling through matches.
        edit->installEventFilter(this);
        // Typing leaves the entry being browsed; the typed text is the new start.
        connect(edit, &QLineEdit::textEdited, this, [this] {
            m_browse = -1;
            m_draft.reset();
        });
        connect(m_command, &QComboBox::activated, this, [this](int index) {
            m_browse = index;
            m_draft.reset();
        });
    }
}

CommandTerminal::~CommandTerminal() {
    m_context.transcript.setContextMenuHook({});
    if (m_command) {
        m_command->removeEventFilter(this);
        if (m_command->lineEdit())
            m_command->lineEdit()->removeEventFilter(this);
    }
}

bool CommandTerminal::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress || !m_command)
        return false;
    const auto &key = *static_cast<QKeyEvent *>(event);
    if (watched == m_command || watched == m_command->lineEdit()) {
        if (handleHistoryKey(key))
            return true;
    }
    if (watched == m_command) {
        cb_command(key);
    }
    return false;
}

bool CommandTerminal::handleHistoryKey(const QKeyEvent &event) {
    // With the list open, the keys move through the list; with a modifier
    // (Alt+Down opens it) they keep their meaning.
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier || m_command->view()->isVisible())
        return false;
    if (event.key() == Qt::Key_Up) {
        browse_history(+1);
        return true;
    }
    if (event.key() == Qt::Key_Down) {
        browse_history(-1);
        return true;
    }
    return false;
}

void CommandTerminal::browse_history(int step) {
    QLineEdit *edit = m_command ? m_command->lineEdit() : nullptr;
    if (!edit)
        return;
    const int count = m_context.history.count();
    // The history may have been cleared or cut since the entry was shown.
    const int position = m_browse < count ? m_browse : -1;
    // Down goes past the newest entry only to text of the user's own.
    const int newest = position < 0 || m_draft ? -1 : 0;
    const int next = std::clamp(position + step, newest, count - 1);
    if (next == position)
        return;
    if (position < 0)
        m_draft = edit->text();
    m_browse = next;
    edit->setText(next < 0 ? m_draft.value_or(QString()) : m_context.history.entry(next));
}

int CommandTerminal::cb_command(const QKeyEvent &event) {
    if (isPlainEnter(event)) {
        send_command(bytesCount());
    }
    return 0;
}

int CommandTerminal::cb_write() {
    send_command(bytesCount());
    return 0;
}

int CommandTerminal::cb_read() {
    read_response(bytesCount());
    return 0;
}

void CommandTerminal::cb_menu_view(ViewItem item) {
    m_view.cb_menu_view(item);
}

ViUInt32 CommandTerminal::bytesCount() const {
    return m_bytes ? static_cast<ViUInt32>(m_bytes->value()) : ViUInt32(kResponseBufferSize);
}

int CommandTerminal::send_command(ViUInt32 count) {
    if (!m_command) {
        return kNoCommandLine;
    }
    // Single-byte text, as the history stores it.
    const QByteArray text = m_command->currentText().toLatin1();
    // One wait cursor for the write and the read of a query.
    show_busy(true);
    const ViStatus status = write_command(text.constData(), count);
    if (status >= 0 && m_context.history.remember_command(text.constData()) >= 0) {
        // The line shows the newest entry now: Up goes on to the one before.
        m_browse = 0;
        m_draft.reset();
        m_command->setFocus(Qt::OtherFocusReason);
    }
    show_busy(false);
    return status;
}

ViStatus CommandTerminal::write_command(const char *text, ViUInt32 count) {
    show_busy(true);
    m_context.transcript.append_log_entry(EntryKind::OUT, text);
    std::string bytes(std::strlen(text), '\0');
    const int n = translate_escapes(text, bytes.data());
    const ViStatus status = m_context.visa.viWrite(
        m_context.state.vi, reinterpret_cast<ViConstBuf>(bytes.data()), ViUInt32(n), VI_NULL);
    if (status < 0) {
        m_context.visa.viFlush(m_context.state.vi, VI_IO_OUT_BUF);
        logStatus(status);
        show_busy(false);
        return status;
    }
    show_busy(false);
    if (m_context.settings.autoquery != 0 && std::strchr(text, '?') != nullptr) {
        return read_response(count);
    }
    return status;
}

int CommandTerminal::read_response(ViUInt32 count) {
    show_busy(true);
    if (count > ViUInt32(kResponseBufferSize)) {
        count = ViUInt32(kResponseBufferSize);
    }
    ViUInt32 received = 0;
    const ViStatus status = m_context.visa.viRead(
        m_context.state.vi, reinterpret_cast<ViPBuf>(m_response.get()), count, &received);
    // A library that reports more than it was asked for is not believed.
    if (received > count) {
        received = count;
    }
    m_response[received] = '\0';
    m_context.transcript.append_log_entry(EntryKind::IN, m_response.get(), received);
    if (status < 0) {
        logStatus(status);
    }
    show_busy(false);
    return 0;
}

void CommandTerminal::logStatus(ViStatus status) {
    // A buffer of its own: the response buffer keeps the data that arrived
    // before the failure.
    ViChar description[kResourceSize] = {};
    if (m_context.visa.viStatusDesc(m_context.state.vi, status, description) < 0) {
        m_context.transcript.append_log_entry(EntryKind::ERR, "Unknown error.");
        return;
    }
    // Descriptions fit VISA's 256 bytes; the zero is ours in case one does not.
    description[kResourceSize - 1] = '\0';
    m_context.transcript.append_log_entry(EntryKind::ERR, description);
}

void CommandTerminal::show_busy(bool busy) {
    if (busy) {
        if (m_busyDepth++ == 0)
            m_context.ui.setWaitCursor(true);
    } else if (m_busyDepth > 0 && --m_busyDepth == 0) {
        m_context.ui.setWaitCursor(false);
    }
}

}  // namespace parlanto
