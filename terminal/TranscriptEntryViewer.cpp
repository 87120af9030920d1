/*
 * Lays out a window for one transcript row and fills it from the model's roles while it is being
 * built. The constructor reads kind, byte count and time first, shows them as labelled fields,
 * then adds the wrapped text. For commands written and replies read it asks for the raw bytes too
 * and passes them through hex_dump(), or shows a notice when the model has none left. The index is
 * not kept, so the window goes on showing the entry as it was when opened.
 */
#include "TranscriptEntryViewer.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QModelIndex>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "LogSink.h"
#include "Transcript.h"

namespace parlanto {

namespace {

constexpr int kBytesPerLine = 16;

// The kind comes out of the model as a plain int and indexes the table, so the range test keeps a
// strange value from reading past it; the names have to stand in the order of EntryKind's numbers.
const char *kindName(int kind) {
    static const char *const names[kEntryKindCount] = {"IN", "OUT", "ERR", "CTL"};
    return kind >= 0 && kind < kEntryKindCount ? names[kind] : "?";
}

QPlainTextEdit *readOnlyText(const QString &text, QPlainTextEdit::LineWrapMode wrap,
                             const char *name) {
    auto *edit = new QPlainTextEdit;
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    edit->setLineWrapMode(wrap);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setPlainText(text);
    return edit;
}

}  // namespace

QString hex_dump(const QByteArray &bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    // A full line takes 10 characters of offset, 48 of hexadecimal, 2 of gaps, 16 of ASCII and the
    // newline, 77 together; 80 a line covers that, and the extra 80 a short last line.
    out.reserve(bytes.size() / kBytesPerLine * 80 + 80);
    for (qsizetype line = 0; line < bytes.size(); line += kBytesPerLine) {
        out += QStringLiteral("%1  ").arg(line, 8, 16, QLatin1Char('0')).toUpper();
        QString ascii;
        // Runs over all 16 places even on a short last line, so its ASCII column stays aligned: 20
        // bytes give a second line of 4 bytes and 12 blanks of three.
        for (qsizetype i = line; i < line + kBytesPerLine; ++i) {
            if (i < bytes.size()) {
                // Unsigned, because a plain char may be negative from 0x80 up and c >> 4 would
                // then index before kHex; 0xA7 gives 10 and 7, hence "A7".
                const auto c = static_cast<unsigned char>(bytes[i]);
                out += QLatin1Char(kHex[c >> 4]);
                out += QLatin1Char(kHex[c & 0x0F]);
                out += QLatin1Char(' ');
                ascii += c >= 0x20 && c <= 0x7E ? QLatin1Char(char(c)) : QLatin1Char('.');
            } else {
                out += QLatin1String("   ");
            }
            // A wider gap after eight bytes, as hex viewers group them.
            if (i - line == kBytesPerLine / 2 - 1) {
                out += QLatin1Char(' ');
            }
        }
        out += QLatin1Char(' ');
        out += ascii;
        out += QLatin1Char('\n');
    }
    return out;
}

TranscriptEntryViewer::TranscriptEntryViewer(const QModelIndex &index, QWidget *parent)
    : QDialog(parent) {
    // Closing frees the object, so it has to be created with new and not on the stack.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("TRANSCRIPT_ENTRY"));
    setWindowTitle(QStringLiteral("Transcript Entry"));
    const int kind = index.data(TranscriptModel::KindRole).toInt();
    const qint64 count = index.data(TranscriptModel::ByteCountRole).toLongLong();
    const QDateTime loggedAt = index.data(TranscriptModel::LoggedAtRole).toDateTime();

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    auto addField = [form](const QString &label, const QString &value, const char *name) {
        auto *field = new QLabel(value);
        field->setObjectName(QLatin1String(name));
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, field);
    };
    addField(QStringLiteral("Kind:"), QLatin1String(kindName(kind)), "ENTRY_KIND");
    addField(QStringLiteral("Logged:"),
             loggedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), "ENTRY_TIME");
    addField(QStringLiteral("Bytes:"), QLocale().toString(count), "ENTRY_BYTES");
    layout->addLayout(form);

    layout->addWidget(new QLabel(QStringLiteral("Text:")));
    layout->addWidget(readOnlyText(index.data(TranscriptModel::FullTextRole).toString(),
                                   QPlainTextEdit::WidgetWidth, "ENTRY_TEXT"),
                      1);

    // What went over the wire: commands written and replies read.
    if (kind == int(EntryKind::IN) || kind == int(EntryKind::OUT)) {
        const QVariant raw = index.data(TranscriptModel::RawBytesRole);
        if (raw.isNull()) {
            auto *gone = new QLabel(
                QStringLiteral("The bytes of this entry are no longer kept; newer replies took "
                               "their place."));
            gone->setObjectName(QStringLiteral("ENTRY_HEX_GONE"));
            gone->setWordWrap(true);
            layout->addWidget(gone);
        } else {
            layout->addWidget(new QLabel(QStringLiteral("Bytes as hexadecimal and ASCII:")));
            layout->addWidget(
                readOnlyText(hex_dump(raw.toByteArray()), QPlainTextEdit::NoWrap, "ENTRY_HEX"), 1);
        }
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 480);
}

}  // namespace parlanto
