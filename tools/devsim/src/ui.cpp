// Scripted screens: a JSON script of named screens (each a uiautomator dump, the window and app
// in front, where its taps, swipe and back key lead) laid out as plain files that the device
// tools read and move through.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "internal.h"

namespace fs = std::filesystem;

namespace devsim {

namespace {

using ojson = nlohmann::ordered_json;

// The environment variable wins whenever it is set, even to an empty value, because only its
// presence is tested.
std::string ui_dir() {
    if (const char *env = getenv("DEVSIM_UI")) return env;
    return DEVSIM_UI_DIR;
}

// A bare name such as "wifi" becomes "wifi.json" in the script directory. Anything with a slash or
// ".json" in it is used as given, so "wifi.json" is looked up from the working directory.
std::string script_path(const std::string &name_or_file) {
    if (name_or_file.find('/') == std::string::npos && name_or_file.find(".json") == std::string::npos)
        return ui_dir() + "/" + name_or_file + ".json";
    return name_or_file;
}

// Screen names become directory names and the last word of a taps line, so dots, slashes and
// spaces must stay out. The cast is needed because isalnum is undefined for negative char values.
bool usable_name(const std::string &s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// A field of the script that the device tools print as it is: one line.
bool one_line(const std::string &s) { return s.find_first_of("\n\r\t") == std::string::npos; }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// When the file cannot be opened the output keeps its old value, which lets callers ignore the
// result and go on with an empty string.
bool read_text(const fs::path &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

bool write_text(const fs::path &path, const std::string &text) {
    // The stream is closed before its state is read, so an error that shows up only when the
    // buffer is flushed still counts as a failure.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good();
}

// One screen after reading: dump and windows hold the contents of the files, not their names. An
// empty windows, swipe, back or after_to means the script gave none, and a zero count means that
// count was not given.
struct Screen {
    std::string name, dump, windows, focus, app, swipe, back;
    std::vector<std::pair<std::string, std::string>> taps;  // "x1 y1 x2 y2" -> screen
    int after_dumps = 0, after_windows = 0;
    std::string after_to;
};

struct Script {
    std::string start, home;
    // A vector, like the taps, so the entries keep the order they have in the script.
    std::vector<std::pair<std::string, std::string>> starts;  // "component[ extra]" -> screen
    std::string pairing_address, pairing_code;
    std::vector<Screen> screens;
};

// Collects what an error message needs. The fail method always returns false, so a check can
// report and leave in one return statement.
struct Reader {
    std::string path;
    std::string *error;
    bool fail(const std::string &key, const std::string &what) {
        *error = "screen script " + path + ": " + key + ": " + what;
        return false;
    }
    // A missing optional key succeeds and leaves the output untouched, but a key that is present
    // must hold a one-line string even when it is optional. An empty string passes, also for a
    // required key.
    bool text(const ojson &obj, const std::string &where, const char *key, bool required, std::string *out) {
        auto it = obj.find(key);
        if (it == obj.end()) return required ? fail(where + key, "missing") : true;
        if (!it->is_string()) return fail(where + key, "must be a text");
        *out = it->get<std::string>();
        if (!one_line(*out)) return fail(where + key, "must be one line");
        return true;
    }
};

// "[x1,y1][x2,y2]" as four numbers, the first corner above and left of the second.
bool parse_bounds(const std::string &text, std::string *out) {
    // Static, so the expression is compiled once. It takes digits only, so negative coordinates do
    // not match.
    static const std::regex re(R"(^\[(\d+),(\d+)\]\[(\d+),(\d+)\]$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    // Both comparisons are strict, so an empty rectangle is refused: "[0,0][100,50]" gives "0 0
    // 100 50", while "[5,5][5,9]" has no width and fails.
    if (std::stol(m[1]) >= std::stol(m[3]) || std::stol(m[2]) >= std::stol(m[4])) return false;
    *out = m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str();
    return true;
}

// Reads and checks the whole script without touching the device tree. On failure the Script may be
// partly filled and must not be used. Names that point to other screens are checked after all
// screens are read, because a tap may lead to a screen that comes later in the file.
bool read_script(const std::string &name_or_file, Script *s, std::string *error) {
    const std::string path = script_path(name_or_file);
    Reader r{path, error};
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read screen script " + path;
        return false;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // tests.
    ojson j = ojson::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return r.fail("(file)", "not a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "start" && it.key() != "home" && it.key() != "starts" && it.key() != "pairing" &&
            it.key() != "screens")
            return r.fail(it.key(), "unknown key");
    if (!r.text(j, "", "start", true, &s->start) || !r.text(j, "", "home", false, &s->home)) return false;
    // Dump and windows files are found relative to the script, not to the working directory.
    const fs::path base = fs::path(path).parent_path();
    auto screens = j.find("screens");
    if (screens == j.end() || !screens->is_object() || screens->empty())
        return r.fail("screens", "must be an object of screens");
    for (auto it = screens->begin(); it != screens->end(); ++it) {
        Screen sc;
        sc.name = it.key();
        const std::string where = "screens." + sc.name + ".";
        if (!usable_name(sc.name)) return r.fail("screens." + sc.name, "is not a usable name");
        const ojson &o = *it;
        if (!o.is_object()) return r.fail("screens." + sc.name, "must be an object");
        for (auto k = o.begin(); k != o.end(); ++k) {
            static const char *known[] = {"dump", "windows", "focus", "app", "taps", "swipe", "back", "after"};
            if (std::find_if(std::begin(known), std::end(known), [&](const char *n) { return k.key() == n; }) ==
                std::end(known))
                return r.fail(where + k.key(), "unknown key");
        }
        std::string dump_file, windows_file;
        if (!r.text(o, where, "dump", true, &dump_file) || !r.text(o, where, "windows", false, &windows_file) ||
            !r.text(o, where, "focus", true, &sc.focus) || !r.text(o, where, "app", true, &sc.app) ||
            !r.text(o, where, "swipe", false, &sc.swipe) || !r.text(o, where, "back", false, &sc.back))
            return false;
        for (auto [file, out, key] : {std::tuple{dump_file, &sc.dump, "dump"}, {windows_file, &sc.windows, "windows"}}) {
            // An absent windows key arrives here as an empty name and is skipped.
            if (file.empty()) continue;
            // Keeps the path under the script's directory. The test is on the text alone, so a
            // name like "a..b.xml" is refused as well.
            if (file.find("..") != std::string::npos || file[0] == '/')
                return r.fail(where + key, "must be a file beside the script");
            if (!read_text(base / file, out)) return r.fail(where + key, "cannot read " + (base / file).string());
        }
        if (auto taps = o.find("taps"); taps != o.end()) {
            if (!taps->is_object()) return r.fail(where + "taps", "must map bounds to screens");
            for (auto t = taps->begin(); t != taps->end(); ++t) {
                std::string rect;
                if (!parse_bounds(t.key(), &rect)) return r.fail(where + "taps." + t.key(), "is not [x1,y1][x2,y2]");
                if (!t->is_string()) return r.fail(where + "taps." + t.key(), "must name a screen");
                // Only the form of the tap is checked here; whether its target exists is checked
                // below.
                sc.taps.emplace_back(rect, t->get<std::string>());
            }
        }
        if (auto after = o.find("after"); after != o.end()) {
            if (!after->is_object() || !after->contains("to") || !(*after)["to"].is_string())
                return r.fail(where + "after", "must be {\"dumps\"|\"windows\": N, \"to\": SCREEN}");
            sc.after_to = (*after)["to"].get<std::string>();
            // Either count or both may be given, and both share the one target in after_to.
            for (auto [key, out] : {std::pair{"dumps", &sc.after_dumps}, {"windows", &sc.after_windows}})
                if (after->contains(key)) {
                    const ojson &n = (*after)[key];
                    // The type test comes first so that get is reached only for an integer; 2.0 is
                    // refused although its value is whole.
                    if (!n.is_number_integer() || n.get<int>() < 1 || n.get<int>() > 1000)
                        return r.fail(where + "after." + key, "must be a count from 1 to 1000");
                    *out = n.get<int>();
                }
            // Valid counts start at 1, so zero can stand for a count that was not given.
            if (!sc.after_dumps && !sc.after_windows) return r.fail(where + "after", "needs dumps or windows");
        }
        s->screens.push_back(std::move(sc));
    }
    auto known = [&](const std::string &name) {
        return std::any_of(s->screens.begin(), s->screens.end(), [&](const Screen &x) { return x.name == name; });
    };
    if (!known(s->start)) return r.fail("start", "names no screen");
    if (!s->home.empty() && !known(s->home)) return r.fail("home", "names no screen");
    for (const Screen &sc : s->screens) {
        for (const auto &[rect, to] : sc.taps)
            if (!known(to)) return r.fail("screens." + sc.name + ".taps", to + " names no screen");
        // These three are optional, and an empty one is no reference to check.
        for (const std::string *to : {&sc.swipe, &sc.back, &sc.after_to})
            if (!to->empty() && !known(*to)) return r.fail("screens." + sc.name, *to + " names no screen");
    }
    if (auto starts = j.find("starts"); starts != j.end()) {
        if (!starts->is_object()) return r.fail("starts", "must map components to screens");
        for (auto it = starts->begin(); it != starts->end(); ++it) {
            if (!it->is_string() || !known(it->get<std::string>()))
                return r.fail("starts." + it.key(), "must name a screen");
            // The key is later written before a tab on a line of its own, so a tab or line break
            // in it would split the entry wrongly.
            if (!one_line(it.key())) return r.fail("starts." + it.key(), "must be one line");
            s->starts.emplace_back(it.key(), it->get<std::string>());
        }
    }
    if (auto pairing = j.find("pairing"); pairing != j.end()) {
        if (!pairing->is_object() || !r.text(*pairing, "pairing.", "address", true, &s->pairing_address) ||
            !r.text(*pairing, "pairing.", "code", true, &s->pairing_code))
            return false;
        // The pairing file separates its words by spaces, so a space inside either value would
        // shift the ones after it.
        if (s->pairing_address.find(' ') != std::string::npos || s->pairing_code.find(' ') != std::string::npos)
            return r.fail("pairing", "the address and the code are single words");
    }
    return true;
}

std::string ui_root(const std::string &tree) { return tree + "/data/devsim/ui"; }

// The name is checked before it is joined to the path, so a name with slashes given in a command
// cannot reach another directory.
bool screen_exists(const std::string &tree, const std::string &name) {
    return usable_name(name) && fs::is_directory(ui_root(tree) + "/screens/" + name);
}

// Makes a screen current and drops the seen files, so nothing they held for the previous screen
// carries over; showing the same screen again resets them too. The name is not checked here, which
// is up to the caller.
void show(DeviceImpl *dev, const std::string &name, const std::string &by) {
    const std::string root = ui_root(dev->tree);
    write_text(root + "/current", name);
    fs::remove(root + "/seen_dumps");
    fs::remove(root + "/seen_windows");
    dev->event({{"event", "ui_screen"}, {"screen", name}, {"by", by}});
}

}  // namespace

// Runs the same checks as loading, including reading the dump and windows files, but writes
// nothing.
bool check_ui_script(const std::string &name_or_file, std::string *error) {
    Script s;
    return read_script(name_or_file, &s, error);
}

bool load_ui_script(const std::string &tree, const std::string &name_or_file, const std::string &wlan_addr,
                    std::string *error) {
    Script s;
    // The script is read in full before the old folder is removed, so a faulty one leaves the
    // loaded screens in place.
    if (!read_script(name_or_file, &s, error)) return false;
    const fs::path root = ui_root(tree);
    std::error_code ec;
    // Clears everything kept under the root, so a lock, a pairing or starts set by earlier
    // commands do not survive a load.
    fs::remove_all(root, ec);
    fs::create_directories(root / "screens", ec);
    if (ec) {
        *error = "cannot create " + root.string() + ": " + ec.message();
        return false;
    }
    // Applied to dumps, windows and the pairing address only; the other fields are written as the
    // script has them.
    auto sub = [&](const std::string &text) { return replace_all(text, "@WLAN@", wlan_addr); };
    bool ok = true;
    for (const Screen &sc : s.screens) {
        const fs::path d = root / "screens" / sc.name;
        fs::create_directories(d, ec);
        // Once ok is false, the short circuit skips all later writes, and the failure is reported
        // once at the end.
        ok = ok && !ec && write_text(d / "dump.xml", sub(sc.dump)) && write_text(d / "focus", sc.focus) &&
             write_text(d / "app", sc.app);
        // Optional parts get a file only when the script has them, so a missing file means the
        // screen has no such part.
        if (!sc.windows.empty()) ok = ok && write_text(d / "windows.xml", sub(sc.windows));
        if (!sc.swipe.empty()) ok = ok && write_text(d / "swipe", sc.swipe);
        if (!sc.back.empty()) ok = ok && write_text(d / "back", sc.back);
        std::string taps;
        // A tap on "[0,0][100,50]" leading to "wifi" becomes the line "0 0 100 50 wifi".
        for (const auto &[rect, to] : sc.taps) taps += rect + " " + to + "\n";
        if (!taps.empty()) ok = ok && write_text(d / "taps", taps);
        if (!sc.after_to.empty()) {
            ok = ok && write_text(d / "after_to", sc.after_to);
            if (sc.after_dumps) ok = ok && write_text(d / "after_dumps", std::to_string(sc.after_dumps));
            if (sc.after_windows) ok = ok && write_text(d / "after_windows", std::to_string(sc.after_windows));
        }
    }
    std::string starts;
    for (const auto &[key, to] : s.starts) starts += key + "\t" + to + "\n";
    // Written even when there are no entries, unlike the optional files.
    ok = ok && write_text(root / "starts", starts);
    if (!s.home.empty()) ok = ok && write_text(root / "home", s.home);
    if (!s.pairing_address.empty())
        ok = ok && write_text(root / "pairing", sub(s.pairing_address) + " " + s.pairing_code + "\n");
    // Written last, because ui_command takes this file as the sign that a script is loaded. A load
    // that stops earlier leaves none behind.
    ok = ok && write_text(root / "current", s.start);
    if (!ok) *error = "cannot write the screens into " + root.string();
    return ok;
}

// Carries out one command split into words, of which there must be at least one, and answers "ok"
// or a text starting with "error: ".
std::string ui_command(DeviceImpl *dev, const std::vector<std::string> &w) {
    const std::string root = ui_root(dev->tree);
    // Kept beside the ui folder rather than in it, so loading a script does not change the power
    // state.
    const std::string power = dev->tree + "/data/devsim/power";
    if (w[0] == "screen") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "error: screen on|off";
        const std::string state = w[1] == "on" ? "Awake" : "Asleep";
        std::string before;
        read_text(power, &before);
        if (!write_text(power, state)) return "error: cannot write the power state";
        // The event is sent only on a change. With no power file yet, the old state is empty, so
        // the first command always sends one.
        if (before != state) dev->event({{"event", "power"}, {"wakefulness", state}});
        return "ok";
    }
    if (w.size() < 2) return "error: ui load|screen|start|lock|pairing ...";
    std::string error;
    if (w[1] == "load" && w.size() == 3) {
        if (!load_ui_script(dev->tree, w[2], dev->wlan_addr, &error)) return "error: " + error;
        // Loading has no device to send events through, so the start screen is read back and
        // announced here.
        std::string start;
        read_text(root + "/current", &start);
        dev->event({{"event", "ui_screen"}, {"screen", start}, {"by", "load"}});
        return "ok";
    }
    // Load is handled above this test because it creates the file; all commands below need it.
    if (!fs::exists(root + "/current")) return "error: no screen script loaded";
    if (w[1] == "screen" && w.size() == 3) {
        if (!screen_exists(dev->tree, w[2])) return "error: no screen " + w[2];
        show(dev, w[2], "command");
        return "ok";
    }
    if (w[1] == "start" && (w.size() == 4 || w.size() == 5)) {
        // ui start SCREEN COMPONENT [EXTRA]: am start of the component shows SCREEN from now on.
        if (!screen_exists(dev->tree, w[2])) return "error: no screen " + w[2];
        // The extra is part of the key, so a component with an extra and the same component
        // without one are separate entries.
        const std::string key = w.size() == 5 ? w[3] + " " + w[4] : w[3];
        // The new entry goes first and any older line with the same key is dropped below, so
        // repeating a start replaces its screen instead of adding a second line.
        std::string old, lines = key + "\t" + w[2] + "\n";
        read_text(root + "/starts", &old);
        std::istringstream in(old);
        for (std::string line; std::getline(in, line);)
            if (line.substr(0, line.find('\t')) != key) lines += line + "\n";
        return write_text(root + "/starts", lines) ? "ok" : "error: cannot write the starts";
    }
    if (w[1] == "lock" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
        // The keyguard: activities start behind it and never come to the front.
        if (w[2] == "on")
            write_text(root + "/locked", "1");
        else
            fs::remove(root + "/locked");
        return "ok";
    }
    // Replaces the whole pairing line, including one that came from the script.
    if (w[1] == "pairing" && (w.size() == 4 || (w.size() == 5 && w[4] == "nokey"))) {
        // What the pairing service accepts: the address, the code, and whether it then trusts the
        // key ("nokey": it answers but does not).
        std::string line = replace_all(w[2], "@WLAN@", dev->wlan_addr) + " " + w[3];
        if (w.size() == 5) line += " nokey";
        return write_text(root + "/pairing", line + "\n") ? "ok" : "error: cannot write the pairing";
    }
    return "error: ui load|screen|start|lock|pairing ...";
}

}  // namespace devsim
