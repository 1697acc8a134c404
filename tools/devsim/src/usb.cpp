// The USB registry of a cabled device: a folder laid out like Linux's /sys/bus/usb/devices. A
// device appears as "1-N" (its attributes as sysfs prints them, hexadecimal ids and classes) with
// its interfaces "1-N:1.K" inside it and linked beside it, and disappears when it is unplugged.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal.h"

namespace fs = std::filesystem;

namespace devsim {

namespace {

struct Interface {
    int cls, subclass, protocol;
};

// What the device shows in each mode: MTP beside adb, MTP alone when USB debugging is off, one
// mass-storage interface in file-transfer-only mode.
std::vector<Interface> interfaces_for(const std::string &mode) {
    if (mode == "storage") return {{8, 6, 0x50}};
    if (mode == "noadb") return {{6, 1, 1}};
    return {{6, 1, 1}, {255, 66, 1}};
}

bool put(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::trunc);
    out << text << "\n";
    return out.good();
}

std::string hex2(int v) {
    char b[8];
    snprintf(b, sizeof b, "%02x", v);
    return b;
}

}  // namespace

bool usb_add(DeviceImpl *dev, std::string *error) {
    // Only a cabled device (an emulator serial, which the application treats as USB) is on the bus.
    if (dev->options.usb_root.empty() || !dev->profile.usb || dev->options.registration != Register::emulator)
        return true;
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        if (!dev->usb_name.empty()) return true;
    }
    fs::path root(dev->options.usb_root);
    std::error_code ec;
    fs::create_directories(root, ec);
    // The port is taken by making its lock folder, which is atomic across devsim processes
    // sharing one registry; the entry is built aside and renamed in, so readers never see half.
    int port = 0;
    for (int i = 1; i < 1000 && !port; i++)
        if (mkdir((root / (".port-1-" + std::to_string(i))).c_str(), 0755) == 0) port = i;
        else if (errno != EEXIST) break;
    if (!port) {
        *error = "no free USB port in " + root.string() + ": " + strerror(errno);
        return false;
    }
    std::string name = "1-" + std::to_string(port);
    fs::path build = root / (".build-" + name);
    fs::remove_all(build, ec);
    fs::create_directories(build, ec);
    const Profile &p = dev->profile;
    std::string mode, serial;
    bool with_serial, powered;
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        mode = dev->usb_mode;
        with_serial = dev->usb_serial;
        powered = dev->usb_power;
    }
    // A cabled device's USB serial number is the serial adb lists it by.
    serial = dev->options.registration == Register::emulator ? dev->serial() : dev->serialno;
    auto ifs = interfaces_for(mode);
    bool ok = put(build / "manufacturer", p.usb_manufacturer) && put(build / "idVendor", p.usb_vendor_id) &&
              put(build / "idProduct", p.usb_product_id) && put(build / "busnum", "1") &&
              put(build / "devnum", std::to_string(port + 1)) && put(build / "devpath", std::to_string(port)) &&
              put(build / "speed", "480") && put(build / "version", " 2.00") &&
              put(build / "bDeviceClass", "00") && put(build / "bNumInterfaces", " " + std::to_string(ifs.size()));
    if (ok && !p.usb_product.empty()) ok = put(build / "product", p.usb_product);
    if (ok && with_serial) ok = put(build / "serial", serial);
    // The hub port the device hangs on; "disable" 1 is a port whose power the kernel switched off.
    fs::create_directories(build / "port", ec);
    if (ok) ok = put(build / "port" / "disable", powered ? "0" : "1");
    for (size_t i = 0; ok && i < ifs.size(); i++) {
        fs::path in = build / (name + ":1." + std::to_string(i));
        fs::create_directories(in, ec);
        ok = !ec && put(in / "bInterfaceClass", hex2(ifs[i].cls)) &&
             put(in / "bInterfaceSubClass", hex2(ifs[i].subclass)) &&
             put(in / "bInterfaceProtocol", hex2(ifs[i].protocol)) &&
             put(in / "bInterfaceNumber", hex2(static_cast<int>(i))) && put(in / "bAlternateSetting", " 0");
    }
    if (!ok || rename(build.c_str(), (root / name).c_str()) != 0) {
        *error = "cannot write the USB entry " + (root / name).string();
        fs::remove_all(build, ec);
        rmdir((root / (".port-" + name)).c_str());
        return false;
    }
    for (size_t i = 0; i < ifs.size(); i++) {
        std::string in = name + ":1." + std::to_string(i);
        fs::create_symlink(fs::path(name) / in, root / in, ec);
    }
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        dev->usb_name = name;
    }
    dev->event({{"event", "usb_add"}, {"dir", name}, {"mode", mode}, {"serial", with_serial ? serial : ""},
                {"powered", powered}});
    return true;
}

void usb_remove(DeviceImpl *dev) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        name.swap(dev->usb_name);
    }
    if (name.empty()) return;
    fs::path root(dev->options.usb_root);
    std::error_code ec;
    // Interfaces first, then the device (renamed away so it vanishes at once), then the port.
    for (auto &e : fs::directory_iterator(root, ec))
        if (e.path().filename().string().rfind(name + ":", 0) == 0) fs::remove(e.path(), ec);
    fs::path gone = root / (".gone-" + name);
    fs::remove_all(gone, ec);
    if (rename((root / name).c_str(), gone.c_str()) == 0) fs::remove_all(gone, ec);
    rmdir((root / (".port-" + name)).c_str());
    dev->event({{"event", "usb_remove"}, {"dir", name}});
}

}  // namespace devsim
