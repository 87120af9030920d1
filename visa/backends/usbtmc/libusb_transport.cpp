/*
 * Lists the machine's USB-TMC devices through libusb and gives open handles to them. A listing
 * keeps a libusb reference to each device that qualifies and hands out its position in that table
 * as a token, which open() later turns into a handle. The handle passes control requests and
 * driver calls straight to libusb, while bulk and interrupt transfers go through one loop that
 * cuts the wait into short slices, so that a stop flag set by another thread is noticed. A mutex
 * guards the device table, which listing and opening share.
 */
#include "libusb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "tmc_protocol.h"

namespace pvisa::usbtmc {

namespace {

// Stands for no time limit in the callers' timeouts. libusb uses 0 for that, so this value must be
// translated and never passed on as it is.
constexpr unsigned kForever = 0xFFFFFFFFu;
// A waiting transfer looks at its stop flag this often: libusb's
// synchronous calls cannot be interrupted from another thread.
constexpr unsigned kSliceMs = 100;

// Codes without a case of their own, such as LIBUSB_ERROR_OVERFLOW, become Io. LIBUSB_SUCCESS is
// 0, so calls that return only a status can be wrapped directly; those that return a count or a
// flag must check for a negative value first.
UsbResult result(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return UsbResult::Ok;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbResult::Timeout;
        case LIBUSB_ERROR_PIPE:
            return UsbResult::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbResult::NoDevice;
        case LIBUSB_ERROR_BUSY:
            return UsbResult::Busy;
        case LIBUSB_ERROR_ACCESS:
            return UsbResult::Access;
        case LIBUSB_ERROR_NOT_FOUND:
            return UsbResult::NotFound;
        case LIBUSB_ERROR_INTERRUPTED:
            return UsbResult::Cancelled;
        default:
            return UsbResult::Io;
    }
}

// Takes the first line without its newline. A missing file and an empty one both give an empty
// string, so a caller that must tell them apart has to open the file itself.
std::string sysfsText(const std::string &dir, const char *file) {
    std::ifstream in(dir + "/" + file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    return line;
}

// Owns one open libusb handle and closes it when destroyed. It holds no reference to the
// transport, and libusb wants its devices closed before the context goes, so handles must be
// destroyed before their transport.
class LibusbHandle : public UsbHandle {
public:
    explicit LibusbHandle(libusb_device_handle *h) : m_h(h) {}
    ~LibusbHandle() override { libusb_close(m_h); }

    // Runs as one unsliced libusb call and takes no stop flag, so it ends only with an answer, an
    // error or its timeout. On success `done` may be less than `length`, since a device can answer
    // with fewer bytes.
    UsbResult control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                      uint16_t length, unsigned timeoutMs, size_t &done) override {
        done = 0;
        // To libusb a timeout of 0 means wait without limit. That is what kForever becomes, while
        // a caller's own 0 is raised to 1 ms so that it does not block for good.
        int n = libusb_control_transfer(m_h, type, request, value, index, data, length,
                                        timeoutMs == kForever ? 0 : std::max(1u, timeoutMs));
        if (n < 0)
            return result(n);
        done = static_cast<size_t>(n);
        return UsbResult::Ok;
    }
    UsbResult bulkOut(uint8_t ep, const uint8_t *data, size_t length, unsigned timeoutMs,
                      size_t &done, const std::atomic<bool> *stop) override {
        // The cast is only there because libusb has one signature for both directions; an OUT
        // transfer reads the buffer and does not write to it.
        return sliced(libusb_bulk_transfer, ep, const_cast<uint8_t *>(data), length, timeoutMs,
                      done, stop, false);
    }
    UsbResult bulkIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs, size_t &done,
                     const std::atomic<bool> *stop) override {
        return sliced(libusb_bulk_transfer, ep, data, length, timeoutMs, done, stop, true);
    }
    UsbResult interruptIn(uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                          size_t &done, const std::atomic<bool> *stop) override {
        return sliced(libusb_interrupt_transfer, ep, data, length, timeoutMs, done, stop, true);
    }
    void wake() override {}  // the slices see the stop flag
    UsbResult clearHalt(uint8_t ep) override { return result(libusb_clear_halt(m_h, ep)); }
    UsbResult getConfiguration(int &value) override {
        return result(libusb_get_configuration(m_h, &value));
    }
    UsbResult setConfiguration(int value) override {
        return result(libusb_set_configuration(m_h, value));
    }
    // libusb answers 0 or 1 here and a negative code on failure, in which case `active` is left as
    // it was.
    UsbResult kernelDriverActive(uint8_t intf, bool &active) override {
        int r = libusb_kernel_driver_active(m_h, intf);
        if (r < 0)
            return result(r);
        active = r == 1;
        return UsbResult::Ok;
    }
    UsbResult detachKernelDriver(uint8_t intf) override {
        return result(libusb_detach_kernel_driver(m_h, intf));
    }
    UsbResult attachKernelDriver(uint8_t intf) override {
        return result(libusb_attach_kernel_driver(m_h, intf));
    }
    UsbResult claimInterface(uint8_t intf) override {
        return result(libusb_claim_interface(m_h, intf));
    }
    UsbResult releaseInterface(uint8_t intf) override {
        return result(libusb_release_interface(m_h, intf));
    }

private:
    using Fn = int (*)(libusb_device_handle *, unsigned char, unsigned char *, int, int *,
                       unsigned int);
    // The transfer in slices, so that a stop flag ends it soon; an IN
    // transfer ends at the first short packet.
    UsbResult sliced(Fn fn, uint8_t ep, uint8_t *data, size_t length, unsigned timeoutMs,
                     size_t &done, const std::atomic<bool> *stop, bool in) {
        using Clock = std::chrono::steady_clock;
        // Counts the bytes over all slices and is right on each way out, so after a timeout, a
        // cancel or an error the caller still learns how much was moved.
        done = 0;
        const bool forever = timeoutMs == kForever;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
        for (;;) {
            // Looked at before each slice, so a flag that is already set moves no data, and one
            // set during a slice is seen when that slice ends, after about 100 ms at most.
            if (stop && *stop)
                return UsbResult::Cancelled;
            unsigned slice = kSliceMs;
            // A timeout of 250 ms gives slices of about 100, 100 and 50 ms. Rounding up and the
            // lower bound of 1 keep the slice from becoming 0, which libusb would take as no
            // limit; a timeout of 0 thus still gets one try of 1 ms.
            if (!forever) {
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                slice = static_cast<unsigned>(std::clamp<long long>(left, 1, kSliceMs));
            }
            // libusb takes the length as an int, so one call asks for at most 1 GiB and the loop
            // sends the rest of a longer OUT transfer.
            const int ask = static_cast<int>(std::min<size_t>(length - done, 1u << 30));
            int moved = 0;
            int r = fn(m_h, ep, data + done, ask, &moved, slice);
            // Must come before the result is looked at: a slice that times out may still have
            // moved some bytes, and the next slice has to go on after them rather than send or
            // overwrite them again.
            done += static_cast<size_t>(std::max(moved, 0));
            if (r == LIBUSB_SUCCESS) {
                // For IN, success means the transfer ended, perhaps with a short packet, and
                // asking again would run into the next one. For OUT it is finished only when all
                // bytes have gone.
                if (done == length || in)
                    return UsbResult::Ok;
                continue;
            }
            // A timeout is the one failure that may mean just the end of a slice; the others end
            // the transfer at once.
            if (r != LIBUSB_ERROR_TIMEOUT)
                return result(r);
            if (!forever && Clock::now() >= deadline)
                return UsbResult::Timeout;
        }
    }

