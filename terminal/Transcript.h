// The transcript: every command written, answer read, error and control event
// as one line of display text with a kind. Entries live in a compact store
// (one kind byte and one offset per entry, the texts in shared arena chunks), so
// a transcript of a million lines costs little more than its text. Each entry
// keeps the time it was logged; the bytes an entry was made from are kept
// beside its text where the two differ, the newest kRawBytesKept of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include "LogSink.h"
#include "ResponseBuffer.h"

class QDialog;
class QListView;
class QMenu;
class QWidget;

namespace parlanto {

// Size of the display buffer of one entry: 204799 characters and a NUL.
inline constexpr int kDisplayLimit = kResponseBufferSize;

// Turns the NUL-terminated byte string `bytes` into one line of display text in
// `out` (at least `limit` bytes): printable ASCII unchanged, CR as "<CR>", LF as
// "<LF>", any other byte as "<XX>" in upper-case hexadecimal. At most limit - 1
// characters are written; once four or fewer positions remain, bytes are
// copied unescaped so the text ends exactly at the limit. Returns the length.
int escape_for_display(const char *bytes, char *out, int limit);
// The same for `length` bytes that may hold 0x00 (binary replies): a 0x00 byte
// is shown as "<00>" like any other; only where no escape fits any more does
// it end the text, so a display text never holds a 0x00.
int escape_bytes_for_display(const char *bytes, size_t length, char *out, int limit);

// Bytes an entry was made from, where they differ from its text, are kept for
// the newest entries up to this total; older entries keep their text only.
inline constexpr size_t kRawBytesKept = size_t(64) << 20;

// The four 16 x 16 kind icons, in kind order, drawn on first use.
const QIcon &entryKindIcon(EntryKind kind);

class TranscriptModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Qt::DisplayRole is the entry's text up to kDisplayRoleLimit characters,
    // cut there with a trailing "\u2026" (what a view shows of a long entry:
    // more would never fit on a screen, and shaping it costs time).
    enum Role {
        KindRole = Qt::UserRole + 1,  // int: the EntryKind
        FullTextRole,                 // QString: the whole display text, as Save Log writes it
        RawBytesRole,   // QByteArray: the bytes the entry was made from; null when no longer kept
        LoggedAtRole,   // QDateTime: when the entry was logged (local time, milliseconds)
        ByteCountRole,  // qint64: how many bytes the entry was made from
    };
    static constexpr int kDisplayRoleLimit = 1024;

    explicit TranscriptModel(QObject *parent = nullptr);
    ~TranscriptModel() override;

    // The view asks for an index per row whenever it lays itself out; this
    // one skips the generic checks through three virtual calls.
    QModelIndex index(int row, int column = 0,
                      const QModelIndex &parent = QModelIndex()) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Appends one entry at the end, logged now; its text is copied. Returns the new row.
    // Throws std::bad_alloc when memory runs out (nothing is added then).
    int append(EntryKind kind, std::string_view text);
    // The same for an entry whose display text was made from `bytes` (read
    // from an instrument, typed); the bytes are stored only when they differ
    // from the text.
    int append(EntryKind kind, std::string_view text, std::string_view bytes);
    // Removes every entry and gives the memory back.
    void clear();

    int count() const { return static_cast<int>(m_kinds.size()); }
    // Text and kind of entry `row` (0 <= row < count()); the view stays valid
    // until the next clear().
    std::string_view text(int row) const;
    // The bytes entry `row` was made from (its text when it was appended as
    // text); empty when they are no longer kept (see bytesKept).
    std::string_view bytes(int row) const;
    // False once the bytes of entry `row` were given up for newer ones.
    bool bytesKept(int row) const;
    // How many bytes entry `row` was made from, kept or not.
    size_t byteCount(int row) const;
    // When entry `row` was appended, in milliseconds since the epoch.
    int64_t loggedAt(int row) const;
    EntryKind kind(int row) const {
        return static_cast<EntryKind>(m_kinds[size_t(row)] & kKindMask);
    }

