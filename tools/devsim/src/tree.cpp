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

// Reads a JSON device profile, checks it key by key, and lays out a folder tree that a busybox
// shell can use as an Android-like device. load_profile fills a Profile; build_tree turns it into
// folders, applet links, tool scripts and small state files under data/devsim. The scripts read
// and change those files as their shared state, so a property set by one call is seen by the next,
// and they report to the host over descriptor 3. Host code maps device paths through
// resolve_in_tree, which follows links inside the tree. Failures come back as false, mostly with a
// text in *error.
std::string profiles_dir() {
    // A variable that is set wins even when it is empty.
    if (const char *env = getenv("DEVSIM_PROFILES")) return env;
    return DEVSIM_PROFILES_DIR;
}

// A missing key gives an empty text, so callers cannot tell it from a property that is set to
// nothing. Values must be strings, as get throws on other types; load_profile makes sure of that
// through ProfileReader::texts.
std::string Profile::prop(const std::string &key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->get<std::string>();
}

namespace {

using ojson = nlohmann::ordered_json;

// Profile checks: each failure names the file, the key (dotted path) and what was wrong.
struct ProfileReader {
    // The path as load_profile resolved it, so messages show which file was opened for a bare
    // profile name.
    std::string path;
    // Borrowed from the caller. Within this struct only fail writes to it, so it stays untouched
    // while the checks pass.
    std::string *error;
    bool fail(const std::string &key, const std::string &what) {
        *error = "profile " + path + ": " + key + ": " + what;
        // Always false, so that a check can report and leave in one statement: return fail(...). A
        // missing width gives "profile FILE: screen.width: missing".
        return false;
    }
    static std::string got(const ojson &v) {
        std::string d = v.dump();
        // A wrong value may be a whole array or object, so its dump is cut: 100 bytes become the
        // first 40 and "...".
        return " (got " + (d.size() > 40 ? d.substr(0, 40) + "..." : d) + ")";
    }
    // An optional key that is absent returns true and leaves *out alone, so whatever the caller
    // put there beforehand serves as the default. integer and boolean work the same way. A key
    // that is present with the wrong type fails even when it is optional.
    bool text(const ojson &obj, const std::string &prefix, const char *key, bool required,
              std::string *out) {
        auto it = obj.find(key);
        if (it == obj.end()) return required ? fail(prefix + key, "missing") : true;
        if (!it->is_string()) return fail(prefix + key, "must be a text" + got(*it));
        *out = it->get<std::string>();
        return true;
    }
    bool integer(const ojson &obj, const std::string &prefix, const char *key, bool required,
                 int lo, int hi, int *out) {
        auto it = obj.find(key);
        if (it == obj.end()) return required ? fail(prefix + key, "missing") : true;
        // The range is tested as long long, before narrowing to int: 4294967297 is refused here,
        // where an int would have wrapped it to 1. Both limits are allowed values. A number
        // written as 3.0 is a float to the parser and is refused too.
        if (!it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
            return fail(prefix + key, "must be an integer from " + std::to_string(lo) + " to " +
                                          std::to_string(hi) + got(*it));
        *out = it->get<int>();
        return true;
    }
    bool boolean(const ojson &obj, const std::string &prefix, const char *key, bool *out) {
        auto it = obj.find(key);
        if (it == obj.end()) return true;
        if (!it->is_boolean()) return fail(prefix + key, "must be true or false" + got(*it));
        *out = it->get<bool>();
        return true;
    }
    // *out points into obj, so the parsed document must outlive it. For an optional key that is
    // absent *out is not written; callers set it to null first and use that as the test for
    // presence.
    bool object(const ojson &obj, const std::string &prefix, const char *key, bool required,
                const ojson **out) {
        auto it = obj.find(key);
        if (it == obj.end()) return required ? fail(prefix + key, "missing") : true;
        if (!it->is_object()) return fail(prefix + key, "must be an object" + got(*it));
        *out = &*it;
        return true;
    }
    // Every key must be one of the known ones: a misspelt key would otherwise be ignored.
    bool only(const ojson &obj, const std::string &prefix, std::initializer_list<const char *> keys) {
        // ordered_json keeps the order of the file, so the first unknown key in the file is the
        // one reported.
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            bool known = false;
            for (const char *k : keys) known = known || it.key() == k;
            if (!known) return fail(prefix + it.key(), "unknown key");
        }
        return true;
    }
    // An object whose values are all texts (props, one settings namespace).
    bool texts(const ojson &obj, const std::string &prefix) {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (!it->is_string()) return fail(prefix + it.key(), "must be a text" + got(*it));
            // build_tree uses these keys as file names. A slash would name a file in another
            // folder, and the getprop and settings scripts refuse a slash or a leading dot as
            // well, so such an entry could not be read back.
            if (it.key().empty() || it.key().find('/') != std::string::npos || it.key()[0] == '.')
                return fail(prefix + it.key(), "is not a usable name");
        }
        return true;
    }
};

// Accepted names become lines of the packages file and folder names under data/devsim/pkg, so
// slashes, spaces and line breaks must stay out. A dot is allowed inside but not at either end:
// "a.b_1" passes, ".a" and "a-b" do not.
bool is_package_name(const std::string &s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return false;
    return true;
}