    libusb_device_handle *m_h;
};

class LibusbTransport : public UsbTransport {
public:
    explicit LibusbTransport(libusb_context *ctx) : m_ctx(ctx) {}
    // The references have to go back while the context still exists, so this order matters.
    ~LibusbTransport() override {
        unrefAll();
        libusb_exit(m_ctx);
    }

    // Each call starts the table afresh, so tokens from an earlier listing no longer hold. If
    // libusb cannot give a list, the result is empty.
    std::vector<DeviceInfo> enumerate() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        unrefAll();
        std::vector<DeviceInfo> out;
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        if (n < 0)
            return out;
        for (ssize_t k = 0; k < n; ++k) {
            DeviceInfo info;
            // One device that cannot be read never hides the others.
            if (!describe(list[k], info))
                continue;
            // The token is the index the device is about to get in m_devices, so it must be taken
            // before the push_back.
            info.token = m_devices.size();
            m_devices.push_back(libusb_ref_device(list[k]));
            out.push_back(std::move(info));
        }
        // The 1 drops the list's own reference on each device. Those kept in m_devices survive
        // through the reference added above.
        libusb_free_device_list(list, 1);
        return out;
    }

    // `out` is set only on success. libusb_open takes a reference of its own on the device, so a
    // later listing may clear the table without harming the handle.
    UsbResult open(const DeviceInfo &device, std::unique_ptr<UsbHandle> &out) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (device.token >= m_devices.size())
            return UsbResult::NotFound;
        libusb_device_handle *h = nullptr;
        int r = libusb_open(m_devices[device.token], &h);
        if (r != LIBUSB_SUCCESS)
            return result(r);
        out = std::make_unique<LibusbHandle>(h);
        return UsbResult::Ok;
    }

    std::string kind() const override { return "USB"; }

    // PARLANTO_VISA_USB=off leaves the machine's devices out (the tests).
    bool wanted() const override {
        // Only the exact text "off" counts; an unset variable or any other value leaves the
        // devices in.
        const char *setting = std::getenv("PARLANTO_VISA_USB");
        return !setting || std::strcmp(setting, "off") != 0;
    }

