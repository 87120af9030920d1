/*
 * Saves a received transcript entry to a file, either whole or as just the data of the block it
 * holds. The context menu and the save path both use one parser, which works on the raw bytes and
 * returns an offset and a length into them, copying nothing. Control runs from the menu action
 * through the check for an incomplete block and the file dialog to the write. The dialog's start
 * path is shared by both kinds of save and moves to the last file chosen.
 */
#include "ReplyFiles.h"

#include <QLocale>
#include <QMenu>

#include "ProductInfo.h"
#include "Transcript.h"
#include "ViewCommands.h"
#include "replacefile.h"

namespace parlanto {

namespace {

// Bytes above 0x7F fail the test whether char is signed or not.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// For "#15hello" and LF, one length digit gives promised 5 and offset 3; six bytes arrived, so the
// form is Definite, length 5, and the LF is left out. "#210abc" promises 10 from offset 4 but only
// 3 arrived: Short.
BlockExtent find_block_data(std::string_view reply) {
    BlockExtent block;
    if (reply.size() < 2 || reply[0] != '#' || !isDigit(reply[1])) {
        return block;
    }
    const size_t digits = size_t(reply[1] - '0');
    if (digits == 0) {
        // Indefinite: the data ends where the message does, with LF.
        if (reply.size() < 3 || reply.back() != '\n') {
            return block;
        }
        block.form = BlockExtent::Form::Indefinite;
        block.offset = 2;
        // Two header bytes and the final LF are not data: "#0abc" and LF is 6 bytes, length 3.
        block.length = reply.size() - 3;
        return block;
    }
    // Keeps the digit loop inside the reply and the later subtraction for the arrived count from
    // wrapping below zero.
    if (reply.size() < 2 + digits) {
        return block;
    }
    size_t promised = 0;
    for (size_t i = 2; i < 2 + digits; ++i) {
        if (!isDigit(reply[i])) {
            return block;
        }
        // At most nine digits, so the largest value is 999999999 and a 32-bit size_t holds it.
        promised = promised * 10 + size_t(reply[i] - '0');
    }
    block.offset = 2 + digits;
    block.promised = promised;
    const size_t arrived = reply.size() - block.offset;
    block.form = arrived < promised ? BlockExtent::Form::Short : BlockExtent::Form::Definite;
    block.length = arrived < promised ? arrived : promised;
    return block;
}

ReplyFiles::ReplyFiles(Transcript &transcript, UiServices &ui, QString folder)
    : m_transcript(transcript), m_ui(ui), m_savePath(std::move(folder)) {}

void ReplyFiles::addMenuItems(QMenu &menu, int row) {
    const TranscriptModel &model = *m_transcript.model();
    if (row < 0 || row >= model.count() || model.kind(row) != EntryKind::IN) {
        return;
    }
    menu.addSeparator();
    QAction *whole = menu.addAction(QStringLiteral("Save &Reply As ..."),
                                    [this, row] { saveThroughDialog(row, false); });
    if (!model.bytesKept(row)) {
        whole->setEnabled(false);
        return;
    }
    // A Short block gets the item too; choosing it tells the user why nothing is saved.
    if (find_block_data(model.bytes(row)).form != BlockExtent::Form::None) {
        menu.addAction(QStringLiteral("Save &Block Data As ..."),
                       [this, row] { saveThroughDialog(row, true); });
    }
}

void ReplyFiles::saveThroughDialog(int row, bool dataOnly) {
    // An incomplete block is said so before a file is asked for.
    if (dataOnly && refuseShortBlock(row)) {
        return;
    }
    FileRequest request;
    request.mode = FileRequest::Mode::Save;
    request.title = dataOnly ? QStringLiteral("Instrument Parlanto - Save Block Data As")
                             : QStringLiteral("Instrument Parlanto - Save Reply As");
    request.startPath = m_savePath;
    request.defaultPattern = QStringLiteral("*.bin");
    request.typeFilters = QStringList{QStringLiteral("All files (*)")};
    request.allowNewFolder = true;
    QString chosen;
    if (m_ui.selectFile(request, &chosen) == FileDialogResult::NoFile) {
        return;
    }
    m_savePath = chosen;
    saveReply(row, dataOnly, chosen);
}

bool ReplyFiles::refuseShortBlock(int row) {
    const BlockExtent block = find_block_data(m_transcript.model()->bytes(row));
    if (block.form != BlockExtent::Form::Short) {
        return false;
    }
    const QLocale locale;
    m_ui.messageBox(QString::fromLatin1(product::kErrorTitle),
                    QStringLiteral("The block header of this reply announces %1 bytes of data, "
                                   "but only %2 arrived. The data is not saved.")
                        .arg(locale.toString(qulonglong(block.promised)),
                             locale.toString(qulonglong(block.length))));
    return true;
}

int ReplyFiles::saveReply(int row, bool dataOnly, const QString &path) {
    const TranscriptModel &model = *m_transcript.model();
    if (row < 0 || row >= model.count() || !model.bytesKept(row)) {
        return -1;
    }
    std::string_view data = model.bytes(row);
    if (dataOnly) {
        const BlockExtent block = find_block_data(data);
        // A Short block is reported in a box, a reply without a block fails silently. From the
        // menu a Short block is refused before this point, so the box here serves direct callers.
        if (refuseShortBlock(row) || block.form == BlockExtent::Form::None) {
            return -1;
        }
        data = data.substr(block.offset, block.length);
    }
    // The lambda holds a view of the row's bytes and a reference to the path, so it must run
    // before this method returns and while the row's bytes stay in place.
    return save_file(m_ui, [data, &path] {
        return replace_file_at(
            path, [data](int fd) { return platform::write_all(fd, data.data(), data.size()); });
    });
}

}  // namespace parlanto