    // Bytes held for the entries (texts, offsets, kinds), for the benchmark.
    size_t memoryUsed() const;

private:
    // The kind byte's high bit: the entry's bytes differ from its text; their
    // length (4 bytes) follows the time in the arena, the bytes themselves
    // are in m_raw while kept.
    static constexpr uint8_t kHasBytes = 0x80;
    static constexpr uint8_t kKindMask = 0x7F;

    // Where entry `row`'s stored data begins, and how long it is.
    std::string_view stored(int row) const;
    // The kept bytes of entry `row`, or null.
    const std::string *rawBytes(int row) const;

    // Bytes that differ from their entry's text, oldest first.
    struct RawBytes {
        int row;
        std::string bytes;
    };

    // Texts never span chunks; a chunk is filled until the next text no
    // longer fits, so growing never copies what is already stored.
    struct Chunk {
        std::unique_ptr<char[]> data;
        uint32_t capacity = 0;
        uint32_t used = 0;
    };
    // Where an entry's text starts; its end is the next entry's start in the
    // same chunk, or the chunk's fill level.
    struct Position {
        uint32_t chunk;
        uint32_t offset;
    };

    std::vector<Chunk> m_chunks;
    std::vector<Position> m_positions;
    std::vector<uint8_t> m_kinds;
    std::deque<RawBytes> m_raw;
    size_t m_rawSize = 0;
};

// Appends entry `row` of `model` to `out` as a saved log holds it: the
// five-character label of its kind ("<IN> ", "<OUT>", "<ERR>", "<CTL>", "<?}"
// for an unknown kind), a tab, its text as shown and LF.
void append_log_line(const TranscriptModel &model, int row, std::vector<char> &out);

// The transcript of the main window: owns the model shown by MAIN_LOG and the
// display buffer of its appends.
class Transcript : public QObject, public LogSink {
    Q_OBJECT
public:
    // Shows the model in `view` (uniform row heights, a TranscriptDelegate,
    // several rows selectable) and gives the focus to `commandLine` after
    // every append. Either may be null (no window). In the view, Ctrl+C
    // copies the selected entries as a saved log holds them; Enter or a
    // double-click opens the entry viewer; the context menu offers both.
    Transcript(QListView *view, QWidget *commandLine, QObject *parent = nullptr);
    ~Transcript() override;

    TranscriptModel *model() const { return m_model; }

    // Escapes `text` (NUL-terminated; null counts as empty) and appends it as
    // an entry of `kind`. The focus moves to the command line at once; the new
    // row becomes the current, selected row and is scrolled into view when
    // control returns to the event loop, so a burst of appends lays out the
    // view once. Returns 0, or a negative status when the entry could not be
    // stored (it is dropped).
    int append_log_entry(EntryKind kind, const char *text) override;
    // The same for `length` bytes that may hold 0x00 (data read from an
    // instrument): every byte is shown, within the display limit.
    int append_log_entry(EntryKind kind, const char *bytes, size_t length);

    // Makes the newest row current and visible now instead of on the next
    // turn of the event loop.
    void showNewestEntry();

    // The selected entries in transcript order, as a saved log holds them.
    std::vector<char> selectedLogLines() const;
    // Puts selectedLogLines() on the clipboard (nothing when none is selected).
    void copySelection();
    // Opens a "Transcript Entry" window on entry `row` and returns it.
    QDialog *viewEntry(int row);

    // Adds the items of another feature to the context menu of entry `row`
    // (called after Copy and View Entry).
    using ContextMenuHook = std::function<void(QMenu &menu, int row)>;
    void setContextMenuHook(ContextMenuHook hook) { m_menuHook = std::move(hook); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showContextMenu(const QPoint &at);
    int appendDisplayText(EntryKind kind, int length, std::string_view bytes);

    TranscriptModel *m_model;
    QPointer<QListView> m_view;
    QPointer<QWidget> m_commandLine;
    std::vector<char> m_display;
    QTimer m_showNewest;
    ContextMenuHook m_menuHook;
};

}  // namespace parlanto