private:
    void unrefAll() {
        for (libusb_device *d : m_devices)
            libusb_unref_device(d);
        m_devices.clear();
    }

    // Fills `info` from the descriptors, which needs no open device, and returns false for a
    // device without a usable USB-TMC interface.
    static bool describe(libusb_device *dev, DeviceInfo &info) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(dev, &dd) != LIBUSB_SUCCESS)
            return false;
        libusb_config_descriptor *cfg = nullptr;
        // A device that is not configured has no active configuration, so its first one is taken
        // instead. The value stored below is then one that could be set, not one in force.
        if (libusb_get_active_config_descriptor(dev, &cfg) != LIBUSB_SUCCESS &&
            libusb_get_config_descriptor(dev, 0, &cfg) != LIBUSB_SUCCESS)
            return false;
        info.configuration = cfg->bConfigurationValue;
        for (int i = 0; i < cfg->bNumInterfaces; ++i) {
            if (cfg->interface[i].num_altsetting < 1)
                continue;
            // Only the first alternate setting is looked at.
            const libusb_interface_descriptor &alt = cfg->interface[i].altsetting[0];
            if (alt.bInterfaceClass != kTmcClass || alt.bInterfaceSubClass != kTmcSubclass)
                continue;
            TmcInterface t;
            t.number = alt.bInterfaceNumber;
            t.protocol = alt.bInterfaceProtocol;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                // The low 11 bits of wMaxPacketSize hold the size; the bits above them count extra
                // transactions on high-speed endpoints and must not get into it.
                const Endpoint found{ep.bEndpointAddress,
                                     static_cast<uint16_t>(ep.wMaxPacketSize & 0x7FF)};
                // The low two bits of the attributes give the transfer type, and bit 7 of the
                // address the direction, set for IN.
                const int type = ep.bmAttributes & 0x03;
                const bool in = ep.bEndpointAddress & 0x80;
                if (type == LIBUSB_TRANSFER_TYPE_BULK && in)
                    t.bulkIn = found;
                else if (type == LIBUSB_TRANSFER_TYPE_BULK)
                    t.bulkOut = found;
                else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in)
                    t.interruptIn = found;
            }
            // Both bulk endpoints are required, while the interrupt endpoint may be missing.
            // Address 0 serves as "not found", since endpoint 0 is the control pipe.
            if (t.bulkIn.address && t.bulkOut.address)
                info.interfaces.push_back(t);
        }
        libusb_free_config_descriptor(cfg);
        if (info.interfaces.empty())
            return false;
        info.vendorId = dd.idVendor;
        info.productId = dd.idProduct;
        uint8_t ports[8];
        const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
        // Builds the name Linux gives the device: bus 1, port 2 and then port 3 of a hub make
        // "1-2.3". readStrings() uses it as a directory name, so the form must not change. Without
        // any ports it ends in "-0".
        info.location = std::to_string(libusb_get_bus_number(dev)) + "-";
        for (int i = 0; i < depth; ++i)
            info.location += (i ? "." : "") + std::to_string(ports[i]);
        if (depth <= 0)
            info.location += "0";
        readStrings(dev, dd, info);
        return true;
    }

    // The kernel keeps the strings in sysfs, readable without access to the
    // device; the device itself is asked only when they are not there.
    static void readStrings(libusb_device *dev, const libusb_device_descriptor &dd,
                            DeviceInfo &info) {
        const std::string dir = "/sys/bus/usb/devices/" + info.location;
        // Tests whether sysfs knows the device at all. If it does, strings missing there are taken
        // as absent and the device is not opened.
        std::ifstream probe(dir + "/idVendor");
        if (probe) {
            info.manufacturer = sysfsText(dir, "manufacturer");
            info.product = sysfsText(dir, "product");
            // Read apart from the others so that a device without a serial number leaves `serial`
            // unset instead of empty.
            std::ifstream serial(dir + "/serial");
            std::string s;
            if (serial && std::getline(serial, s))
                info.serial = s;
            return;
        }
        libusb_device_handle *h = nullptr;
        if (libusb_open(dev, &h) != LIBUSB_SUCCESS)
            return;
        auto text = [&](uint8_t index) -> std::optional<std::string> {
            unsigned char buf[256];
            // Index 0 in a descriptor means that the device has no such string.
            if (!index)
                return std::nullopt;
            int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
            if (n < 0)
                return std::nullopt;
            return std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        };
        info.manufacturer = text(dd.iManufacturer).value_or("");
        info.product = text(dd.iProduct).value_or("");
        info.serial = text(dd.iSerialNumber);
        libusb_close(h);
    }

    libusb_context *m_ctx;
    std::mutex m_mutex;
    std::vector<libusb_device *> m_devices;  // referenced until the next enumeration
};

}  // namespace

// Each transport gets a libusb context of its own, which its destructor closes, so other users of
// libusb in the process are not affected.
std::shared_ptr<UsbTransport> makeLibusbTransport() {
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != LIBUSB_SUCCESS)
        return nullptr;
    return std::make_shared<LibusbTransport>(ctx);
}

}  // namespace pvisa::usbtmc