// The cast to unsigned char matters here as in is_package_name: the ctype functions are undefined
// for negative char values other than EOF.
bool is_hex4(const std::string &s) {
    if (s.size() != 4) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Checks run from top to bottom and stop at the first failure, so *p may be partly filled when
// this returns false. Pass a fresh Profile: for most optional keys that are absent, the fields
// keep what they held before the call.
bool load_profile(const std::string &name_or_file, Profile *p, std::string *error) {
    std::string path = name_or_file;
    // A bare name such as "phone" becomes "phone.json" in the profiles folder. Text with a slash
    // or with ".json" anywhere in it is taken as a path as it stands, relative to the current
    // folder.
    if (path.find('/') == std::string::npos && path.find(".json") == std::string::npos)
        path = profiles_dir() + "/" + name_or_file + ".json";
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read profile " + path;
        return false;
    }
    // The false turns parser exceptions off; broken JSON then yields a discarded value. That has
    // to be tested before is_object, which would also be false and give the wrong message.
    ojson j = ojson::parse(in, nullptr, false);
    ProfileReader r{path, error};
    if (j.is_discarded()) return r.fail("(file)", "not valid JSON");
    if (!j.is_object()) return r.fail("(file)", "must be a JSON object");
    // Runs before the values are read, so a misspelt required key is reported as unknown and not
    // as missing.
    if (!r.only(j, "", {"name", "device_name", "serialno", "screen", "props", "settings",
                        "packages", "battery", "usb", "files", "ui"}))
        return false;
    if (!r.text(j, "", "name", true, &p->name)) return false;
    const ojson *screen = nullptr;
    // The order of this chain matters: screen is null until object succeeds, and the short circuit
    // keeps the later calls from dereferencing it. The key is required, so success means the
    // pointer is set.
    if (!r.object(j, "", "screen", true, &screen) || !r.only(*screen, "screen.", {"width", "height", "density"}) ||
        !r.integer(*screen, "screen.", "width", true, 1, 16384, &p->width) ||
        !r.integer(*screen, "screen.", "height", true, 1, 16384, &p->height) ||
        !r.integer(*screen, "screen.", "density", false, 60, 1000, &p->density))
        return false;
    const ojson *props = nullptr;
    if (!r.object(j, "", "props", true, &props) || !r.texts(*props, "props.")) return false;
    p->props = *props;
    // The one property a profile must have, since it is the fallback for the device name below. It
    // may be an empty text.
    if (!p->props.contains("ro.product.model")) return r.fail("props.ro.product.model", "missing");
    std::string serialno;
    if (!r.text(j, "", "serialno", false, &serialno)) return false;
    // A serial number at the top level replaces ro.serialno from props; an empty one changes
    // nothing. build_tree later writes its own serialno argument in place of either.
    if (!serialno.empty()) p->props["ro.serialno"] = serialno;
    // Set before the call to text, which overwrites it only if the profile has a device_name key.
    // Swapping the two would lose the profile's own name.
    p->device_name = p->prop("ro.product.model");
    if (!r.text(j, "", "device_name", false, &p->device_name)) return false;
    // Replaces old settings even if the profile has none, so build_tree then has no namespace to
    // go through.
    p->settings = ojson::object();
    const ojson *settings = nullptr;
    if (!r.object(j, "", "settings", false, &settings)) return false;
    if (settings) {
        if (!r.only(*settings, "settings.", {"global", "system", "secure"})) return false;
        for (auto ns = settings->begin(); ns != settings->end(); ++ns) {
            const ojson *one = nullptr;
            // The key comes from the loop over the same object, so it is found every time; this
            // call is here for its type check and the pointer.
            if (!r.object(*settings, "settings.", ns.key().c_str(), true, &one) ||
                !r.texts(*one, "settings." + ns.key() + "."))
                return false;
        }
        p->settings = *settings;
    }
    p->packages.clear();
    if (j.contains("packages")) {
        const ojson &pk = j["packages"];
        if (!pk.is_array()) return r.fail("packages", "must be an array" + ProfileReader::got(pk));
        // An entry is either a plain name or an object with a version. "com.a" means the same as
        // {"name": "com.a"}: both leave the version fields at the defaults of Package. The index
        // goes into the key, so an error in the second entry names packages[1].
        for (size_t i = 0; i < pk.size(); i++) {
            std::string key = "packages[" + std::to_string(i) + "]";
            Package one;
            if (pk[i].is_string()) {
                one.name = pk[i].get<std::string>();
            } else if (pk[i].is_object()) {
                if (!r.only(pk[i], key + ".", {"name", "versionCode", "versionName"}) ||
                    !r.text(pk[i], key + ".", "name", true, &one.name) ||
                    !r.integer(pk[i], key + ".", "versionCode", false, 0, 2147483647, &one.version_code) ||
                    !r.text(pk[i], key + ".", "versionName", false, &one.version_name))
                    return false;
            } else {
                return r.fail(key, "must be a package name or an object" + ProfileReader::got(pk[i]));
            }
            // Tested after both forms have set the name, so one check covers them.
            if (!is_package_name(one.name)) return r.fail(key, "is not a package name");
            p->packages.push_back(one);
        }
    }
    const ojson *files = nullptr;
    if (!r.object(j, "", "files", false, &files)) return false;
    if (files) {
        for (auto it = files->begin(); it != files->end(); ++it) {
            // The test for ".." looks at the whole text and not at path parts, so "/data/a..b" is
            // refused along with "/data/../x".
            if (it.key().empty() || it.key()[0] != '/' || it.key().find("..") != std::string::npos)
                return r.fail("files." + it.key(), "must be an absolute device path without ..");
            if (!it->is_string()) return r.fail("files." + it.key(), "must be a text" + ProfileReader::got(*it));
            p->files.emplace_back(it.key(), it->get<std::string>());
        }
    }
    if (!r.text(j, "", "ui", false, &p->ui)) return false;
    if (!p->ui.empty()) {
        std::string why;
        // Checking the script here reports a mistake under the profile's ui key at load time,
        // before build_tree creates anything.
        if (!check_ui_script(p->ui, &why)) return r.fail("ui", why);
    }
    const ojson *battery = nullptr;
    if (!r.object(j, "", "battery", false, &battery)) return false;
    // Once a battery object is present its level is required, while ac and usb stay optional.
    // Without the object all three fields keep their defaults. Both flags may be true; build_tree
    // then records ac.
    if (battery && (!r.only(*battery, "battery.", {"level", "ac", "usb"}) ||
                    !r.integer(*battery, "battery.", "level", true, 0, 100, &p->battery_level) ||
                    !r.boolean(*battery, "battery.", "ac", &p->battery_ac) ||
                    !r.boolean(*battery, "battery.", "usb", &p->battery_usb)))
        return false;
    const ojson *usb = nullptr;
    if (!r.object(j, "", "usb", false, &usb)) return false;
    // The presence of the object decides this, not a value inside it. An empty object does not
    // pass, because manufacturer, idVendor and idProduct are required.
    p->usb = usb != nullptr;
    if (usb) {
        if (!r.only(*usb, "usb.", {"manufacturer", "product", "idVendor", "idProduct", "mode", "serial"}) ||
            !r.text(*usb, "usb.", "manufacturer", true, &p->usb_manufacturer) ||
            !r.text(*usb, "usb.", "product", false, &p->usb_product) ||
            !r.text(*usb, "usb.", "idVendor", true, &p->usb_vendor_id) ||
            !r.text(*usb, "usb.", "idProduct", true, &p->usb_product_id) ||
            !r.text(*usb, "usb.", "mode", false, &p->usb_mode) ||
            !r.boolean(*usb, "usb.", "serial", &p->usb_serial))
            return false;
        // The ids are texts and not numbers, so leading zeros count: "00ff" passes and "ff" does
        // not.
        if (!is_hex4(p->usb_vendor_id)) return r.fail("usb.idVendor", "must be 4 hexadecimal digits");
        if (!is_hex4(p->usb_product_id)) return r.fail("usb.idProduct", "must be 4 hexadecimal digits");
        // Also runs when the profile leaves mode out, so the default in Profile must itself be a
        // known mode.
        if (!usb_mode_known(p->usb_mode)) return r.fail("usb.mode", "must be adb, noadb, storage or stuck");
    }
    return true;
}

