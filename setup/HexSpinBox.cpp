/*
 * Overrides the three text hooks of QSpinBox so that formatting, parsing and checking of typed
 * text agree on base 16.
 */
#include "HexSpinBox.h"

namespace parlanto {

HexSpinBox::HexSpinBox(QWidget *parent) : QSpinBox(parent) {
    setRange(0, 255);
    setDisplayIntegerBase(16);
}

QString HexSpinBox::textFromValue(int value) const {
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

int HexSpinBox::valueFromText(const QString &text) const {
    return text.trimmed().toInt(nullptr, 16);
}

QValidator::State HexSpinBox::validate(QString &input, int &pos) const {
    Q_UNUSED(pos);
    const QString digits = input.trimmed();
    if (digits.isEmpty()) {
        // An emptied field is Intermediate, not Invalid, so the user can delete both digits and
        // type new ones.
        return QValidator::Intermediate;
    }
    bool ok = false;
    const int value = digits.toInt(&ok, 16);
    if (!ok || digits.size() > 2) {
        return QValidator::Invalid;
    }
    return value >= minimum() && value <= maximum() ? QValidator::Acceptable
                                                    : QValidator::Intermediate;
}

}  // namespace parlanto
