// A spin box for one byte value, shown and typed as two upper-case
// hexadecimal digits ("0A" for line feed).
#pragma once

#include <QSpinBox>

namespace parlanto {

class HexSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit HexSpinBox(QWidget *parent = nullptr);

protected:
    QString textFromValue(int value) const override;
    int valueFromText(const QString &text) const override;
    QValidator::State validate(QString &input, int &pos) const override;
};

}  // namespace parlanto
