#include "display.h"

#include <QGuiApplication>
#include <QList>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace display {

namespace {

// The child's exit status after Qt gave up; the reason is in the pipe by then.
constexpr int kToolkitFailed = 121;

// Set in the child only: where the reason goes, and the first platform message, which
// names the cause better than the fatal message after it ("could not connect to display
// :99" before "no Qt platform plugin could be initialized").
int g_reasonFd = -1;
char g_platformMessage[512];

void keepFirstLine(char *out, size_t size, const QString &message) {
    const QByteArray text = message.section(QLatin1Char('\n'), 0, 0).trimmed().toLocal8Bit();
    std::snprintf(out, size, "%s", text.constData());
}

void childMessageHandler(QtMsgType type, const QMessageLogContext &context,
                         const QString &message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (g_platformMessage[0] == '\0' && context.category &&
        std::strncmp(context.category, "qt.qpa", 6) == 0)
        keepFirstLine(g_platformMessage, sizeof g_platformMessage, message);
    if (type != QtFatalMsg)
        return;
    char reason[sizeof g_platformMessage];
    if (g_platformMessage[0] != '\0')
        std::memcpy(reason, g_platformMessage, sizeof reason);
    else
        keepFirstLine(reason, sizeof reason, message);
    (void)!write(g_reasonFd, reason, std::strlen(reason));
    // Instead of Qt's abort: no core file, no signal for the parent to explain.
    _exit(kToolkitFailed);
}

bool anyDisplayNamed() {
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::string readAll(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buf, size_t(n));
    }
    return text;
}

}  // namespace

ToolkitArguments::ToolkitArguments(const char *programName)
    : m_name(programName && *programName ? programName : "parlanto") {
    argv[0] = m_name.data();
    argv[1] = nullptr;
}

std::string no_display_named() {
    return anyDisplayNamed()
               ? std::string()
               : "no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)";
}

namespace {

// The guarded start: the program's name, the handler it replaced and the messages held.
struct HeldMessage {
    QtMsgType type;
    QString category;
    QString text;
};
char g_guardProgram[256];
QtMessageHandler g_guardPrevious = nullptr;
QList<HeldMessage> &heldMessages() {
    static QList<HeldMessage> held;
    return held;
}

void guardMessageHandler(QtMsgType type, const QMessageLogContext &context,
                         const QString &message) {
    if (type == QtFatalMsg) {
        char reason[sizeof g_platformMessage];
        if (g_platformMessage[0] != '\0')
            std::memcpy(reason, g_platformMessage, sizeof reason);
        else
            keepFirstLine(reason, sizeof reason, message);
        std::fprintf(stderr, "%s: %s\n", g_guardProgram, reason);
        std::fflush(stderr);
        // Instead of Qt's abort: no core file, nothing of the program has run yet.
        _exit(255);
    }
    if (g_platformMessage[0] == '\0' && context.category &&
        std::strncmp(context.category, "qt.qpa", 6) == 0)
        keepFirstLine(g_platformMessage, sizeof g_platformMessage, message);
    heldMessages().append(
        {type, QString::fromLatin1(context.category ? context.category : ""), message});
}

}  // namespace

ToolkitStartGuard::ToolkitStartGuard(const char *programName) {
    std::snprintf(g_guardProgram, sizeof g_guardProgram, "%s",
                  programName && *programName ? programName : "parlanto");
    g_platformMessage[0] = '\0';
    heldMessages().clear();
    g_guardPrevious = qInstallMessageHandler(guardMessageHandler);
}

ToolkitStartGuard::~ToolkitStartGuard() {
    qInstallMessageHandler(g_guardPrevious);
    // The start went well: what Qt said meanwhile goes where it would have gone.
    const QList<HeldMessage> held = std::move(heldMessages());
    heldMessages().clear();
    for (const HeldMessage &m : held) {
        const QByteArray category = m.category.toLatin1();
        QMessageLogContext context(nullptr, 0, nullptr,
                                   category.isEmpty() ? nullptr : category.constData());
        qt_message_output(m.type, context, m.text);
    }
}

ChildRun run_in_toolkit_child(const std::function<int()> &body) {
    ChildRun run;
    run.reason = no_display_named();
    if (!run.reason.empty())
        return run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.reason = std::string("cannot start the user interface: ") + std::strerror(errno);
        return run;
    }
    // A caller that ignores SIGCHLD would have the child reaped before we see how it ended.
    struct sigaction previous = {};
    struct sigaction dflt = {};
    dflt.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dflt, &previous);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        g_reasonFd = fds[1];
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        qInstallMessageHandler(childMessageHandler);
        _exit(body());
    }
    close(fds[1]);
    int status = 0;
    pid_t waited = -1;
    if (child > 0) {
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    const std::string reason = readAll(fds[0]);
    close(fds[0]);
    sigaction(SIGCHLD, &previous, nullptr);

    if (child < 0 || waited != child) {
        run.reason = "cannot start the user interface: no child process";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kToolkitFailed) {
        run.reason = reason.empty() ? "the user interface cannot start on this display" : reason;
    } else if (WIFEXITED(status)) {
        run.started = true;
        run.status = WEXITSTATUS(status);
    } else {
        run.reason = "the user interface ended with signal " +
                     std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return run;
}

bool platform_shows_windows() {
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal") &&
           name != QLatin1String("minimalegl");
}

}  // namespace display
