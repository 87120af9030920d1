// A window showing one transcript entry whole: its text wrapped, the bytes it
// was made from as hexadecimal and ASCII, how many there were and when the
// entry was logged.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

class QModelIndex;

namespace parlanto {

// The bytes as lines of 16: offset, the bytes in hexadecimal, the printable
// ones as they are and the others as ".".
QString hex_dump(const QByteArray &bytes);

class TranscriptEntryViewer : public QDialog {
    Q_OBJECT
public:
    // Shows the entry at `index` of a TranscriptModel. The window deletes
    // itself when closed.
    explicit TranscriptEntryViewer(const QModelIndex &index, QWidget *parent = nullptr);
};

}  // namespace parlanto
