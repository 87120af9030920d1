// tollgate: tells an installer whether a VISA runtime of at least a given version is
// installed. Exit status 0: it is; 255: it is not, or the command line was wrong.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "args.h"
#include "display.h"
#include "messagebox.h"
#include "prefstore.h"

using namespace tollgate;

namespace {

constexpr int kExitFailure = 255;
constexpr size_t kVersionBufferSize = 80;

// Shows the box in a child process: should the display be unreachable, Qt ends that
// process, not the checker. True when the box was shown to a person and closed.
bool show_in_child(BoxIcon icon, const char *title, const std::string &text) {
    constexpr int kShown = 0;
    constexpr int kNobodyToSee = 1;
    const display::ChildRun run = display::run_in_toolkit_child([&] {
        // Qt is given no arguments of ours: the platform plugin would take "-title" as its own.
        display::ToolkitArguments args("tollgate");
        QApplication app(args.argc, args.argv);
        // A box on a platform that shows nothing would wait for an answer forever.
        if (!display::platform_shows_windows())
            return kNobodyToSee;
        makeMessageBox(icon, title, text.c_str())->exec();
        return kShown;
    });
    return run.started && run.status == kShown;
}

// Without a box the text goes to standard error, so that an installer running without a
// desktop, or on one that fails, still learns why.
void show_message_box(BoxIcon icon, const char *title, const std::string &text) {
    if (show_in_child(icon, title, text))
        return;
    std::fprintf(stderr, "%s\n%s\n", title, text.c_str());
    std::fflush(stderr);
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
    // An empty value may have no storage at all.
    const size_t length =
        data.empty() ? 0 : strnlen(reinterpret_cast<const char *>(data.data()), data.size());
    if (data.size() > size || length + 1 > size)
        return kErrTooLarge;
    if (length > 0)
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
