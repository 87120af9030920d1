// What a clean hive file looks like: the header, then only keys, values, continued
// hex lists, comments and empty lines, with no control byte but the line break.
#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

namespace parlanto::test {

// Empty when `text` is clean, otherwise the first offending line.
inline QByteArray firstUncleanLine(const QByteArray &text) {
    static const QRegularExpression entry(
        QStringLiteral(R"(^(\[[^\]].*\]|(@|"([^"\\]|\\.)*")=("([^"\\]|\\.)*"|dword:[0-9a-f]{8}|)"
                       R"(hex(\([0-9a-f]+\))?:([0-9a-f]{2}(,[0-9a-f]{2})*(,\\)?)?)|)"
                       R"(  [0-9a-f]{2}(,[0-9a-f]{2})*(,\\)?|;.*|)$)"));
    if (!text.startsWith("REGEDIT4\n\n") || !text.endsWith('\n'))
        return text.left(80).isEmpty() ? QByteArray("(empty file)") : text.left(80);
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return line.toHex(' ');
        }
        if (!entry.match(QString::fromLatin1(line)).hasMatch())
            return line;
    }
    return QByteArray();
}

}  // namespace parlanto::test