// Replaces the content of an existing file and creates a missing one, but not its folder: without
// the parent folder the result is false. An existing symbolic link is followed, so the write lands
// in its target.
static bool write_file(const fs::path &path, const std::string &content, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer. Doing it before good() lets a write that fails late, as on a
    // full disk, show in the result.
    out.close();
    // The mode is set explicitly because a new file gets its mode from the umask and a truncated
    // one keeps its old mode. The tool scripts need 0755 to run.
    return out.good() && chmod(path.c_str(), mode) == 0;
}

// Records the tool call in the device's event log (through the host channel on fd 3).
static const char kToolLib[] = R"SH(# Shared by the device tools: report a call to the host side.
# A tool that outlives its shell (setsid nohup ... &) finds the host side gone: the report is
# written from a subshell that ignores SIGPIPE, so the tool itself still runs.
devsim_event() {
    ( trap '' PIPE; { printf 'T'; for a in "$@"; do printf '\037%s' "$a"; done; printf '\n'; } >&3 ) 2>/dev/null
}
devsim_report() {
    ( trap '' PIPE; { printf 'U'; for a in "$@"; do printf '\037%s' "$a"; done; printf '\n'; } >&3 ) 2>/dev/null
}
# Scripted screens (present once a screen script is loaded): the screen in front, its fields,
# and the move to another one (which resets what was seen of the old one).
DEVSIM_UI=/data/devsim/ui
ui_on() { [ -f $DEVSIM_UI/current ]; }
ui_field() { cat "$DEVSIM_UI/screens/$(cat $DEVSIM_UI/current)/$1" 2>/dev/null; }
ui_go() {
    [ -n "$1" ] && [ -d "$DEVSIM_UI/screens/$1" ] || return 0
    printf '%s' "$1" > $DEVSIM_UI/current
    rm -f $DEVSIM_UI/seen_dumps $DEVSIM_UI/seen_windows
    devsim_report screen "$1" "$2"
}
# A screen that moves on by itself once it was looked at (dumps or windows) N times.
ui_seen() {
    n=$(ui_field after_$1)
    [ -n "$n" ] || return 0
    c=$(( $(cat $DEVSIM_UI/seen_$1 2>/dev/null || echo 0) + 1 ))
    printf '%s' "$c" > $DEVSIM_UI/seen_$1
    [ "$c" -ge "$n" ] && ui_go "$(ui_field after_to)" by-itself
    return 0
}
awake() { [ "$(cat /data/devsim/power 2>/dev/null)" != Asleep ]; }
power_set() {
    [ "$(cat /data/devsim/power 2>/dev/null)" = "$1" ] && return 0
    printf '%s' "$1" > /data/devsim/power
    devsim_report power "$1"
}
)SH";

// One device tool. build_tree makes two things of it: a script in system/bin and a shell function
// in devsim.rc that calls the script.
struct Tool {
    // Used as file name, as function name and as the first field of the event report, so it must
    // be valid for all three without quoting.
    const char *name;
    // Shell text placed after a shared header. It sees the caller's arguments unchanged and can
    // use the helpers of kToolLib, such as ui_on, awake and power_set. The body is a raw string,
    // so it must not contain a closing parenthesis followed by SH and a double quote.
    const char *body;
};

// The tools keep no state of their own; they work together through files under /data/devsim.
// "input keyevent 26" flips the power file, and after that dumpsys shows the new state and
// uiautomator refuses to dump while a scripted screen is off. Tap areas include their left and top
// edges but not the right and bottom: for "0 0 100 50 next", a tap at 99 49 moves to next and one
// at 100 49 does not. screencap and app_process also read answers from descriptor 3, so they need
// a host that replies.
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
    // Keys switch the screen on and off and go back; taps and swipes move through the scripted
    // screens while the screen is on.
    {"input", R"SH(case "$1" in
    keyevent|press|roll) [ $# -ge 2 ] || { echo "Error: missing argument" >&2; exit 1; };;
    tap) [ $# -eq 3 ] || { echo "Error: tap needs X Y" >&2; exit 1; };;
    swipe) [ $# -ge 5 ] || { echo "Error: swipe needs X1 Y1 X2 Y2 [DURATION]" >&2; exit 1; };;
    text) [ $# -ge 2 ] || { echo "Error: missing text" >&2; exit 1; };;
    draganddrop|motionevent|keycombination) ;;
    *) echo "Error: Unknown command: $1" >&2
       echo "Usage: input [<source>] <command> [<arg>...]" >&2; exit 1;;
