// devsim as the application sees it: headset and phone profiles answering the identity probe and
// the name query, the device tools, the USB registry, cabled devices coming and going, mixed farms
// and the stub engine.
#include <sys/inotify.h>

#include <set>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "helpers.h"

using namespace dstest;
namespace fs = std::filesystem;

namespace {

// The probe and the name query exactly as the application sends them.
const char kProbe[] =
    "echo M=$(getprop ro.product.manufacturer); echo D=$(getprop ro.product.model); "
    "echo S=$(getprop ro.build.version.sdk); echo B=$(getprop sys.boot_completed); wm size";
// The loop prints seven properties as name=value and the last echo adds dn=, so a complete answer
// is eight lines. A property that is not set still gives its line, with nothing after the equals
// sign.
const char kNames[] =
    "for p in ro.product.brand ro.product.manufacturer ro.product.marketname "
    "ro.product.vendor.marketname ro.config.marketing_name ro.vendor.oplus.market.name "
    "ro.product.model; do echo \"$p=$(getprop $p)\"; done; echo \"dn=$(settings get global device_name)\"";

// Base of the tests that look at devices through adb. It adds to AdbEnv the options for a cabled
// device, a short way to run a device shell command, and a reader for the USB registry that cabled
// devices write to.
class AppTest : public AdbEnv {
protected:
    // The USB root set here is the folder usb_devices() reads, so the two paths must stay the
    // same. Devices made from plain options(profile) get neither this root nor the emulator
    // registration.
    devsim::DeviceOptions cabled(const std::string &profile) {
        auto o = options(profile);
        o.registration = devsim::Register::emulator;
        o.usb_root = dir + "/usb";
        return o;
    }
    // Gives back only the output and drops the exit status. Checks that need the status call adb()
    // themselves and look at AdbRun.
    std::string sh(const std::string &serial, const std::string &cmd) {
        return adb({"-s", serial, "shell", cmd}).out;
    }
    // The USB registry's device folders ("1-N") and what their files hold.
    std::map<std::string, std::map<std::string, std::string>> usb_devices() {
        // The outer key is the device folder and the inner key is the file's path relative to that
        // folder, for example "serial" or "1-1:1.1/bInterfaceClass" for a device in "1-1".
        std::map<std::string, std::map<std::string, std::string>> out;
        // With the error code passed in, a usb folder that does not exist gives an empty range
        // instead of an exception, so the function returns an empty map and callers can simply
        // test empty().
        std::error_code ec;
        for (auto &e : fs::directory_iterator(dir + "/usb", ec)) {
            std::string name = e.path().filename();
            // A name with a colon is an interface folder, such as "1-1:1.1", which also stands
            // beside its device. Counting it would make one device look like two and break the
            // size checks in the tests.
            if (name[0] == '.' || name.find(':') != std::string::npos) continue;
            auto &d = out[name];
            for (auto &f : fs::recursive_directory_iterator(e.path())) {
                if (!f.is_regular_file()) continue;
                std::string v = slurp(f.path());
                // Drops one trailing newline, so a file holding "ff" and a line end compares equal
                // to "ff". Further line ends would stay and show up as a mismatch.
                if (!v.empty() && v.back() == '\n') v.pop_back();
                d[fs::relative(f.path(), e.path()).string()] = v;
            }
        }
        return out;
    }
};


// Works in three steps: each profile in the profiles folder must pass check_profile, each broken
// text in the table must fail it, and then the program itself is started with one of those texts
// to see the same message and its exit status.
TEST_F(AppTest, EveryProfileLoadsAndBadOnesAreRefusedWithFileKeyAndReason) {
    int count = 0;
    for (auto &e : fs::directory_iterator(devsim::profiles_dir())) {
        std::string error;
        EXPECT_TRUE(devsim::check_profile(e.path(), &error)) << error;
        count++;
    }
    // Without a lower bound, an empty profiles folder would pass, since the loop above would check
    // nothing.
    EXPECT_GE(count, 13);

    struct Case {
        // json is the broken profile, key the place the message must name and what the start of
        // the reason. Keys are dotted paths, list items carry an index as in packages[1], and
        // "(file)" stands for text that does not parse at all.
        const char *json, *key, *what;
    } cases[] = {
        {R"({"screen":{"width":10,"height":10},"props":{"ro.product.model":"X"}})", "name", "missing"},
        {R"({"name":"x","props":{"ro.product.model":"X"}})", "screen", "missing"},
        {R"({"name":"x","screen":{"width":"wide","height":10},"props":{"ro.product.model":"X"}})",
         "screen.width", "must be an integer"},
        {R"({"name":"x","screen":{"width":10,"height":0},"props":{"ro.product.model":"X"}})",
         "screen.height", "must be an integer from 1"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":30}})",
         "props.ro.product.model", "must be a text"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{}})", "props.ro.product.model", "missing"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},
             "settings":{"global":{"device_name":1}}})", "settings.global.device_name", "must be a text"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},
             "settings":{"vendor":{}}})", "settings.vendor", "unknown key"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},
             "packages":["ok.pkg", "bad pkg"]})", "packages[1]", "is not a package name"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},
             "battery":{"level":101}})", "battery.level", "must be an integer from 0 to 100"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},
             "usb":{"manufacturer":"RealWear inc.","idVendor":"2d4","idProduct":"0001"}})", "usb.idVendor", "must be 4 hexadecimal"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},
             "usb":{"manufacturer":"V","idVendor":"2d40","idProduct":"0001","mode":"off"}})", "usb.mode", "must be"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},"colour":"red"})",
         "colour", "unknown key"},
        {R"({"name":"x","screen":{"width":10,"height":10},"props":{"ro.product.model":"X"},"ui":"none-such"})",
         "ui", "cannot read screen script"},
        {R"({"name":"x",)", "(file)", "not valid JSON"},
    };
    std::string path = dir + "/bad.json";
    for (const auto &c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // check_profile reads the complete text. Truncating matters because the same path is used
        // again for each case.
        std::ofstream(path, std::ios::trunc) << c.json;
        std::string error;
        EXPECT_FALSE(devsim::check_profile(path, &error)) << c.json;
        // Path, key and reason must follow each other directly. For the third case the error has
        // to contain the path of bad.json, then ": screen.width: must be an integer".
        EXPECT_NE(error.find(path + ": " + c.key + ": " + c.what), std::string::npos) << error;
    }

    // The program says so on standard error and exits 2, before it starts anything.
    int out;
    std::string bad = dir + "/bad2.json";
    std::ofstream(bad) << cases[2].json;
    std::vector<std::string> args = {DEVSIM_PROGRAM, "device", "--profile", bad, "--root", dir};
    // argv holds pointers into the strings of args, so args must not change or go away before
    // posix_spawn. The null pointer at the end is how the child finds the end of its arguments.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    // Close-on-exec keeps the child from inheriting the two pipe ends under their own numbers. The
    // copy that dup2 makes as descriptor 2 does not carry the flag and survives the exec.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard error goes into the pipe, so a message printed on standard output would not be
    // found in run.out.
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, DEVSIM_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // While this process holds a write end, the pipe never reports end of file, even after the
    // child has exited. It has to be closed before the output is read to its end.
    close(p[1]);
    out = p[0];
    AdbRun run = finish(pid, out);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("devsim: profile " + bad + ": screen.width: must be an integer"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(dir + "/usb"));
}

