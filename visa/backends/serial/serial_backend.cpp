/*
 * Finds serial ports and opens them by device path. refresh() collects resource strings, either
 * from the paths in an environment variable or from a sysfs scan, sorts and parses them, and
 * stores the result under a mutex that list() also takes. The port list stays empty until the
 * first refresh(). open() does not consult that list: it needs only a device path, builds the
 * description from sysfs and hands both to openPort.
 */
#include "serial_backend.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "serial_port.h"

namespace pvisa::serial {

namespace {

const char *const kSysTty = "/sys/class/tty/";

// A file that cannot be opened gives the same empty string as a blank line, so callers take empty
// to mean absent.
std::string readLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool startsWith(const std::string &s, const char *prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// stat follows symlinks, so a link to a tty passes and a dangling one fails.
bool isCharDevice(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A path that cannot be resolved comes back unchanged.
std::string realPath(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The legacy driver creates ttyS0..31 whether or not a UART answers; only
// those whose port type is known are real.
bool realUart(const std::string &name) {
    std::string type = readLine(kSysTty + name + "/type");
    return !type.empty() && type != "0" && isCharDevice("/dev/" + name);
}

// What the port is, for VI_ATTR_INTF_INST_NAME: the adapter's own texts for
// USB (found above the tty in sysfs), else the kind of device.
std::string describe(const std::string &path) {
    std::string real = realPath(path);
    if (startsWith(real, "/dev/pts/"))
        return real + " (pseudo-terminal)";
    std::string name = real.substr(real.rfind('/') + 1);
    // Parents are found by cutting text off the path, which works only once the "device" symlink
    // is resolved. The loop tries that directory and up to three above it, because the USB texts
    // belong to the adapter, not to the tty or its interface.
    std::string dir = realPath(kSysTty + name + "/device");
    for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        std::string product = readLine(dir + "/product");
        if (!product.empty()) {
            std::string maker = readLine(dir + "/manufacturer");
            return (maker.empty() ? "" : maker + " ") + product + " (" + real + ")";
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    if (startsWith(name, "ttyS") || startsWith(name, "ttyAMA"))
        return "Serial port " + real;
    if (startsWith(name, "rfcomm"))
        return "Bluetooth serial port " + real;
    return real;
}

class SerialBackend : public Backend {
public:
    void refresh() override {
        std::vector<std::string> found;
        // Being set is what counts: even an empty value keeps the scan from running.
        if (const char *chosen = std::getenv("PARLANTO_VISA_SERIAL_PORTS")) {
            listChosen(chosen, found);
        } else if (DIR *d = ::opendir(kSysTty)) {
            while (dirent *e = ::readdir(d)) {
                std::string name = e->d_name;
                // At least one digit must follow the prefix, since std::stoul throws on text
                // without a number. ttyS0 becomes ASRL1::INSTR.
                if (startsWith(name, "ttyS") && name.size() > 4 &&
                    std::all_of(name.begin() + 4, name.end(), ::isdigit)) {
                    if (realUart(name))
                        found.push_back("ASRL" + std::to_string(std::stoul(name.substr(4)) + 1) +
                                        "::INSTR");
                } else if ((startsWith(name, "ttyUSB") || startsWith(name, "ttyACM") ||
                            startsWith(name, "ttyAMA") || startsWith(name, "rfcomm")) &&
                           isCharDevice("/dev/" + name)) {
                    found.push_back("ASRL/dev/" + name + "::INSTR");
                }
            }
            ::closedir(d);
        }
        // readdir has no fixed order, so sorting keeps the listing stable. The order is textual:
        // ASRL10::INSTR comes before ASRL2::INSTR. Duplicates stay.
        std::sort(found.begin(), found.end());
        std::vector<ResourceName> ports;
        for (const std::string &f : found) {
            ResourceName n;
            if (parseResourceName(f, n) == VI_SUCCESS)
                ports.push_back(std::move(n));
        }
        // Only the swap is locked, so list() never waits for the file system work above.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ports = std::move(ports);
    }

    // Appends to out without clearing it.
    void list(std::vector<ResourceEntry> &out) const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const ResourceName &p : m_ports)
            out.push_back({p, {}, 0});
    }

    // Any serial name whose device exists, listed or not: pseudo-terminals
    // and udev symlinks open by path.
    bool opensUnlisted(const ResourceName &name) const override {
        return name.intfType == VI_INTF_ASRL && name.rsrcClass == "INSTR" &&
               !name.devicePath.empty() && isCharDevice(name.devicePath);
    }

    // A tty by path; a ttyS port is listed by its number when it is real.
    bool listsNamed(const ResourceName &name) const override {
        return name.board == 0 && opensUnlisted(name);
    }

    ViStatus open(const ResourceName &name, size_t, ViUInt32, const AttrMap &initial, EventSink &,
                  std::unique_ptr<Instrument> &out) override {
        if (name.devicePath.empty())
            return VI_ERROR_RSRC_NFOUND;
        return openPort(name.devicePath, describe(name.devicePath), initial, out);
    }

private:
    // The ports the user names instead of the machine's ("" for none), so a
    // test or a user sees exactly those.
    static void listChosen(const std::string &chosen, std::vector<std::string> &found) {
        size_t start = 0;
        while (start < chosen.size()) {
            // For "a:b" the first pass takes "a" and moves start to 2; the second finds no colon,
            // takes "b" and ends the loop. Empty pieces are skipped.
            size_t colon = chosen.find(':', start);
            std::string path =
                chosen.substr(start, colon == std::string::npos ? colon : colon - start);
            start = colon == std::string::npos ? chosen.size() : colon + 1;
            // A path that parses to a board number is listed under that number, in the form the
            // scan uses for ttyS ports.
            ResourceName n;
            if (!path.empty() && isCharDevice(path) &&
                parseResourceName("ASRL" + path + "::INSTR", n) == VI_SUCCESS)
                found.push_back(n.board > 0 ? "ASRL" + std::to_string(n.board) + "::INSTR"
                                            : n.canonical);
        }
    }

    // Mutable because list() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::vector<ResourceName> m_ports;
};

}  // namespace

std::unique_ptr<Backend> makeSerialBackend() {
    return std::make_unique<SerialBackend>();
}

}  // namespace pvisa::serial