esac
case "$1" in
    keyevent)
        shift
        for k in "$@"; do
            case "$k" in
                KEYCODE_WAKEUP|224) power_set Awake;;
                KEYCODE_SLEEP|223) power_set Asleep;;
                KEYCODE_POWER|26) if awake; then power_set Asleep; else power_set Awake; fi;;
                KEYCODE_BACK|4) ui_on && awake && ui_go "$(ui_field back)" back;;
                KEYCODE_HOME|3) ui_on && awake && ui_go "$(cat $DEVSIM_UI/home 2>/dev/null)" home;;
            esac
        done;;
    tap)
        ui_on && awake || exit 0
        case "$2$3" in *[!0-9]*) exit 0;; esac
        ui_field taps | while read -r x1 y1 x2 y2 to; do
            if [ "$2" -ge "$x1" ] && [ "$2" -lt "$x2" ] && [ "$3" -ge "$y1" ] && [ "$3" -lt "$y2" ]; then
                ui_go "$to" tap; break
            fi
        done;;
    swipe) ui_on && awake && ui_go "$(ui_field swipe)" swipe;;
esac
exit 0
)SH"},
    // The activity manager. The companion app (com.brisko.wifidebug) is played here: its control
    // receiver answers "status" with its mode, keeps the mode it is sent, and switches Wireless
    // debugging on for "wake" (version 9 and above); version 11 and above keep a Vuzix link.
    {"am", R"SH(D=/data/devsim
verb="$1"; shift
act=; cmp=; pkg=; extras=; x_cmd=; x_mode=; x_uid=; x_key=; x_component=
while [ $# -gt 0 ]; do
    case "$1" in
        -a) act="$2"; shift;;
        -n) cmp="$2"; shift;;
        -p) pkg="$2"; shift;;
        -c|-d|-t|-f|--user) shift;;
        --es)
            case "$2" in cmd) x_cmd="$3";; mode) x_mode="$3";; uid) x_uid="$3";; key) x_key="$3";; esac
            extras=1; shift 2;;
        --ecn) [ "$2" = android.intent.extra.COMPONENT_NAME ] && x_component="$3"; extras=1; shift 2;;
        --ez|--ei|--el|--ef|--eu) extras=1; shift 2;;
        -W|-S|-R|--receiver-foreground|--include-stopped-packages) ;;
        *) [ -z "$cmp" ] && [ -z "$pkg" ] && pkg="$1";;
    esac
    shift
done
intent="Intent {${act:+ act=$act}${pkg:+ pkg=$pkg}${cmp:+ cmp=$cmp}${extras:+ (has extras)} }"
target="${cmp%%/*}"; [ -n "$target" ] || target="$pkg"
installed() { [ -z "$1" ] || grep -qx "$1" $D/packages; }
H=$D/pkg/com.brisko.wifidebug
helper_control() {
    installed com.brisko.wifidebug && [ -f $H/versionCode ] || return 0
    code=$(cat $H/versionCode)
    [ -f $H/mode ] || printf always > $H/mode
    case "$x_cmd" in
        status) [ "$code" -ge 9 ] && echo "mode=$(cat $H/mode) version=$code";;
        wake) [ "$code" -ge 9 ] && printf 1 > $D/settings/global/adb_wifi_enabled;;
        mode) [ "$code" -ge 9 ] && case "$x_mode" in ondemand|always) printf '%s' "$x_mode" > $H/mode;; esac;;
        vzx-get) [ "$code" -ge 11 ] && [ -f $H/vzx ] && cat $H/vzx;;
        vzx-set) [ "$code" -ge 11 ] && printf 'uid=%s key=%s' "$x_uid" "$x_key" > $H/vzx;;
        vzx-clear) rm -f $H/vzx;;
    esac
    return 0
}
case "$verb" in
    start|start-activity)
        echo "Starting: $intent"
        installed "$target" || { echo "Error type 3"; echo "Error: Activity class {$cmp} does not exist."; exit 1; }
        # A scripted screen for the component (and its component extra) comes to the front,
        # unless the keyguard holds it.
        if ui_on && [ -n "$cmp" ] && [ ! -f $DEVSIM_UI/locked ]; then
            tab=$(printf '\t')
            for want in "$cmp $x_component" "$cmp"; do
                to=$(while IFS="$tab" read -r key screen; do
                         [ "$key" = "$want" ] && { echo "$screen"; break; }
                     done < $DEVSIM_UI/starts)
                [ -n "$to" ] && break
            done
            ui_go "$to" start
        fi;;
    broadcast)
        echo "Broadcasting: $intent"
        data=
        case "$cmp" in
            com.brisko.wifidebug/.ControlReceiver) data=$(helper_control);;
            com.brisko.wifidebug/.BootReceiver) installed com.brisko.wifidebug && touch $H/started;;
        esac
        if [ -n "$data" ]; then echo "Broadcast completed: result=-1, data=\"$data\""
        else echo "Broadcast completed: result=0"; fi;;
    startservice|start-service|start-foreground-service)
        echo "Starting service: $intent"
        installed "$target" || { echo "Error: Not found; no service started."; exit 1; };;
    force-stop|kill) ;;
    *) echo "Unknown command: $verb" >&2; exit 1;;