// The headsets are cabled and run together; the phones use the plain options and run one after
// another, each ending with its pass of the loop.
TEST_F(AppTest, HeadsetsAnswerTheIdentityProbeAndPhonesTheNameQuery) {
    // One device per profile, all at once, as the application meets them.
    struct Want {
        // The short names match the letters the probe prints: m for M=, d for D= and s for S=.
        // size is the text expected after "Physical size: ".
        const char *profile, *m, *d, *s, *size;
    } headsets[] = {
        {"realwear-navigator-520", "RealWear inc.", "T21G", "30", "1280x720"},
        {"realwear-navigator-500", "RealWear inc.", "T21G", "30", "854x480"},
        {"realwear-arc-3", "RealWear inc.", "A31G", "33", "1280x720"},
        {"realwear-hmt-1", "RealWear inc.", "T1100G", "29", "854x480"},
        {"realwear-hmt-1z1", "RealWear inc.", "T1100S", "29", "854x480"},
        {"realwear-t1200g", "RealWear inc.", "T1200G", "29", "854x480"},
        {"vuzix-m400", "Vuzix", "Vuzix M400", "30", "640x360"},
        {"moziware-cimo", "Moziware", "cimo", "31", "854x480"},
    };
    // The devices are kept in the order of the table, so devs[i] belongs to headsets[i]. The later
    // checks rely on this when they take devs[0] for the Navigator 520 and devs[1] for the
    // Navigator 500.
    std::vector<std::unique_ptr<devsim::Device>> devs;
    std::string error;
    for (const auto &h : headsets) {
        devs.push_back(std::make_unique<devsim::Device>(cabled(h.profile)));
        ASSERT_TRUE(devs.back()->start(&error)) << error;
    }
    // The list is read once with no retry, which holds start() to returning only when adb already
    // lists the device.
    std::string list = adb({"devices"}).out;
    for (size_t i = 0; i < devs.size(); i++) {
        const auto &h = headsets[i];
        SCOPED_TRACE(h.profile);
        EXPECT_EQ(devs[i]->serial().rfind("emulator-", 0), 0u);
        EXPECT_TRUE(listed(list, devs[i]->serial())) << list;
        // The whole answer is compared, so an extra line fails too. The first row expects
        // "M=RealWear inc.", "D=T21G", "S=30", "B=1" and "Physical size: 1280x720", each on its
        // own line. An override size would add a line, which is why one is set only after this
        // loop.
        EXPECT_EQ(sh(devs[i]->serial(), kProbe), std::string("M=") + h.m + "\nD=" + h.d + "\nS=" + h.s +
                                                     "\nB=1\nPhysical size: " + h.size + "\n");
    }
    // The Navigators' Bluetooth names (the N520 has none), and a reboot as far as the probe can tell.
    std::string n520 = devs[0]->serial();
    EXPECT_EQ(sh(n520, "settings get secure bluetooth_name"), "null\n");
    EXPECT_EQ(sh(devs[1]->serial(), "settings get secure bluetooth_name"), "N500-0456\n");
    // The property is changed on the running device and the next shell command must already see
    // it. It is put back to 1 below, so the device counts as booted again for the rest of the
    // test.
    EXPECT_EQ(devs[0]->command("prop sys.boot_completed 0"), "ok");
    EXPECT_NE(sh(n520, kProbe).find("\nB=0\n"), std::string::npos);
    EXPECT_EQ(devs[0]->command("prop sys.boot_completed 1"), "ok");
    EXPECT_NE(sh(n520, kProbe).find("\nB=1\n"), std::string::npos);
    // An override size is shown after the physical one.
    sh(n520, "wm size 1024x576");
    // The override leaves the physical size as the profile gave it; both are printed, and the
    // order of the two lines is part of the check.
    EXPECT_EQ(sh(n520, "wm size"), "Physical size: 1280x720\nOverride size: 1024x576\n");

    struct Phone {
        // lines holds only the lines worth checking for that phone, not the full answer. An entry
        // that ends in the equals sign, such as "ro.product.marketname=", demands that the
        // property is empty.
        const char *profile;
        std::vector<std::string> lines;
    } phones[] = {
        {"samsung-galaxy-s23", {"ro.product.brand=samsung", "ro.product.marketname=", "ro.product.model=SM-S911B",
                                "dn=Galaxy S23"}},
        {"google-pixel-8", {"ro.product.brand=Google", "ro.product.marketname=", "ro.product.model=Pixel 8", "dn=Pixel 8"}},
        {"xiaomi-redmi-note-12", {"ro.product.brand=Redmi", "ro.product.marketname=Redmi Note 12",
                                  "ro.product.model=23021RAAEG"}},
        {"oneplus-11", {"ro.product.brand=OnePlus", "ro.vendor.oplus.market.name=OnePlus 11", "ro.product.model=CPH2449"}},
    };
    for (const auto &ph : phones) {
        SCOPED_TRACE(ph.profile);
        devsim::Device dev(options(ph.profile));
        ASSERT_TRUE(dev.start(&error)) << error;
        std::string out = sh(dev.serial(), kNames);
        std::istringstream in(out);
        std::vector<std::string> got;
        for (std::string l; std::getline(in, l);) got.push_back(l);
        // Seven properties and the device name. A value with a line break in it, or a line lost on
        // the way, would change this count.
        EXPECT_EQ(got.size(), 8u) << out;
        // Whole lines are compared, in any order, so "ro.product.marketname=" does not match a
        // line that has a value after it.
        for (const auto &l : ph.lines) EXPECT_NE(std::find(got.begin(), got.end(), l), got.end()) << l << "\n" << out;
    }
}

