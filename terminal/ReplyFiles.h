// Save Reply As and Save Block Data As, on the context menu of a reply in the
// transcript: the bytes read, or the data of the IEEE 488.2 block they hold,
// written to a file chosen by the user.
#pragma once

#include <cstddef>
#include <string_view>

#include <QString>

#include "UiServices.h"

class QMenu;

namespace parlanto {

class Transcript;

// Where the data of an IEEE 488.2 arbitrary block lies in a reply.
struct BlockExtent {
    enum class Form {
        None,        // not a block: no "#", a bad header, an indefinite one without LF at the end
        Definite,    // "#<n><length><data>", a terminator (LF or CR LF) may follow
        Indefinite,  // "#0<data>" ending with LF
        Short,       // a definite block of which fewer bytes arrived than its header promised
    };
    Form form = Form::None;
    size_t offset = 0;    // where the data starts
    size_t length = 0;    // the data's length (for Short: what arrived)
    size_t promised = 0;  // the length the header gave (definite blocks)
};

// Finds the block at the start of `reply`.
BlockExtent find_block_data(std::string_view reply);

class ReplyFiles {
public:
    // The file dialogs start in `folder`, then at the last file chosen.
    ReplyFiles(Transcript &transcript, UiServices &ui, QString folder);

    // Adds the items for entry `row` to `menu`: for a reply, Save Reply As
    // (dimmed once its bytes are no longer kept) and, when it holds a block,
    // Save Block Data As.
    void addMenuItems(QMenu &menu, int row);

    // Writes the bytes of reply `row`, or with `dataOnly` its block's data, to
    // `path`, replacing any file there only once the new one is complete. A
    // block shorter than its header promised is not saved as data: a message
    // box says so. On failure the error box shows the system's reason.
    // Returns 0, the system error number, or -1 when there was nothing to save.
    int saveReply(int row, bool dataOnly, const QString &path);

private:
    void saveThroughDialog(int row, bool dataOnly);
    // Says so in a message box and returns true when reply `row` is a block
    // shorter than its header promised.
    bool refuseShortBlock(int row);

    Transcript &m_transcript;
    UiServices &m_ui;
    QString m_savePath;
};

}  // namespace parlanto