esac
exit 0
)SH"},
    // Packages: the list in /data/devsim/packages and, per package, /data/devsim/pkg/NAME with
    // its versionCode, versionName and granted permissions. An APK is a zip whose
    // AndroidManifest.xml (plain text here) names the package and its version.
    {"pm", R"SH(D=/data/devsim
manifest_attr() { sed -n "s/.*$1=\"\([^\"]*\)\".*/\1/p" "$2" | head -n 1; }
verb="$1"; shift
case "$verb" in
    list)
        [ "$1" = packages ] || { echo "Error: unknown list type '$1'" >&2; exit 1; }; shift
        f=; filter=
        for a in "$@"; do case "$a" in -f) f=1;; -*) ;; *) filter="$a";; esac; done
        while read -r p; do
            [ -n "$p" ] || continue
            case "$p" in *"$filter"*) ;; *) continue;; esac
            if [ -n "$f" ]; then echo "package:/data/app/$p/base.apk=$p"; else echo "package:$p"; fi
        done < $D/packages;;
    path) grep -qx "$1" $D/packages && echo "package:/data/app/$1/base.apk" || exit 1;;
    install)
        size=; file=; downgrade=
        while [ $# -gt 0 ]; do
            case "$1" in
                -S) size="$2"; shift;;
                -d) downgrade=1;;
                -i|--user|--install-reason|-p) shift;;
                -*) ;;
                *) file="$1";;
            esac
            shift
        done
        tmp=$(mktemp /data/local/tmp/install.XXXXXX)
        if [ -n "$size" ]; then head -c "$size" > "$tmp"; elif [ -f "$file" ]; then cat "$file" > "$tmp"
        else rm -f "$tmp"; echo "Failure [INSTALL_FAILED_INVALID_URI]"; exit 1; fi
        if [ -s $D/install_fail ]; then rm -f "$tmp"; echo "Failure [$(cat $D/install_fail)]"; exit 1; fi
        m="$tmp.xml"
        if ! unzip -p "$tmp" AndroidManifest.xml > "$m" 2>/dev/null || [ ! -s "$m" ]; then
            rm -f "$tmp" "$m"; echo "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse base.apk]"; exit 1
        fi
        name=$(manifest_attr package "$m"); code=$(manifest_attr android:versionCode "$m")
        vname=$(manifest_attr android:versionName "$m"); rm -f "$m"
        case "$name" in ""|*[!A-Za-z0-9._]*) rm -f "$tmp"; echo "Failure [INSTALL_PARSE_FAILED_BAD_PACKAGE_NAME]"; exit 1;; esac
        case "$code" in ""|*[!0-9]*) code=1;; esac
        P=$D/pkg/$name
        if [ -f $P/versionCode ] && [ -z "$downgrade" ] && [ "$code" -lt "$(cat $P/versionCode)" ]; then
            rm -f "$tmp"
            echo "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code $code is older than current $(cat $P/versionCode)]"
            exit 1
        fi
        mkdir -p $P
        now=$(date '+%Y-%m-%d %H:%M:%S')
        [ -f $P/firstInstallTime ] || printf '%s' "$now" > $P/firstInstallTime
        printf '%s' "$now" > $P/lastUpdateTime
        printf '%s' "$code" > $P/versionCode; printf '%s' "${vname:-$code}" > $P/versionName
        mv "$tmp" $P/base.apk
        grep -qx "$name" $D/packages || echo "$name" >> $D/packages
        echo "Success";;
    uninstall)
        for a in "$@"; do case "$a" in -k) ;; --user) ;; -*) ;; *) name="$a";; esac; done
        grep -qx "$name" $D/packages || { echo "Failure [DELETE_FAILED_INTERNAL_ERROR]"; exit 1; }
        grep -vx "$name" $D/packages > $D/packages.new; mv $D/packages.new $D/packages
        rm -rf "$D/pkg/$name"; echo "Success";;
    grant|revoke)
        name="$1"; perm="$2"
        grep -qx "$name" $D/packages || { echo "Exception occurred while executing '$verb':"; echo "java.lang.IllegalArgumentException: Unknown package: $name"; exit 255; }
        if [ "$verb" = grant ] && [ -f $D/grant_fail ] && grep -qx "$perm" $D/grant_fail; then
            echo "Exception occurred while executing 'grant':"
            echo "java.lang.SecurityException: grantRuntimePermission: Neither user 2000 nor current process has android.permission.GRANT_RUNTIME_PERMISSIONS."
            exit 255
        fi
        mkdir -p "$D/pkg/$name"; touch "$D/pkg/$name/grants"
        grep -vx "$perm" "$D/pkg/$name/grants" > "$D/pkg/$name/grants.new"
        [ "$verb" = grant ] && echo "$perm" >> "$D/pkg/$name/grants.new"
        mv "$D/pkg/$name/grants.new" "$D/pkg/$name/grants";;
    enable|disable|disable-user)
        name="$1"; grep -qx "$name" $D/packages || { echo "Error: Unknown package: $name"; exit 1; }
        case "$verb" in enable) st=1; word=enabled;; disable) st=2; word=disabled;; *) st=3; word=disabled-user;; esac
        printf '%s' "$st" > "$D/pkg/$name/enabled"
        echo "Package $name new state: $word";;
    *) echo "Unknown command: $verb" >&2; exit 1;;
esac
exit 0
)SH"},
    {"cmd", R"SH(D=/data/devsim
case "$1" in
    package) shift; exec pm "$@";;
    deviceidle)
        [ "$2" = whitelist ] || exit 0
        touch $D/deviceidle
        case "$3" in
            "") while read -r p; do echo "user,$p,10100"; done < $D/deviceidle;;
            +*) grep -qx "${3#+}" $D/deviceidle || echo "${3#+}" >> $D/deviceidle; echo "Added: ${3#+}";;
            -*) grep -vx "${3#-}" $D/deviceidle > $D/deviceidle.new; mv $D/deviceidle.new $D/deviceidle; echo "Removed: ${3#-}";;
        esac;;