// host:track-devices on the test's adb server: each frame is the whole list.
class Tracker {
public:
    // Sends one request and reads the four-byte status. A constructor cannot use the ASSERT
    // macros, so a failed connection or a refusal is kept in ok_ and the test asserts on ok()
    // before it waits for frames.
    explicit Tracker(uint16_t port) {
        fd_ = connect_local(port);
        set_timeout(fd_);
        // A request starts with its length as four hexadecimal digits: "host:track-devices" has 18
        // characters, which is 0012. Changing the text means changing this number too.
        send_all(fd_, "0012host:track-devices");
        char ok[4];
        ok_ = fd_ >= 0 && read_exact(fd_, ok, 4) && memcmp(ok, "OKAY", 4) == 0;
    }
    ~Tracker() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    // Reads frames until one satisfies match or the deadline passes.
    bool until(const std::function<bool(const std::string &)> &match, std::chrono::milliseconds within) {
        // A steady clock is used so that a change of the system time cannot shorten or stretch the
        // wait.
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline even when the server
            // sends nothing, which is normal as long as no device changes.
            if (poll(&p, 1, 100) != 1) continue;
            char hex[5] = {0};
            // Each frame begins with its length in four hexadecimal digits; "001b" announces 27
            // bytes. The fifth byte of the buffer stays zero and ends the text for strtoul. A
            // failed read gives up at once, since the position in the stream is then lost.
            if (!read_exact(fd_, hex, 4)) return false;
            std::string frame(strtoul(hex, nullptr, 16), '\0');
            // With no devices left the length is 0000 and there is no body to read. The empty
            // frame still goes to match, and that is how the unplugging of the only device is
            // noticed.
            if (!frame.empty() && !read_exact(fd_, frame.data(), frame.size())) return false;
            // Frames that do not match are used up, so a later call sees only what the server
            // sends after them. The tests therefore have to wait for changes in the order they
            // cause them.
            if (match(frame)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// One device goes through the whole test: its registry entry, two rounds of unplugging and
// plugging, then the USB modes, and finally stop(). Each part starts from the state the part
// before it left.
TEST_F(AppTest, CabledDeviceUnpluggedAndPluggedIsSeenByAdbTheTrackerAndTheUsbRegistry) {
    devsim::Device dev(cabled("realwear-navigator-520"));
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    std::string serial = dev.serial();
    auto usb = usb_devices();
    ASSERT_EQ(usb.size(), 1u);
    // Refers into the map held by usb, which is a snapshot. Later calls of usb_devices() build new
    // maps and do not change it.
    auto &entry = usb.begin()->second;
    EXPECT_EQ(entry["manufacturer"], "RealWear inc.");
    EXPECT_EQ(entry["product"], "Navigator 520");
    EXPECT_EQ(entry["serial"], serial);  // the serial adb lists it by
    EXPECT_EQ(entry["idVendor"], "2d40");
    // The folder name is also the start of the interface folder's name, so a device in "1-1" has
    // its second file group under "1-1:1.1".
    std::string name = usb.begin()->first;
    EXPECT_EQ(entry[name + ":1.1/bInterfaceClass"], "ff");
    EXPECT_EQ(entry[name + ":1.1/bInterfaceSubClass"], "42");
    EXPECT_EQ(entry[name + ":1.1/bInterfaceProtocol"], "01");
    EXPECT_TRUE(fs::is_directory(dir + "/usb/" + name + ":1.1"));  // also beside the device, as in sysfs

    // The device is already listed when the tracker connects, so the first wait checks that the
    // server's opening frame shows it. Only then can a frame without the serial be read as the
    // unplugging.
    Tracker tracker(adb_port);
    ASSERT_TRUE(tracker.ok());
    ASSERT_TRUE(tracker.until([&](const std::string &f) { return listed(f, serial); }, std::chrono::seconds(2)));
    for (int round = 0; round < 2; round++) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(dev.command("unplug"), "ok");
        // No waiting here: the registry folder must be gone by the time unplug answers "ok". The
        // adb side is given up to two seconds, as the news has to reach the server first.
        EXPECT_TRUE(usb_devices().empty());
        EXPECT_TRUE(tracker.until([&](const std::string &f) { return f.find(serial) == std::string::npos; },
                                  std::chrono::seconds(2)));
        EXPECT_FALSE(listed(adb({"devices"}).out, serial));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

        // The clock starts again so that plugging has its own two seconds. They cover the command,
        // the tracker's frame and the run of adb devices together.
        t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(dev.command("plug"), "ok");
        EXPECT_EQ(usb_devices().size(), 1u);
        EXPECT_TRUE(tracker.until([&](const std::string &f) { return listed(f, serial); }, std::chrono::seconds(2)));
        EXPECT_TRUE(listed(adb({"devices"}).out, serial));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }

    // USB debugging off, file transfer only, no serial number: on the bus, not in adb's list.
    struct Mode {
        // The rows run in order on the same device and build on each other. "usb serial off" still
        // holds in the "usb adb" row, which restores the adb interface but not the serial number;
        // only "usb serial on" brings that back.
        const char *command;
        bool in_adb;
        // The class values of the interfaces in the order of their folders. Class ff goes with the
        // adb interface and is missing in the noadb and storage rows.
        std::vector<std::string> classes;
        bool serial;
    } modes[] = {
        {"usb noadb", false, {"06"}, true},
        {"usb storage", false, {"08"}, true},
        {"usb stuck", false, {"06", "ff"}, true},
        {"usb serial off", false, {"06", "ff"}, false},
        {"usb adb", true, {"06", "ff"}, false},
        {"usb serial on", true, {"06", "ff"}, true},
        {"usb power off", false, {"06", "ff"}, true},
        {"usb power on", true, {"06", "ff"}, true},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.command);
        ASSERT_EQ(dev.command(m.command), "ok");
        auto now = usb_devices();
        ASSERT_EQ(now.size(), 1u);
        auto &e = now.begin()->second;
        std::vector<std::string> classes;
        // "/bInterfaceClass" is 16 characters long, so this picks the paths that end in it, and
        // the length test keeps substr from starting before the text. The map is sorted by path,
        // which gives the classes a fixed order, 06 before ff.
        for (auto &[file, value] : e)
            if (file.size() > 16 && file.substr(file.size() - 16) == "/bInterfaceClass") classes.push_back(value);
        EXPECT_EQ(classes, m.classes);
        // count() is used because [] would add an empty "serial" entry to the map, and the missing
        // file could no longer be told from an empty one.
        EXPECT_EQ(e.count("serial"), m.serial ? 1u : 0u);
        // Cutting the port's power leaves the device folder and its interfaces in the registry;
        // only this file changes to 1. A missing file would read as empty text and fail either
        // way.
        EXPECT_EQ(e["port/disable"], std::string(m.command) == "usb power off" ? "1" : "0");
        bool in_adb = false;
        for (int i = 0; i < 100 && in_adb != m.in_adb; i++) {
            in_adb = listed(adb({"devices"}).out, serial);
            if (in_adb != m.in_adb) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(in_adb, m.in_adb);
    }
    // The adb server redials a cabled device's port: a device without its adb interface must
    // still not be listed a while later.
    ASSERT_EQ(dev.command("usb noadb"), "ok");
    // That something does not happen cannot be polled for, so the test waits a fixed time and then
    // looks once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(listed(adb({"devices"}).out, serial));
    // Stopping has to take the registry entry away as unplugging does. The device object still
    // answers commands afterwards, with an error for one it does not know.
    dev.stop();
    EXPECT_TRUE(usb_devices().empty());
    EXPECT_EQ(dev.command("bogus"), "error: unknown command bogus");
}

// The farm runs as a separate process that shares the test's adb server and USB registry. Its
// devices are checked through adb and the registry, and it is steered by commands that start with
// a serial.
TEST_F(AppTest, MixedFarmOfTwentyIsListedWithinTenSeconds) {
    devsim::DevsimProcess farm;
    std::string error;
    std::vector<std::string> args = {"farm", "--count", "20", "--adb-port", std::to_string(adb_port), "--root", dir,
                                     "--usb-root", dir + "/usb", "--log", dir + "/farm.jsonl"};
    // The part after @ says how the device joins adb: emulator entries are cabled and appear in
    // the USB registry, connect entries come over TCP/IP. The seven entries are used in turn until
    // there are 20 devices.
    for (const char *d : {"realwear-navigator-520@emulator", "realwear-navigator-500@emulator",
                          "vuzix-m400@emulator", "moziware-cimo@connect", "samsung-galaxy-s23@emulator",
                          "google-pixel-8@connect", "realwear-arc-3@connect"}) {
        args.push_back("--device");
        args.push_back(d);
    }
    // Taken before the farm starts, so the ten seconds cover the start of all 20 devices and the
    // listing that follows, not just the wait inside start().
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(farm.start(DEVSIM_PROGRAM, args, 20, std::chrono::seconds(10), &error)) << error;
    std::string list = adb({"devices"}).out;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    int cabled = 0;
    // A set drops duplicates, so 20 entries at the end mean that no two devices share a serial.
    std::set<std::string> serials;
    for (auto &r : farm.ready()) {
        EXPECT_TRUE(listed(list, r.serial)) << r.serial << "\n" << list;
        serials.insert(r.serial);
        // The comparison counts as 1 for a serial that begins with "emulator-" and as 0 for the
        // others.
        cabled += r.serial.rfind("emulator-", 0) == 0;
    }
    EXPECT_EQ(serials.size(), 20u);
    EXPECT_EQ(cabled, 12);  // 4 of the 7 entries are cabled: two full turns and 6 entries more
    EXPECT_EQ(usb_devices().size(), static_cast<size_t>(cabled));  // only cabled devices are on the bus
    // Unplug one device of the farm by its serial.
    std::string first = farm.ready()[0].serial;
    // The count in the registry can go down by one only if this device is cabled, since a TCP/IP
    // device has no folder there.
    EXPECT_EQ(farm.command(first + " unplug"), "ok");
    EXPECT_EQ(usb_devices().size(), static_cast<size_t>(cabled - 1));
    // The farm must end with status 0 and clear away its remaining registry entries, the unplugged
    // device included.
    EXPECT_EQ(farm.stop(), 0);
    EXPECT_TRUE(usb_devices().empty());
}

// The screenshot is a real PNG of the test pattern at the display's current size.
TEST_F(AppTest, ToolsAnswerAsAnAndroidDevice) {
    // The parts share one device, and some leave changes behind: the override size of 640x360
    // stays set after the screenshot loop.
    devsim::Device dev(cabled("realwear-navigator-520"));
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    std::string s = dev.serial();

    // The empty text stands for the profile's own size and sets nothing, so it has to come first.
    // The second pass sets an override, which the screenshot must then follow.
    for (const char *size : {"", "640x360"}) {
        SCOPED_TRACE(size);
        if (*size) sh(s, std::string("wm size ") + size);
        // exec-out passes the bytes through as they are. A PNG is binary data and would not
        // survive a changed line end.
        AdbRun png = adb({"-s", s, "exec-out", "screencap", "-p"});
        ASSERT_EQ(png.status, 0);
        const AVCodec *dec = avcodec_find_decoder(AV_CODEC_ID_PNG);
        AVCodecContext *ctx = avcodec_alloc_context3(dec);
        ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        // The packet only points at the bytes held by png and does not own them. No buffer
        // reference is set, so av_packet_free leaves them alone, and png has to live longer than
        // the packet.
        pkt->data = reinterpret_cast<uint8_t *>(png.out.data());
        pkt->size = static_cast<int>(png.out.size());
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
        EXPECT_EQ(frame->width, *size ? 640 : 1280);
        EXPECT_EQ(frame->height, *size ? 360 : 720);
        // The strip's second row holds the send time: the red channel of RGB24 serves as luma.
        std::vector<uint8_t> luma(static_cast<size_t>(frame->width) * frame->height);
        // The decoder may pad its rows, so a row starts at r * linesize[0] and not at r * width *
        // 3. At 640 pixels a row has 1920 bytes of picture, but linesize may be larger. The copy
        // in luma is packed with one byte for each pixel.
        for (int r = 0; r < frame->height; r++)
            for (int c = 0; c < frame->width; c++)
                luma[static_cast<size_t>(r) * frame->width + c] = frame->data[0][r * frame->linesize[0] + c * 3];
        auto strip = devsim::read_pattern_strip(luma.data(), frame->width, frame->width, frame->height);
        timespec now;
        // The send time is compared with the monotonic clock, not the wall clock. The devices run
        // on the same machine as the test, so both sides read the same clock.
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint32_t now_ms = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
        // The difference is taken in unsigned 32 bits, so it stays right when the millisecond
        // count wraps: sent at 4294967290 and read at 5 gives 11. A send time in the future gives
        // a huge number and fails.
        EXPECT_LT(now_ms - strip.send_time_ms, 5000u);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    // To a file on the device, then pulled.
    EXPECT_EQ(sh(s, "screencap -p /sdcard/shot.png && echo saved"), "saved\n");
    // A PNG begins with a byte that is not text, followed by the letters PNG, so the comparison
    // starts at offset 1. The file is read straight from the device's tree on this machine, where
    // /sdcard is storage/emulated/0.
    EXPECT_EQ(slurp(dev.tree() + "/storage/emulated/0/shot.png").substr(1, 3), "PNG");

    // Battery: the level and the power source, changed at run time.
    std::string battery = sh(s, "dumpsys battery");
    // The two power lines are searched for as one text, so their order counts as well. The battery
    // command below has to switch one on and the other off, since only one source is shown as
    // powered.
    EXPECT_NE(battery.find("  AC powered: false\n  USB powered: true\n"), std::string::npos) << battery;
    EXPECT_NE(battery.find("  level: 76\n"), std::string::npos) << battery;
    EXPECT_EQ(dev.command("battery 15 ac"), "ok");
    battery = sh(s, "dumpsys battery");
    EXPECT_NE(battery.find("  AC powered: true\n  USB powered: false\n"), std::string::npos) << battery;
    EXPECT_NE(battery.find("  level: 15\n"), std::string::npos) << battery;
    // The command keeps the same range as battery.level in a profile, where 101 is refused too.
    EXPECT_EQ(dev.command("battery 101 ac"), "error: the level is a number from 0 to 100");

    // Settings of every namespace.
    EXPECT_EQ(sh(s, "settings put system screen_off_timeout 600000; settings get system screen_off_timeout; "
                    "settings get global nothing_here; settings put secure x 'two words'; settings get secure x"),
              "600000\nnull\ntwo words\n");

    // input: each call logged with its arguments; a wrong one refused.
    AdbRun input = adb({"-s", s, "shell", "input keyevent 26; input tap 10 20; input swipe 1 2 3 4 300; input text hi"});
    EXPECT_EQ(input.status, 0) << input.out;
    EXPECT_EQ(adb({"-s", s, "shell", "input tap 10"}).status, 1);
    EXPECT_EQ(adb({"-s", s, "shell", "input bogus"}).status, 1);
    // The arguments are taken from the device's event log, without the tool's own name, which
    // stands in a separate field.
    std::vector<nlohmann::json> calls;
    for (auto &e : dev.events())
        if (e["event"] == "tool" && e["name"] == "input") calls.push_back(e["args"]);
    // At least four and not exactly four, so the test does not depend on whether the two refused
    // calls are logged. The assertion also protects the indexing below.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], nlohmann::json::array({"keyevent", "26"}));
    EXPECT_EQ(calls[2], nlohmann::json::array({"swipe", "1", "2", "3", "4", "300"}));

    // am start of an installed and of a missing activity.
    EXPECT_EQ(sh(s, "am start -n com.realwear.launcher/.Main"), "Starting: Intent { cmp=com.realwear.launcher/.Main }\n");
    AdbRun missing = adb({"-s", s, "shell", "am start -n com.none/.Main"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Error: Activity class {com.none/.Main} does not exist."), std::string::npos);
}

// The screens form one walk whose position carries over from step to step, so a tap or key added
// in the middle changes where later ones land and what the event lists at the end contain.
TEST_F(AppTest, ScriptedScreensFollowTapsKeysThePowerAndTheKeyguard) {
    devsim::Device dev(cabled("vuzix-m400"));
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    const std::string s = dev.serial();
    auto focus = [&] { return sh(s, "dumpsys window | grep -m1 mCurrentFocus"); };
    // opt goes in front of the path, so "" gives a plain dump and "--windows" the other form. The
    // tool's own output is thrown away and only the file's text comes back; its exit status is not
    // looked at.
    auto dump = [&](const char *opt) {
        return sh(s, std::string("uiautomator dump ") + opt + " /data/local/tmp/d.xml >/dev/null; cat /data/local/tmp/d.xml");
    };
    EXPECT_NE(focus().find("com.vuzix.launcher/"), std::string::npos);
    // Launcher -> Settings -> Developer options -> Wireless debugging, by taps on their rows.
    sh(s, "input tap 100 180; input tap 320 250; input tap 5 5; input tap 320 190");
    EXPECT_NE(focus().find("u0 com.android.settings/com.android.settings.SubSettings}"), std::string::npos);
    const std::string wireless = dump("");
    // The screen's text contains the device's own wireless address. The next check makes sure that
    // the placeholder was replaced everywhere in the dump, not only in this row.
    EXPECT_NE(wireless.find("text=\"" + dev.wlan_address() + ":41235\""), std::string::npos);
    EXPECT_EQ(wireless.find("@WLAN@"), std::string::npos);
    EXPECT_EQ(dump("--windows"), wireless);  // a screen without a windows dump gives its own
    // A swipe shows the pairing rows; the pairing row opens the dialog; back goes back.
    sh(s, "input swipe 320 288 320 162 250; input tap 320 190");
    EXPECT_NE(dump("--windows").find("<displays>"), std::string::npos);
    // The key is given once by name and once by number, and both mean back. The first leads from
    // the pairing dialog to the screen that opened it, the second from there to home.
    sh(s, "input keyevent KEYCODE_BACK; input keyevent 4");
    EXPECT_EQ(slurp(dev.tree() + "/data/devsim/ui/current"), "home");

    // Screen off: nothing to dump, the keyguard in front, touches ignored; a wake brings it back.
    sh(s, "input keyevent KEYCODE_SLEEP");
    EXPECT_EQ(sh(s, "dumpsys power | grep mWakefulness="), "  mWakefulness=Asleep\n");
    // Run directly and not through dump(), because the exit status matters here.
    AdbRun off = adb({"-s", s, "shell", "uiautomator dump /data/local/tmp/d.xml"});
    EXPECT_EQ(off.status, 1);
    EXPECT_NE(off.out.find("ERROR: null root node"), std::string::npos);
    EXPECT_NE(focus().find("NotificationShade"), std::string::npos);
    // The same tap opened the settings from the launcher at the start. Here it comes while the
    // screen is off, so after waking, the launcher must still be in front.
    sh(s, "input tap 100 180; input keyevent KEYCODE_WAKEUP");
    EXPECT_NE(focus().find("com.vuzix.launcher/"), std::string::npos);

    // Locked: an activity starts behind the keyguard and never comes to the front.
    ASSERT_EQ(dev.command("ui lock on"), "ok");
    // This start and the one after unlocking are the same command, so only the lock can explain
    // the difference in focus.
    sh(s, "am start -n com.android.settings/.Settings");
    EXPECT_NE(focus().find("NotificationShade"), std::string::npos);
    ASSERT_EQ(dev.command("ui lock off"), "ok");
    sh(s, "am start -n com.android.settings/.Settings");
    EXPECT_NE(focus().find("com.android.settings/com.android.settings.Settings}"), std::string::npos);

    std::vector<std::string> moves, power;
    // Both lists come from one pass over the event log. A screen change is written as the new
    // screen and its cause, for example "settings by tap".
    for (auto &e : dev.events()) {
        if (e["event"] == "ui_screen") moves.push_back(e["screen"].get<std::string>() + " by " + e["by"].get<std::string>());
        if (e["event"] == "power") power.push_back(e["wakefulness"]);
    }
    // The complete list is compared, so an unexpected move fails too. The four opening taps give
    // only three moves because the one at 5 5 hits no row, the tap with the screen off gives none,
    // and the two am start calls leave a single entry.
    EXPECT_EQ(moves, (std::vector<std::string>{"settings by tap", "devopts by tap", "wireless by tap",
                                               "wireless-pairing by swipe", "pair by tap", "wireless-pairing by back",
                                               "home by back", "settings by start"}));
    // Locking and unlocking must not appear here: only the sleep key and the wake key change the
    // power state.
    EXPECT_EQ(power, (std::vector<std::string>{"Asleep", "Awake"}));

    // Scripts that do not hold together are refused with the key and the reason.
    struct Bad {
        // The texts are raw strings, so the \n in the focus case is a JSON escape and becomes a
        // line break only when the script is parsed. The key names the place in dotted form, as
        // for profiles.
        const char *json, *key, *what;
    } bad[] = {
        {R"({"start":"a","screens":{"a":{"dump":"a.xml","focus":"f","app":"p","taps":{"[0,0][9,9]":"b"}}}})",
         "screens.a.taps", "b names no screen"},
        {R"({"start":"a","screens":{"a":{"dump":"a.xml","focus":"f","app":"p","taps":{"[9,0][0,9]":"a"}}}})",
         "screens.a.taps.[9,0][0,9]", "is not [x1,y1][x2,y2]"},
        {R"({"start":"a","screens":{"a":{"dump":"../a.xml","focus":"f","app":"p"}}})", "screens.a.dump",
         "must be a file beside the script"},
        {R"({"start":"z","screens":{"a":{"dump":"a.xml","focus":"f","app":"p"}}})", "start", "names no screen"},
        {R"({"start":"a","screens":{"a":{"dump":"a.xml","focus":"two\nlines","app":"p"}}})", "screens.a.focus",
         "must be one line"},
    };
    // Gives the scripts a dump file beside them, so that a refusal cannot come from a.xml being
    // absent.
    std::ofstream(dir + "/a.xml") << "<hierarchy/>";
    for (const auto &b : bad) {
        std::ofstream(dir + "/bad-ui.json", std::ios::trunc) << b.json;
        const std::string answer = dev.command("ui load " + dir + "/bad-ui.json");
        EXPECT_NE(answer.find(std::string("bad-ui.json: ") + b.key + ": " + b.what), std::string::npos) << answer;
    }
    EXPECT_EQ(slurp(dev.tree() + "/data/devsim/ui/current"), "settings");  // the loaded script stays
}

// The version name follows from the code, so code 9 gives "1.9". A failed ASSERT here ends only
// this helper; the calling test is marked as failed but goes on.
void write_apk(const std::string &path, const std::string &package, int code) {
    std::string error;
    ASSERT_TRUE(devsim::write_apk(path, package, code, "1." + std::to_string(code), &error)) << error;
}

// The installed version moves from 7 to 9, must stay at 9 through all the refusals, and goes back
// to 7 only with -d. The steps depend on this order.
TEST_F(AppTest, StreamedInstallsListUpgradesAndRefusals) {
    devsim::Device dev(cabled("vuzix-m400"));
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    std::string s = dev.serial();
    write_apk(dir + "/v7.apk", "com.example.tool", 7);
    write_apk(dir + "/v9.apk", "com.example.tool", 9);
    std::ofstream(dir + "/junk.apk") << "not a zip";

    AdbRun first = adb({"-s", s, "install", "-r", dir + "/v7.apk"});
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Success"), std::string::npos) << first.out;
    EXPECT_EQ(sh(s, "pm list packages example"), "package:com.example.tool\n");
    EXPECT_EQ(adb({"-s", s, "install", "-r", dir + "/v9.apk"}).status, 0);
    std::string dump = sh(s, "dumpsys package com.example.tool");
    // The space after the number keeps a longer code such as 95 from matching.
    EXPECT_NE(dump.find("    versionCode=9 "), std::string::npos) << dump;
    EXPECT_NE(dump.find("    versionName=1.9\n"), std::string::npos) << dump;

    struct Refusal {
        // setup is a device command to run before the install, or empty for none. failure may be
        // only the beginning of the message, as for the junk file, where more text may follow.
        std::string apk, setup, failure;
    } refusals[] = {
        {"v7.apk", "", "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 7 is older than current 9]"},
        {"junk.apk", "", "Failure [INSTALL_PARSE_FAILED_NOT_APK"},
        {"v9.apk", "install-fail INSTALL_FAILED_INSUFFICIENT_STORAGE", "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.apk);
        if (!r.setup.empty()) {
            EXPECT_EQ(dev.command(r.setup), "ok");
        }
        AdbRun run = adb({"-s", s, "install", "-r", dir + "/" + r.apk});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(r.failure), std::string::npos) << run.out;
    }
    EXPECT_EQ(dev.command("install-fail clear"), "ok");
    // Refused installs must leave the installed package as it was, so the version is still 9 here.
    EXPECT_NE(sh(s, "dumpsys package com.example.tool").find("versionCode=9 "), std::string::npos);
    // A downgrade the caller allows; then the package goes.
    EXPECT_EQ(adb({"-s", s, "install", "-r", "-d", dir + "/v7.apk"}).status, 0);
    EXPECT_EQ(sh(s, "pm uninstall com.example.tool; pm list packages example"), "Success\n");
    // The package is gone after the first removal, so asking again must report a failure and not
    // another success.
    EXPECT_EQ(sh(s, "pm uninstall com.example.tool"), "Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
}

// The test's adb server ends; a new one starts on the same port.
TEST_F(AppTest, CabledDevicesComeBackAfterTheAdbServerRestartsAndWaitingDevicesJoinTheFirstServer) {
    // Covers three ways to meet a new server: a cabled device that was listed before, one that
    // starts while no server runs, and a TCP/IP device that has to be connected again by hand.
    devsim::Device usb(cabled("realwear-navigator-500"));
    devsim::Device tcp(options("phone"));
    auto later = cabled("vuzix-m400");
    // This device has to wait for a server and not bring one up, as the test starts its own on the
    // same port later.
    later.start_server = false;
    std::string error;
    ASSERT_TRUE(usb.start(&error)) << error;
    ASSERT_TRUE(tcp.start(&error)) << error;
    // Ends the test's own server by its pid (never a pid that is not a child of this test).
    auto end_server = [&] {
        // kill with 0 would signal the whole process group, and with -1 every process it is
        // allowed to signal, so only a real pid may reach it.
        if (server_pid > 0) {
            kill(server_pid, SIGTERM);
            // Waits until the old server has really ended, so that it no longer holds the port
            // when the new one starts.
            waitpid(server_pid, nullptr, 0);
        }
        // server_pid belongs to the fixture. Clearing it keeps the old number from being signalled
        // again, and start_server stores the new pid in the same field.
        server_pid = -1;
    };
    auto start_server = [&] {
        int out = -1;
        pid_t pid = spawn_adb({"nodaemon", "server"}, &out, (dir + "/adb-server-2.log").c_str());
        if (out >= 0) close(out);
        ASSERT_GT(pid, 0);
        server_pid = pid;
        // Looks up to 250 times, 20 ms apart, so about five seconds. It asks whether this very
        // process listens on the port, so another server there would not count.
        for (int i = 0; i < 250 && !listens_on(pid, adb_port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(listens_on(pid, adb_port));
    };
    end_server();
    // Without a server, a device that waits for one starts at once and is not listed anywhere.
    devsim::Device waiting(later);
    ASSERT_TRUE(waiting.start(&error)) << error;
    start_server();
    // An ASSERT inside a lambda returns only from the lambda, so the test has to stop here itself
    // when the server did not come up.
    ASSERT_FALSE(HasFailure());
    // The devices find the new server on their own, so the list is polled for up to 150 tries with
    // 20 ms between them before giving up.
    auto shows = [&](const std::string &serial) {
        for (int i = 0; i < 150; i++) {
            if (listed(adb({"devices"}).out, serial)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_TRUE(shows(usb.serial()));
    EXPECT_TRUE(shows(waiting.serial()));
    // Being listed is not enough: a shell command has to get through over the new connection. The
    // serial number property differs from the serial adb uses for the device.
    EXPECT_EQ(sh(usb.serial(), "getprop ro.serialno"), "MPA2130500456\n");
    // A TCP/IP device is forgotten by a new server, as a real one is.
    EXPECT_FALSE(listed(adb({"devices"}).out, tcp.serial()));
}

// The companion app as devsim plays it, through the broadcasts the application sends.
TEST_F(AppTest, CompanionAppAnswersItsControlBroadcasts) {
    devsim::Device dev(cabled("realwear-navigator-520"));
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    std::string s = dev.serial();
    // The cmd extra is sent on each call, the mode extra only when one is given. The return value
    // is the full output of am broadcast, whose first line is held in sent below.
    auto control = [&](const std::string &cmd, const std::string &mode = "") {
        std::vector<std::string> a = {"-s", s, "shell", "am", "broadcast", "-f", "0x20", "-n",
                                      "com.brisko.wifidebug/.ControlReceiver", "-a", "com.brisko.wifidebug.CONTROL",
                                      "--es", "cmd", cmd};
        if (!mode.empty()) a.insert(a.end(), {"--es", "mode", mode});
        return adb(a).out;
    };
    const std::string sent = "Broadcasting: Intent { act=com.brisko.wifidebug.CONTROL "
                             "cmp=com.brisko.wifidebug/.ControlReceiver (has extras) }\n";
    // Not installed: the broadcast goes out and nobody answers.
    EXPECT_EQ(control("status"), sent + "Broadcast completed: result=0\n");
    // Two versions of the same package. Version 8 gives result=0 to a status request, just as when
    // the app is absent, while version 15 answers with data. A caller cannot tell the first two
    // apart from this answer.
    write_apk(dir + "/old.apk", "com.brisko.wifidebug", 8);
    write_apk(dir + "/new.apk", "com.brisko.wifidebug", 15);
    ASSERT_EQ(adb({"-s", s, "install", "-r", dir + "/old.apk"}).status, 0);
    EXPECT_EQ(control("status"), sent + "Broadcast completed: result=0\n");  // 8 knows no status
    ASSERT_EQ(adb({"-s", s, "install", "-r", dir + "/new.apk"}).status, 0);
    struct Step {
        // The steps run in order and the mode carries over. The unknown mode "sleeping" gets the
        // same result=0 as a valid one, so only the status after it, still ondemand, shows that it
        // was not taken.
        std::string cmd, mode, answer;
    } steps[] = {
        {"status", "", "Broadcast completed: result=-1, data=\"mode=always version=15\"\n"},
        {"mode", "ondemand", "Broadcast completed: result=0\n"},
        {"status", "", "Broadcast completed: result=-1, data=\"mode=ondemand version=15\"\n"},
        {"mode", "sleeping", "Broadcast completed: result=0\n"},
        {"status", "", "Broadcast completed: result=-1, data=\"mode=ondemand version=15\"\n"},
        {"wake", "", "Broadcast completed: result=0\n"},
    };
    for (const auto &st : steps) EXPECT_EQ(control(st.cmd, st.mode), sent + st.answer) << st.cmd << " " << st.mode;
    EXPECT_EQ(sh(s, "settings get global adb_wifi_enabled"), "1\n");  // the wake switched it on

    // Grants, one refused on command; the idle whitelist; a removal forgets the app's state.
    EXPECT_EQ(dev.command("grant-fail android.permission.WRITE_SECURE_SETTINGS"), "ok");
    AdbRun refused = adb({"-s", s, "shell", "pm", "grant", "com.brisko.wifidebug", "android.permission.WRITE_SECURE_SETTINGS"});
    EXPECT_EQ(refused.status, 255);
    // Another permission must still be granted, so the forced failure applies to the named one and
    // not to every grant.
    EXPECT_EQ(adb({"-s", s, "shell", "pm", "grant", "com.brisko.wifidebug", "android.permission.BLUETOOTH_CONNECT"}).status, 0);
    std::string dump = sh(s, "dumpsys package com.brisko.wifidebug");
    EXPECT_NE(dump.find("android.permission.BLUETOOTH_CONNECT: granted=true"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("WRITE_SECURE_SETTINGS: granted=true"), std::string::npos) << dump;
    EXPECT_EQ(sh(s, "cmd deviceidle whitelist +com.brisko.wifidebug; cmd deviceidle whitelist"),
              "Added: com.brisko.wifidebug\nuser,com.brisko.wifidebug,10100\n");
    // The second command prints nothing because the list is empty again, which leaves only the
    // "Removed" line.
    EXPECT_EQ(sh(s, "cmd deviceidle whitelist -com.brisko.wifidebug; cmd deviceidle whitelist"),
              "Removed: com.brisko.wifidebug\n");
    EXPECT_NE(adb({"-s", s, "uninstall", "com.brisko.wifidebug"}).out.find("Success"), std::string::npos);
    ASSERT_EQ(adb({"-s", s, "install", "-r", dir + "/new.apk"}).status, 0);
    // The mode was ondemand before the removal, so "always" here shows that the new install starts
    // from the default.
    EXPECT_EQ(control("status"), sent + "Broadcast completed: result=-1, data=\"mode=always version=15\"\n");
    // The launcher's version and configuration are there to be read.
    EXPECT_EQ(sh(s, "dumpsys package com.realwear.launcher | grep -m1 versionName"), "    versionName=3.1.0\n");
    EXPECT_NE(adb({"-s", s, "exec-out", "cat", "/storage/emulated/0/realwear/com.realwear.launcher/config/config.json"})
                  .out.find("\"packagename\":\"com.realwear.filebrowser\""),
              std::string::npos);
}

// Adds what is needed to run the stub engine as a child process: start_stub launches it,
// wait_started waits until it watches its device, records reads what it logged, and wait_status
// collects its exit status.
class StubTest : public AppTest {
protected:
    // record is one log file that all stub runs of a test share. control is a folder in which a
    // file named after a serial tells the stub for that device to end.
    std::string record, control;
    void SetUp() override {
        // Has to come first, because the paths below are built from dir.
        AppTest::SetUp();
        record = dir + "/stub.jsonl";
        control = dir + "/control";
        fs::create_directories(control);
    }
    // Returns the pid of the child without waiting for it. pid starts at -1 for a spawn that
    // fails, a value that wait_status turns away. The caller has to pass each pid to wait_status,
    // or the child is never reaped.
    pid_t start_stub(const std::vector<std::string> &args, const std::vector<std::string> &env_extra) {
        std::vector<std::string> all = {DEVSIM_STUB};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // This is the child's whole environment; nothing is inherited from the test. The port
        // entry leads the stub to the test's own adb server and HOME to the test's folder. Extra
        // entries are added at the end.
        std::vector<std::string> env = {"TESSVIEW_STUB_RECORD=" + record, "TESSVIEW_STUB_CONTROL=" + control,
                                        "ADB=/usr/bin/adb", "ANDROID_ADB_SERVER_PORT=" + std::to_string(adb_port),
                                        "HOME=" + dir, "PATH=/usr/bin:/bin"};
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<char *> envp;
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // Opens a file as descriptor 7 in the child, so the test can see in the start record that
        // the stub reports descriptors it was handed.
        posix_spawn_file_actions_addopen(&fa, 7, (dir + "/inherited").c_str(), O_WRONLY | O_CREAT, 0644);
        pid_t pid = -1;
        posix_spawn(&pid, DEVSIM_STUB, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    // Gives the exit status, or 128 plus the signal number if a signal ended the child. A stub
    // simply killed by SIGTERM would give 143 and could not be mistaken for one that handled it
    // and returned 0.
    static int wait_status(pid_t pid) {
        if (pid <= 0) return -1;  // never signal -1 or a process group
        int st = 0;
        for (int i = 0; i < 1000; i++) {
            // WNOHANG returns at once while the child still runs, which makes a limit possible:
            // 1000 tries 10 ms apart, about ten seconds.
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A stub that does not end by itself is killed and still reaped, so that it does not stay
        // behind. The -1 differs from any real status.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    // Picks the entries of one run out of the shared log, in the order they were written, so the
    // last one is how that run ended.
    std::vector<nlohmann::json> records(pid_t pid) {
        std::vector<nlohmann::json> out;
        for (auto &j : devsim::read_event_log(record))
            if (j["pid"] == pid) out.push_back(j);
        return out;
    }
    // Waits until the stub found its device and watches it for a disconnection.
    void wait_started(pid_t pid) {
        auto watching = [&] {
            for (auto &r : records(pid))
                if (r["event"] == "watching") return true;
            return false;
        };
        // Polls for about ten seconds. The assertion then reads the log once more; if it fails, it
        // ends only this helper and not the calling test.
        for (int i = 0; i < 1000 && !watching(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(watching());
    }
};

TEST_F(StubTest, RecordsItsStartAndEndsAsTheSessionScriptExpects) {
    devsim::Device dev(cabled("realwear-navigator-520"));
    std::string error;
    ASSERT_TRUE(dev.start(&error)) << error;
    std::string s = dev.serial();

    // SIGTERM: status 0; the record holds the arguments, the environment and descriptor 7.
    pid_t pid = start_stub({"-s", s, "--window-title=[1] N520", "--no-audio"}, {"BRISKO_SERIAL=" + s});
    ASSERT_GT(pid, 0);
    // The signal may go out only once the stub is watching; sent earlier, it could end the run
    // before the "watching" entry that the three expected records include.
    wait_started(pid);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0);
    auto r = records(pid);
    // Checked with ASSERT because the lines below index the three entries: start, watching and
    // exit, in this order.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["event"], "start");
    EXPECT_EQ(r[0]["args"], nlohmann::json::array({"-s", s, "--window-title=[1] N520", "--no-audio"}));
    EXPECT_EQ(r[0]["serial"], s);
    EXPECT_EQ(r[0]["env"]["BRISKO_SERIAL"], s);
    EXPECT_EQ(r[0]["fds"]["7"], dir + "/inherited");
    EXPECT_EQ(r[0]["fds"]["0"], "/dev/null");
    EXPECT_EQ(r[1]["event"], "watching");
    EXPECT_EQ(r[2]["event"], "exit");
    EXPECT_EQ(r[2]["status"], 0);
    EXPECT_EQ(r[2]["reason"], "SIGTERM");

    // The control file: the status it holds, and it is consumed.
    for (int status : {0, 1, 2}) {
        // Uses the long option here, while the other runs use -s, so both spellings are covered.
        pid = start_stub({"--serial", s}, {});
        wait_started(pid);
        std::ofstream(control + "/" + s) << status << "\n";
        EXPECT_EQ(wait_status(pid), status);
        // If the file stayed, the next run for this serial would end as soon as it starts, as the
        // case after this loop shows.
        EXPECT_FALSE(fs::exists(control + "/" + s));
        EXPECT_EQ(records(pid).back()["reason"], "control");
    }
    // Written before the start: the engine fails at once.
    std::ofstream(control + "/" + s) << "1\n";
    // No wait_started here, since the waiting file ends the run early. It must be used up as well,
    // or the next run would never get as far as watching.
    EXPECT_EQ(wait_status(start_stub({"-s", s}, {})), 1);

    // The device unplugged while mirrored: 2; not there at the start: 1.
    pid = start_stub({"-s", s}, {});
    wait_started(pid);
    ASSERT_EQ(dev.command("unplug"), "ok");
    EXPECT_EQ(wait_status(pid), 2);
    EXPECT_EQ(records(pid).back()["reason"], "disconnected");
    // The device is still unplugged from the step above, so this run has nothing to connect to and
    // ends with 1, not with the 2 of a lost connection.
    pid = start_stub({"-s", s}, {});
    EXPECT_EQ(wait_status(pid), 1);
    EXPECT_EQ(records(pid).back()["reason"], "no device");
}

}  // namespace
