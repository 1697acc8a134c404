// The menu of the engine window's taskbar or dock entry: the application's menu for this device,
// asked for when the menu is about to be shown. The engine exports it on the session bus as a
// com.canonical.dbusmenu object, announces it as the quicklist of its launcher entry, and talks
// to the application through the com.brisko.mirror.dock signal and the device folder's
// dockmenu.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#define TV_DOCK_SIGNAL_PATH "/com/brisko/mirror/dock"
#define TV_DOCK_SIGNAL_IFACE "com.brisko.mirror.dock"
#define TV_DOCK_SIGNAL_MEMBER "Notify"
#define TV_DOCK_MENU_PATH "/com/brisko/tessview/menu"
// The desktop entry and window class the launcher entry matches.
#define TV_DOCK_APP_ID "tessview"

struct tv_dock_item {
    std::string label;  // as shown ("t", or "t · st" for a short subtitle)
    std::string title;  // "t" as the file gave it, sent back with a click
    std::string path;   // "3", "3.0", ...
    bool enabled = false;
    bool checked = false;
    bool hidden = false;
    bool separator = false;
    bool header = false;
    bool submenu = false;
    std::vector<tv_dock_item> children;
};

// One menu level from an "items" or "sub" array: every element counts for the paths, elements
// that are not objects are skipped.
std::vector<tv_dock_item> tv_build(const nlohmann::json &items, const std::string &prefix);

// The items of a dockmenu.json text; false for no menu (empty, not JSON, no "items" array, more
// than 1 MiB, or nested deeper than 16).
bool tv_dock_parse(const std::string &text, std::vector<tv_dock_item> *out);

struct sd_bus;

struct tv_dock_menu {
    std::string serial;
    std::string file;  // <dev dir>/dockmenu.json
    sd_bus *bus = nullptr;
    std::thread thread;
    std::atomic<bool> stopped{false};
    // The menu's items, flattened: id n is items[n - 1]; id 0 is the root. Bus thread only.
    std::vector<tv_dock_item> root;
    std::vector<const tv_dock_item *> by_id;
    uint32_t revision = 1;
};

// From BRISKO_SERIAL and BRISKO_DEV_DIR; false (and nothing to do) when either is empty. Sets the
// window class the launcher entry matches, so call it before the window is created.
bool tv_dock_menu_init(struct tv_dock_menu *dm);
// Connects to the session bus and serves the menu on a thread of its own.
bool tv_dock_menu_start(struct tv_dock_menu *dm);
void tv_dock_menu_stop(struct tv_dock_menu *dm);
void tv_dock_menu_join(struct tv_dock_menu *dm);
void tv_dock_menu_destroy(struct tv_dock_menu *dm);
