// Profiles and the device tree: an Android-like folder layout with busybox as its shell and
// device tools written as small shell scripts over the device's state files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal.h"

namespace fs = std::filesystem;

namespace devsim {

std::string profiles_dir() {
    if (const char *env = getenv("DEVSIM_PROFILES")) return env;
    return DEVSIM_PROFILES_DIR;
}

std::string Profile::prop(const std::string &key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->get<std::string>();
}

bool load_profile(const std::string &name_or_file, Profile *p, std::string *error) {
    std::string path = name_or_file;
    if (path.find('/') == std::string::npos && path.find(".json") == std::string::npos)
        path = profiles_dir() + "/" + name_or_file + ".json";
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read profile " + path;
        return false;
    }
    try {
        auto j = nlohmann::ordered_json::parse(in);
        p->name = j.value("name", name_or_file);
        p->props = j.value("props", nlohmann::ordered_json::object());
        p->settings = j.value("settings", nlohmann::ordered_json::object());
        p->packages = j.value("packages", std::vector<std::string>{});
        auto screen = j.at("screen");
        p->width = screen.at("width").get<int>();
        p->height = screen.at("height").get<int>();
        p->density = screen.value("density", 320);
        p->device_name = j.value("device_name", p->prop("ro.product.model"));
        if (j.contains("serialno")) p->props["ro.serialno"] = j["serialno"];
    } catch (const std::exception &e) {
        *error = "bad profile " + path + ": " + e.what();
        return false;
    }
    if (p->width <= 0 || p->height <= 0 || p->width > 16384 || p->height > 16384) {
        *error = "bad screen size in profile " + path;
        return false;
    }
    return true;
}

static bool write_file(const fs::path &path, const std::string &content, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

// Records the tool call in the device's event log (through the host channel on fd 3).
static const char kToolLib[] = R"SH(# Shared by the device tools: report a call to the host side.
# A tool that outlives its shell (setsid nohup ... &) finds the host side gone: it still runs.
trap '' PIPE
devsim_event() {
    { printf 'T'; for a in "$@"; do printf '\037%s' "$a"; done; printf '\n'; } >&3 2>/dev/null
}
)SH";

struct Tool {
    const char *name;
    const char *body;
};

static const Tool kTools[] = {
    {"getprop", R"SH(D=/data/devsim/props
if [ $# -eq 0 ]; then
    for f in "$D"/*; do [ -f "$f" ] && echo "[${f##*/}]: [$(cat "$f")]"; done
    exit 0
fi
case "$1" in */*|.*) echo; exit 0;; esac
if [ -f "$D/$1" ]; then cat "$D/$1"; echo; else echo "$2"; fi
)SH"},
    {"setprop", R"SH(D=/data/devsim/props
[ $# -eq 2 ] || { echo "usage: setprop NAME VALUE" >&2; exit 1; }
case "$1" in */*|.*|"") echo "setprop: bad name" >&2; exit 1;; esac
printf '%s' "$2" > "$D/$1"
)SH"},
    {"settings", R"SH(D=/data/devsim/settings
ns="$2"; key="$3"
case "$ns" in global|system|secure) ;; *) echo "Invalid namespace '$ns'" >&2; exit 1;; esac
case "$key" in */*|.*) echo "Invalid key" >&2; exit 1;; esac
mkdir -p "$D/$ns"
case "$1" in
    get) if [ -f "$D/$ns/$key" ]; then cat "$D/$ns/$key"; echo; else echo null; fi;;
    put) printf '%s' "$4" > "$D/$ns/$key";;
    delete) rm -f "$D/$ns/$key"; echo "Deleted 1 rows";;
    list) for f in "$D/$ns"/*; do [ -f "$f" ] && echo "${f##*/}=$(cat "$f")"; done;;
    *) echo "usage: settings get|put|delete|list NAMESPACE KEY [VALUE]" >&2; exit 1;;
esac
)SH"},
    {"wm", R"SH(D=/data/devsim
case "$1" in
    size)
        if [ -z "$2" ]; then
            echo "Physical size: $(cat $D/screen_size)"
            [ -f $D/override_size ] && echo "Override size: $(cat $D/override_size)"
        elif [ "$2" = reset ]; then rm -f $D/override_size
        else printf '%s' "$2" > $D/override_size; fi;;
    density)
        if [ -z "$2" ]; then
            echo "Physical density: $(cat $D/density)"
            [ -f $D/override_density ] && echo "Override density: $(cat $D/override_density)"
        elif [ "$2" = reset ]; then rm -f $D/override_density
        else printf '%s' "$2" > $D/override_density; fi;;
    *) ;;
