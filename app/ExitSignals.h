// Turns SIGTERM, SIGHUP and SIGINT into a call on the event loop's thread
// (self-pipe and socket notifier), so they can take the normal Exit path.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace parlanto {

class ExitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; only one instance may exist at a time.
    explicit ExitSignals(std::function<void()> onSignal, QObject *parent = nullptr);
    // Restores the previous handlers.
    ~ExitSignals() override;

    // From now on the signals are ignored and the callback is never called
    // again, until the destructor restores the previous handlers: the final
    // save must not be cut short by a second Ctrl+C or kill.
    void ignore();

    bool isInstalled() const { return m_installed; }

private:
    void drain();

    std::function<void()> m_onSignal;
    int m_fds[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};

}  // namespace parlanto
