// A throw-away user for tests that run the program: a temporary home folder
// (so the documents folder lies inside it) and both preference hives in it.
#pragma once

#include <QTemporaryDir>

namespace parlanto::test {

class TemporaryProfile {
public:
    TemporaryProfile() {
        qputenv("HOME", m_dir.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("PARLANTO_USER_HIVE", userHive().toLocal8Bit());
        qputenv("PARLANTO_MACHINE_HIVE", machineHive().toLocal8Bit());
    }
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString userHive() const { return m_dir.filePath(QStringLiteral("user.reg")); }
    QString machineHive() const { return m_dir.filePath(QStringLiteral("machine.reg")); }

private:
    QTemporaryDir m_dir;
};

}  // namespace parlanto::test