esac
exit 0
)SH"},
    {"input", "exit 0\n"},
    {"am", R"SH(case "$1" in
    start|start-activity) echo "Starting: Intent { $* }";;
    force-stop|broadcast|startservice|start-foreground-service) ;;
esac
exit 0
)SH"},
    {"pm", R"SH(D=/data/devsim
case "$1" in
    list) [ "$2" = packages ] && while read -r p; do echo "package:$p"; done < $D/packages;;
    path) grep -qx "$2" $D/packages && echo "package:/data/app/$2/base.apk" || exit 1;;
    install) echo "Success";;
    uninstall) grep -qx "$2" $D/packages || { echo "Failure [DELETE_FAILED_INTERNAL_ERROR]"; exit 1; }
        grep -vx "$2" $D/packages > $D/packages.new; mv $D/packages.new $D/packages; echo "Success";;
    *) ;;
esac
exit 0
)SH"},
    {"cmd", R"SH(if [ "$1" = package ]; then shift; exec pm "$@"; fi
exit 0
)SH"},
    {"dumpsys", "exit 0\n"},
    {"ip", R"SH(A=$(cat /data/devsim/wlan_addr)
oneline=
while :; do
    case "$1" in
        -f|-family) shift 2;;
        -4) shift;;
        -o|-oneline) oneline=1; shift;;
        *) break;;
    esac
done
case "$1" in
    route) echo "192.168.1.0/24 dev wlan0 proto kernel scope link src $A";;
    addr|a)
        if [ -n "$oneline" ]; then echo "3: wlan0    inet $A/24 brd 192.168.1.255 scope global wlan0\       valid_lft forever preferred_lft forever"
        else echo "3: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500"; echo "    inet $A/24 scope global wlan0"; fi;;
esac
exit 0
)SH"},
    {"screencap", "exit 0\n"},
    // Debian's busybox has no nohup applet.
    {"nohup", R"SH(trap '' HUP
exec "$@"
)SH"},
    // The connection list: a header and whatever the test put into /data/devsim/netstat.
    {"netstat", R"SH(echo "Proto Recv-Q Send-Q Local Address           Foreign Address         State"
[ -f /data/devsim/netstat ] && cat /data/devsim/netstat
exit 0
)SH"},
    {"uiautomator", R"SH([ "$1" = dump ] && echo "UI hierchary dumped to: ${2:-/sdcard/window_dump.xml}"
exit 0
)SH"},
    // The Java runtime is the host side of devsim: hand the request over the channel, then relay
    // what the program prints until it reports its exit status.
    {"app_process", R"SH({ printf 'A\037%s\037%s' "$CLASSPATH" "$PWD"; for a in "$@"; do printf '\037%s' "$a"; done; printf '\n'; } >&3 2>/dev/null || { echo "app_process: no runtime" >&2; exit 1; }
while IFS= read -r line <&3; do
    case "$line" in
        X*) exit "${line#X}";;
        1*) printf '%s\n' "${line#1}";;
        2*) printf '%s\n' "${line#2}" >&2;;
    esac
done
exit 1
)SH"},
};

static const char *const kApplets[] = {
    "sh", "ash", "cat", "echo", "ls", "mkdir", "rm", "rmdir", "cp", "mv", "ln", "sed", "grep",
    "awk", "head", "tail", "wc", "sleep", "printf", "test", "[", "true", "false", "chmod", "touch",
    "find", "xargs", "sort", "uniq", "cut", "tr", "date", "id", "env", "kill", "md5sum", "sha256sum",
    "stat", "setsid", "basename", "dirname", "readlink", "od", "hexdump", "dd", "tee", "seq", "expr", "which",
    "yes", "uname", "pwd", "du", "df", "realpath", "base64", "timeout", "nproc", "cmp", "diff",
};