esac
exit 0
)SH"},
    {"dumpsys", R"SH(D=/data/devsim
case "$1" in
    battery)
        echo "Current Battery Service state:"
        ac=false; usb=false
        [ "$(cat $D/battery_power)" = ac ] && ac=true
        [ "$(cat $D/battery_power)" = usb ] && usb=true
        status=3; [ "$ac$usb" != falsefalse ] && status=2
        [ "$(cat $D/battery_level)" = 100 ] && [ $status = 2 ] && status=5
        echo "  AC powered: $ac"
        echo "  USB powered: $usb"
        echo "  Wireless powered: false"
        echo "  Max charging current: 500000"
        echo "  Max charging voltage: 5000000"
        echo "  Charge counter: 2500000"
        echo "  status: $status"
        echo "  health: 2"
        echo "  present: true"
        echo "  level: $(cat $D/battery_level)"
        echo "  scale: 100"
        echo "  voltage: 4100"
        echo "  temperature: 310"
        echo "  technology: Li-ion";;
    power)
        echo "POWER MANAGER (dumpsys power)"
        echo "  mWakefulness=$(cat $D/power 2>/dev/null || echo Awake)"
        echo "  mWakefulnessChanging=false";;
    # The window in front: the keyguard while the screen is off or locked, else the screen's.
    window)
        focus=null; app=null
        if ui_on; then
            if awake && [ ! -f $DEVSIM_UI/locked ]; then focus="Window{4f1c2d u0 $(ui_field focus)}"
            else focus="Window{2a7e91 u0 NotificationShade}"; fi
            app="ActivityRecord{8a3b9c u0 $(ui_field app) t12}"
        fi
        echo "WINDOW MANAGER WINDOWS (dumpsys window windows)"
        echo "  mCurrentFocus=$focus"
        echo "  mFocusedApp=$app"
        ui_on && ui_seen windows;;
    # The adb debugging manager: the keys it trusts are the lines of /data/misc/adb/adb_keys.
    adb)
        echo "ADB MANAGER STATE (dumpsys adb):"
        echo "{"
        echo "  debugging_manager={"
        echo "    connected_to_adb=true"
        printf '    user_keys='; cat /data/misc/adb/adb_keys 2>/dev/null; echo
        echo "    keystore=<?xml version='1.0' encoding='utf-8' standalone='yes' ?><keyStore version=\"1\" />"
        echo "  }"
        echo "}";;
    package)
        name="$2"; P=$D/pkg/$name
        grep -qx "$name" $D/packages 2>/dev/null || { echo "Unable to find package: $name"; exit 0; }
        echo "Packages:"
        echo "  Package [$name] (devsim):"
        echo "    versionCode=$(cat $P/versionCode 2>/dev/null || echo 1) minSdk=24 targetSdk=33"
        echo "    versionName=$(cat $P/versionName 2>/dev/null || echo 1.0)"
        echo "    firstInstallTime=$(cat $P/firstInstallTime 2>/dev/null)"
        echo "    lastUpdateTime=$(cat $P/lastUpdateTime 2>/dev/null)"
        echo "    User 0: ceDataInode=0 installed=true hidden=false suspended=false stopped=false notLaunched=false enabled=$(cat $P/enabled 2>/dev/null || echo 0) instant=false virtual=false"
        echo "    runtime permissions:"
        [ -f $P/grants ] && while read -r g; do echo "      $g: granted=true"; done < $P/grants;;
esac
exit 0
)SH"},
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
    // The picture comes from the host side of devsim (the test pattern at the display's size),
    // asked for over the channel; -p (or a .png file) gives PNG, otherwise the raw RGBA dump.
    {"screencap", R"SH(png=; file=
for a in "$@"; do case "$a" in -p) png=1;; -d|-a) ;; -*) ;; *) file="$a";; esac; done
case "$file" in *.png) png=1;; esac
tmp=$(mktemp /data/local/tmp/screencap.XXXXXX)
printf 'S\037%s\037%s\n' "$tmp" "${png:+png}" >&3 2>/dev/null || { rm -f "$tmp"; echo "screencap: no display" >&2; exit 1; }
read -r answer <&3
[ "$answer" = S0 ] || { rm -f "$tmp"; echo "screencap: capture failed" >&2; exit 1; }
if [ -n "$file" ]; then mv "$tmp" "$file"; else cat "$tmp"; rm -f "$tmp"; fi
exit 0
)SH"},
    // Debian's busybox has no nohup applet.
    {"nohup", R"SH(trap '' HUP
exec "$@"
)SH"},
    // The connection list: a header and whatever the test put into /data/devsim/netstat.
    {"netstat", R"SH(echo "Proto Recv-Q Send-Q Local Address           Foreign Address         State"
[ -f /data/devsim/netstat ] && cat /data/devsim/netstat
exit 0
)SH"},
    // The dump is the scripted screen in front (its all-windows form with --windows); with the
    // screen off there is no window to read.
    {"uiautomator", R"SH([ "$1" = dump ] || exit 0
shift; win=; file=/sdcard/window_dump.xml
for a in "$@"; do case "$a" in --windows) win=1;; -*) ;; *) file="$a";; esac; done
if ui_on; then
    awake || { echo "ERROR: null root node returned by UiTestAutomationBridge."; exit 1; }
    S="$DEVSIM_UI/screens/$(cat $DEVSIM_UI/current)"
    src=$S/dump.xml; [ -n "$win" ] && [ -f $S/windows.xml ] && src=$S/windows.xml
    cat "$src" > "$file" || exit 1
fi
echo "UI hierchary dumped to: $file"
ui_on && ui_seen dumps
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

