// An X server of the test's own (Xvfb), for runs that need a display a person could
// look at, and the name of a display that nobody serves.
#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace parlanto::test {

class VirtualDisplay {
public:
    // Starts Xvfb on a display number it picks itself; name() stays empty when there is
    // no Xvfb or it does not come up.
    VirtualDisplay() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start(xvfb,
                       {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
        if (!m_server.waitForStarted(30000))
            return;
        // The number is written once the server accepts connections.
        const QDeadlineTimer deadline(60000);
        while (!m_server.canReadLine() && m_server.state() == QProcess::Running &&
               !deadline.hasExpired())
            m_server.waitForReadyRead(1000);
        const QByteArray number = m_server.readLine().trimmed();
        if (!number.isEmpty())
            m_name = QStringLiteral(":") + QString::fromLatin1(number);
    }
    ~VirtualDisplay() {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(30000))
            m_server.kill();
        m_server.waitForFinished();
    }
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // ":N", or empty when no server runs.
    QString name() const { return m_name; }

    // A display name with no server behind it (no local socket of that number).
    static QString unreachable() {
        for (int n = 91; n < 200; ++n) {
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
                !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                return QStringLiteral(":%1").arg(n);
        }
        return QStringLiteral(":199");
    }

private:
    QProcess m_server;
    QString m_name;
};

}  // namespace parlanto::test