static std::string find_busybox() {
    if (const char *env = getenv("DEVSIM_BUSYBOX")) return env;
    for (const char *p : {"/usr/bin/busybox", "/bin/busybox"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

bool build_tree(const std::string &dir, const Profile &profile, const std::string &serialno,
                const std::string &wlan_addr, std::string *error) {
    std::error_code ec;
    fs::path root(dir);
    for (const char *d : {"system/bin", "system/xbin", "system/etc", "data/local/tmp",
                          "data/devsim/props", "data/devsim/settings/global",
                          "data/devsim/settings/system", "data/devsim/settings/secure",
                          "storage/emulated/0/Download", "storage/emulated/0/DCIM",
                          "storage/emulated/0/Movies", "storage/emulated/0/Pictures", "dev",
                          "proc", "sys", "vendor", "tmp"}) {
        fs::create_directories(root / d, ec);
        if (ec) {
            *error = "cannot create " + (root / d).string() + ": " + ec.message();
            return false;
        }
    }
    fs::create_symlink("/storage/emulated/0", root / "sdcard", ec);
    // Device nodes the shell needs; as root they are real, otherwise the shell binds the host's.
    struct Node {
        const char *name;
        unsigned minor;
    };
    for (Node n : {Node{"null", 3}, Node{"zero", 5}, Node{"urandom", 9}}) {
        fs::path p = root / "dev" / n.name;
        if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, n.minor)) != 0)
            write_file(p, "", 0666);
    }

    std::string busybox = find_busybox();
    if (busybox.empty()) {
        *error = "busybox not found (install busybox-static)";
        return false;
    }
    fs::path bb = root / "system/bin/busybox";
    if (link(busybox.c_str(), bb.c_str()) != 0) {
        fs::copy_file(busybox, bb, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = "cannot copy busybox: " + ec.message();
            return false;
        }
    }
    for (const char *a : kApplets) fs::create_symlink("busybox", root / "system/bin" / a, ec);

    if (!write_file(root / "system/etc/devsim.sh", kToolLib, 0644)) {
        *error = "cannot write the device tools";
        return false;
    }
    // busybox's sh runs its own applets before searching PATH (its "ip" would show the
    // computer's network): every shell first makes the device tools functions that call them.
    std::string rc = "# Device tools take precedence over busybox's applets of the same name.\n";
    for (const Tool &t : kTools)
        rc += std::string(t.name) + "() { /system/bin/" + t.name + " \"$@\"; }\n";
    if (!write_file(root / "system/etc/devsim.rc", rc, 0644)) {
        *error = "cannot write the device tools";
        return false;
    }
    for (const Tool &t : kTools) {
        std::string script = std::string("#!/system/bin/sh\n. /system/etc/devsim.sh\n") +
                             "devsim_event " + t.name + " \"$@\"\n" + t.body;
        if (!write_file(root / "system/bin" / t.name, script, 0755)) {
            *error = std::string("cannot write tool ") + t.name;
            return false;
        }
    }

    fs::path state = root / "data/devsim";
    auto props = profile.props;
    props["ro.serialno"] = serialno;
    for (auto it = props.begin(); it != props.end(); ++it) {
        if (it.key().find('/') != std::string::npos) continue;
        write_file(state / "props" / it.key(), it.value().get<std::string>(), 0644);
    }
    for (auto ns = profile.settings.begin(); ns != profile.settings.end(); ++ns) {
        if (ns.key() != "global" && ns.key() != "system" && ns.key() != "secure") continue;
        for (auto it = ns.value().begin(); it != ns.value().end(); ++it)
            if (it.key().find('/') == std::string::npos)
                write_file(state / "settings" / ns.key() / it.key(), it.value().get<std::string>(),
                           0644);
    }
    std::string packages;
    for (const auto &p : profile.packages) packages += p + "\n";
    write_file(state / "packages", packages, 0644);
    write_file(state / "screen_size",
               std::to_string(profile.width) + "x" + std::to_string(profile.height), 0644);
    write_file(state / "density", std::to_string(profile.density), 0644);
    write_file(state / "wlan_addr", wlan_addr, 0644);
    return true;
}

std::string resolve_in_tree(const std::string &tree, const std::string &device_path,
                            bool follow_last) {
    std::vector<std::string> todo;
    for (auto &c : split(device_path, '/'))
        if (!c.empty()) todo.push_back(c);
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> done;
    int links = 0;
    while (!todo.empty()) {
        std::string c = todo.back();
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        std::string host = tree;
        for (auto &d : done) host += "/" + d;
        host += "/" + c;
        bool last = todo.empty();
        struct stat st;
        if ((!last || follow_last) && lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
            links < 40) {
            links++;
            char buf[4096];
            ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
            if (n > 0) {
                std::string target(buf, static_cast<size_t>(n));
                if (target[0] == '/') done.clear();
                auto parts = split(target, '/');
                for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                    if (!it->empty()) todo.push_back(*it);
                continue;
            }
        }
        done.push_back(c);
    }
    std::string host = tree;
    for (auto &d : done) host += "/" + d;
    return host;
}

bool remove_tree(const std::string &dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return !ec;
}

}  // namespace devsim
