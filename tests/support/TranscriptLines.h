// The transcript as "KIND text" lines, the way tests compare it.
#pragma once

#include <QString>
#include <QStringList>

#include "Transcript.h"

namespace parlanto::test {

inline QStringList transcriptLines(const TranscriptModel &model) {
    static const char *const labels[] = {"IN", "OUT", "ERR", "CTL"};
    QStringList lines;
    for (int i = 0; i < model.count(); ++i) {
        const std::string_view text = model.text(i);
        const int kind = int(model.kind(i));
        lines << QStringLiteral("%1 %2").arg(
            QLatin1String(kind >= 0 && kind < 4 ? labels[kind] : "?"),
            QString::fromLatin1(text.data(), qsizetype(text.size())));
    }
    return lines;
}

}  // namespace parlanto::test
