// tollgate: tells an installer whether a VISA runtime of at least a given version is
// installed. Exit status 0: it is; 255: it is not, or the command line was wrong.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "args.h"
#include "prefstore.h"

using namespace tollgate;

namespace {

constexpr int kExitFailure = 255;
constexpr size_t kVersionBufferSize = 80;

enum class BoxIcon { Warning, Error };

bool haveDisplay() {
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// The text always goes to standard error too: an installer running without a desktop,
// or logging its steps, still learns why.
void show_message_box(BoxIcon icon, const char *title, const std::string &text) {
    std::fprintf(stderr, "%s\n%s\n", title, text.c_str());
    std::fflush(stderr);
    if (!haveDisplay())
        return;
    // The box is shown by a child: should the display be unreachable, Qt ends that
    // process, and the checker still ends with its own status.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return;
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    // Qt is given no arguments of ours: the platform plugin would take "-title" as its own.
    int argc = 1;
    char name[] = "tollgate";
    char *argv[] = {name, nullptr};
    {
        QApplication app(argc, argv);
        QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Warning,
                        QString::fromLocal8Bit(title), QString::fromLocal8Bit(text.c_str()),
                        QMessageBox::Ok);
        box.exec();
    }
    _exit(0);
}

// 0 on success; a missing key or value, or one too long for the buffer, is a failure.
// The value's type is not looked at: its bytes are taken as text.
int read_installed_version(char *out, size_t size) {
    using namespace prefstore;
    Registry reg = Registry::load(Hive::Machine, hive_path(Hive::Machine));
    const char *key = "SOFTWARE\\National Instruments\\NI-VISA for Windows 95/NT";
    const Value *value = reg.find(key, "CurrentVersion");
    if (!value)
        return kErrNotFound;
    const auto &data = value->data;
    size_t length = strnlen(reinterpret_cast<const char *>(data.data()), data.size());
    if (data.size() > size || length + 1 > size)
        return kErrTooLarge;
    std::memcpy(out, data.data(), length);
    out[length] = '\0';
    return kOk;
}

std::string with_extra(std::string text, const char *extra_message) {
    if (*extra_message)
        text.append("\n").append(extra_message);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    char required_version[kVersionBufferSize] = {};
    char box_title[256] = {};
    char extra_message[1024] = {};
    ArgRecord table[] = {
        {"-version", nullptr, arg_str, required_version, "0", "\trequired VISA version",
         sizeof required_version},
        {"-title", nullptr, arg_str, box_title, "DODO Ruzovov Edizari", "\tmessage box title",
         sizeof box_title},
        {"-message", nullptr, arg_str, extra_message, "", "\tdescriptive message",
         sizeof extra_message},
    };

    if (!parse_command_line(argc, argv, table, 3, nullptr, 0, nullptr, 0, nullptr, 0)) {
        show_message_box(BoxIcon::Error, "Tollgate", "An error occured scanning command line.");
        return kExitFailure;
    }

    char installed[kVersionBufferSize] = {};
    if (read_installed_version(installed, sizeof installed) != 0) {
        show_message_box(
            BoxIcon::Warning, box_title,
            with_extra("There is no NI-VISA engine installed on this system.", extra_message));
        return kExitFailure;
    }

    // A plain byte-wise comparison, as installers have always relied on: 4.10 < 4.6.
    if (std::strcmp(installed, required_version) >= 0)
        return 0;

    std::string text = "The installed NI-VISA engine version is ";
    text.append(installed)
        .append(". The minimum version required is ")
        .append(required_version)
        .append(".");
    show_message_box(BoxIcon::Warning, box_title, with_extra(text, extra_message));
    return kExitFailure;
}
