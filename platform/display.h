// Whether the toolkit can start here, and whether what it shows reaches a person.
// Qt aborts inside its start-up when the display cannot be reached (an unset or dead
// DISPLAY, a refused connection): parlanto starts it under a guard that turns that abort
// into one line and status 255; tollgate starts it in a child process that may end that
// way without harm.
#pragma once

#include <functional>
#include <string>

namespace display {

// The arguments the toolkit gets: the program's name and nothing else, so that
// options meant for Qt or X ("-reverse", "-geometry", "-platform") change nothing.
class ToolkitArguments {
public:
    explicit ToolkitArguments(const char *programName);
    ToolkitArguments(const ToolkitArguments &) = delete;
    ToolkitArguments &operator=(const ToolkitArguments &) = delete;
    // QGuiApplication keeps references to both for its whole life.
    int argc = 1;
    char *argv[2] = {};

private:
    std::string m_name;
};

// How a start of the toolkit in a child process went.
struct ChildRun {
    bool started = false;  // the body ran to its end; `status` is its result
    int status = 0;
    std::string reason;  // when not started: why, in one line
};

// Forks; the child runs `body` (which starts the toolkit itself) and ends with its
// result. A child the toolkit ends (no display) leaves no core file, and Qt's own
// messages are kept out of standard error: the first of them becomes `reason`.
// Without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM no child is started.
ChildRun run_in_toolkit_child(const std::function<int()> &body);

// For use inside a running QGuiApplication: false for a platform that shows nothing to
// anybody ("offscreen", "minimal", "minimalegl").
bool platform_shows_windows();

// Why the toolkit cannot start without trying: no display named at all. Empty otherwise.
std::string no_display_named();

// While it lives, the toolkit's start-up runs in this process without the cost of a
// child: if Qt gives up (a display it cannot reach), the process ends at once with
// status 255 after one line "<program>: <reason>" on standard error, with no core file
// and nothing else written. Qt's messages are held back meanwhile and passed on when
// the start succeeded. Construct the QApplication inside its lifetime; one at a time.
class ToolkitStartGuard {
public:
    explicit ToolkitStartGuard(const char *programName);
    ~ToolkitStartGuard();
    ToolkitStartGuard(const ToolkitStartGuard &) = delete;
    ToolkitStartGuard &operator=(const ToolkitStartGuard &) = delete;
};

}  // namespace display