// Each name becomes a link to busybox, which picks the applet from the name it was called by. Keep
// the names in kTools out of this list: the links are made first, and write_file would follow one
// and overwrite busybox itself with the script.
static const char *const kApplets[] = {
    "sh", "ash", "cat", "echo", "ls", "mkdir", "rm", "rmdir", "cp", "mv", "ln", "sed", "grep",
    "awk", "head", "tail", "wc", "sleep", "printf", "test", "[", "true", "false", "chmod", "touch",
    "find", "xargs", "sort", "uniq", "cut", "tr", "date", "id", "env", "kill", "md5sum", "sha256sum",
    "stat", "setsid", "basename", "dirname", "readlink", "od", "hexdump", "dd", "tee", "seq", "expr", "which",
    "yes", "uname", "pwd", "du", "df", "realpath", "base64", "timeout", "nproc", "cmp", "diff",
    "unzip", "mktemp", "paste", "tac", "nl", "rev", "xxd", "usleep",
};

// The environment variable is returned unchecked, so a wrong path shows up only when build_tree
// links or copies it. Otherwise the first executable candidate wins, and an empty result means
// that none was found.
static std::string find_busybox() {
    if (const char *env = getenv("DEVSIM_BUSYBOX")) return env;
    for (const char *p : {"/usr/bin/busybox", "/bin/busybox"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Runs the full load, including the check of the screen script, and drops the result. No tree is
// created.
bool check_profile(const std::string &name_or_file, std::string *error) {
    Profile p;
    return load_profile(name_or_file, &p, error);
}

// The message for usb.mode in load_profile spells out these names, so a new mode has to be added
// in both places.
bool usb_mode_known(const std::string &mode) {
    return mode == "adb" || mode == "noadb" || mode == "storage" || mode == "stuck";
}

// Builds from the bottom up: folders, device nodes, busybox and its links, tools, then state. A
// failure returns false and leaves what exists so far in place; remove_tree can clear it. The
// serial number and the address are arguments, so one profile can serve several trees that differ
// in them.
bool build_tree(const std::string &dir, const Profile &profile, const std::string &serialno,
                const std::string &wlan_addr, std::string *error) {
    std::error_code ec;
    fs::path root(dir);
    for (const char *d : {"system/bin", "system/xbin", "system/etc", "data/local/tmp",
                          "data/devsim/props", "data/devsim/settings/global",
                          "data/devsim/settings/system", "data/devsim/settings/secure",
                          "storage/emulated/0/Download", "storage/emulated/0/DCIM",
                          "storage/emulated/0/Movies", "storage/emulated/0/Pictures", "data/misc/adb", "dev",
                          "proc", "sys", "vendor", "tmp"}) {
        // Creates missing parents as well, and a folder that already exists is no error.
        fs::create_directories(root / d, ec);
        if (ec) {
            *error = "cannot create " + (root / d).string() + ": " + ec.message();
            return false;
        }
    }
    // The target is a path as the device sees it. Opened directly from the host, the link would
    // lead to the host's own /storage, which is why host code goes through resolve_in_tree.
    fs::create_symlink("/storage/emulated/0", root / "sdcard", ec);
    // Device nodes the shell needs; as root they are real, otherwise the shell binds the host's.
    struct Node {
        const char *name;
        unsigned minor;
    };
    // On Linux these are character devices with major number 1; the minor number selects the one
    // meant.
    for (Node n : {Node{"null", 3}, Node{"zero", 5}, Node{"urandom", 9}}) {
        fs::path p = root / "dev" / n.name;
        // mknod fails without the needed privilege. The empty file then keeps the name present, so
        // that there is something to bind the host's device onto.
        if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, n.minor)) != 0)
            write_file(p, "", 0666);
    }

    std::string busybox = find_busybox();
    if (busybox.empty()) {
        *error = "busybox not found (install busybox-static)";
        return false;
    }
    fs::path bb = root / "system/bin/busybox";
    // A hard link costs no space but works only within one file system; otherwise the binary is
    // copied. A linked busybox is the same file as the host's, so nothing may write to it or
    // change its mode inside the tree.
    if (link(busybox.c_str(), bb.c_str()) != 0) {
        fs::copy_file(busybox, bb, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = "cannot copy busybox: " + ec.message();
            return false;
        }
    }
    // The target is relative, so the links work both from the host and with the tree as root.
    // Errors are not looked at here: a name that already exists is left as it is.
    for (const char *a : kApplets) fs::create_symlink("busybox", root / "system/bin" / a, ec);

    // Mode 0644 is enough, as the scripts source this file and do not execute it.
    if (!write_file(root / "system/etc/devsim.sh", kToolLib, 0644)) {
        *error = "cannot write the device tools";
        return false;
    }
    // busybox's sh runs its own applets before searching PATH (its "ip" would show the
    // computer's network): every shell first makes the device tools functions that call them.
    std::string rc = "# Device tools take precedence over busybox's applets of the same name.\n";
    // For wm this adds the line: wm() { /system/bin/wm "$@"; }. The full path matters, since a
    // bare name inside the function would call the function again without end. The quoted "$@"
    // keeps arguments with spaces whole.
    for (const Tool &t : kTools)
        rc += std::string(t.name) + "() { /system/bin/" + t.name + " \"$@\"; }\n";
    if (!write_file(root / "system/etc/devsim.rc", rc, 0644)) {
        *error = "cannot write the device tools";
        return false;
    }
    for (const Tool &t : kTools) {
        // The report comes before the body, so a call that fails on bad arguments is logged too.
        // The interpreter and the sourced file are device paths, so the script works only where
        // the tree serves as the root.
        std::string script = std::string("#!/system/bin/sh\n. /system/etc/devsim.sh\n") +
                             "devsim_event " + t.name + " \"$@\"\n" + t.body;
        if (!write_file(root / "system/bin" / t.name, script, 0755)) {
            *error = std::string("cannot write tool ") + t.name;
            return false;
        }
    }

    fs::path state = root / "data/devsim";
    // A copy, because the profile is const and the serial number is about to be replaced.
    auto props = profile.props;
    props["ro.serialno"] = serialno;
    for (auto it = props.begin(); it != props.end(); ++it) {
        // load_profile already refuses such keys; this covers a Profile that was filled in some
        // other way. The tests on the settings below do the same.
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
    // One name per line, each with a line break. The pm and am scripts match whole lines with grep
    // -qx, so "com.a" does not match "com.a.b".
    std::string packages;
    for (const auto &p : profile.packages) {
        packages += p.name + "\n";
        // The per-package folder is what pm install would have left, apart from the APK. dumpsys
        // package reads these files, and pm install compares a new version code with the one
        // stored here to refuse downgrades.
        fs::path dir = state / "pkg" / p.name;
        fs::create_directories(dir, ec);
        write_file(dir / "versionCode", std::to_string(p.version_code), 0644);
        write_file(dir / "versionName", p.version_name, 0644);
        // Fixed times keep a new tree the same from run to run. A later pm install keeps
        // firstInstallTime and replaces lastUpdateTime.
        write_file(dir / "firstInstallTime", "2026-01-05 09:00:00", 0644);
        write_file(dir / "lastUpdateTime", "2026-01-05 09:00:00", 0644);
    }
    // Written even when the list is empty, since the scripts read the file without testing that it
    // exists.
    write_file(state / "packages", packages, 0644);
    for (const auto &[device_path, text] : profile.files) {
        // Needed because a path may pass through a link: "/sdcard/a.txt" has to end up in
        // storage/emulated/0 of this tree and not of the host. These files come after the
        // properties, settings and packages and can replace them, but the battery, screen, address
        // and power files written below win over them.
        std::string host = resolve_in_tree(dir, device_path, false);
        fs::create_directories(fs::path(host).parent_path(), ec);
        write_file(host, text, 0644);
    }
    write_file(state / "battery_level", std::to_string(profile.battery_level), 0644);
    // Holds a single word, so with both flags set ac wins and usb is dropped. dumpsys battery
    // compares it with "ac" and "usb"; "none" matches neither, which makes both lines read false
    // and the status 3.
    write_file(state / "battery_power",
               profile.battery_ac ? "ac" : profile.battery_usb ? "usb" : "none", 0644);
    // The form is WIDTHxHEIGHT, for example 1080x1920. wm prints it as the physical size, while an
    // override goes into a file of its own, so a reset only has to delete that one.
    write_file(state / "screen_size",
               std::to_string(profile.width) + "x" + std::to_string(profile.height), 0644);
    write_file(state / "density", std::to_string(profile.density), 0644);
    // The ip script prints this as the address of wlan0 and adds the /24 itself, so it has to be a
    // plain address.
    write_file(state / "wlan_addr", wlan_addr, 0644);
    // The word must be exactly Awake or Asleep, because the scripts compare and print it as it is.
    write_file(state / "power", "Awake", 0644);
    // Comes last, when the folders and the other state files are in place. Without a script this
    // step is skipped, and the tools that ask ui_on do without scripted screens.
    if (!profile.ui.empty() && !load_ui_script(dir, profile.ui, wlan_addr, error)) return false;
    return true;
}

// Walks the path part by part with the tree as the root, as a kernel would after chroot. With the
// link made by build_tree, "/sdcard/DCIM/a" meets sdcard first, starts over with storage, emulated
// and 0, and ends as TREE/storage/emulated/0/DCIM/a. Parts that do not exist are kept as given, so
// the result can name a file that is still to be created. follow_last decides whether a link in
// the last place is followed or named itself.
std::string resolve_in_tree(const std::string &tree, const std::string &device_path,
                            bool follow_last) {
    std::vector<std::string> todo;
    // Dropping empty parts makes "/a//b/" equal to "/a/b", so a trailing slash does not change
    // which part is the last.
    for (auto &c : split(device_path, '/'))
        if (!c.empty()) todo.push_back(c);
    // Reversed so that the next part is at the back, where it can be popped and the parts of a
    // link target pushed cheaply.
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> done;
    int links = 0;
    while (!todo.empty()) {
        std::string c = todo.back();
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            // At the top there is nothing to pop and the part is dropped: "/../../etc" gives
            // TREE/etc.
            if (!done.empty()) done.pop_back();
            continue;
        }
        std::string host = tree;
        for (auto &d : done) host += "/" + d;
        host += "/" + c;
        // Taken after the pop, so it is true when no parts are left behind this one, including
        // parts that came from a link.
        bool last = todo.empty();
        struct stat st;
        // lstat looks at the link itself; stat would follow it on the host, where an absolute
        // target means a different place.
        if ((!last || follow_last) && lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
            links < 40) {
            // Counts the links followed over the whole path. Two links that point at each other
            // would loop forever; after 40 steps the name is kept like a plain part instead.
            links++;
            char buf[4096];
            ssize_t n = readlink(host.c_str(), buf, sizeof buf - 1);
            if (n > 0) {
                // readlink does not add a terminating zero, so the length it returns has to be
                // used.
                std::string target(buf, static_cast<size_t>(n));
                // An absolute target starts over at the tree's root. A relative one continues from
                // done, which holds the folder of the link: system/bin/ls with target "busybox"
                // becomes system/bin/busybox.
                if (target[0] == '/') done.clear();
                auto parts = split(target, '/');
                // Pushed from last to first, so the first part of the target is handled next and
                // the rest of the original path follows after it.
                for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                    if (!it->empty()) todo.push_back(*it);
                continue;
            }
        }
        // Reached by plain names, missing names and links that are not to be followed.
        done.push_back(c);
    }
    // For "/" nothing is in done, and the result is the tree itself without a trailing slash.
    std::string host = tree;
    for (auto &d : done) host += "/" + d;
    return host;
}

// A folder that does not exist counts as success. Links are removed and not followed, and for a
// hard-linked busybox only the name in the tree goes, so the host's own binary stays.
bool remove_tree(const std::string &dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return !ec;
}

}  // namespace devsim
