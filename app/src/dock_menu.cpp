#include "dock_menu.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <SDL2/SDL.h>
#include <systemd/sd-bus.h>

#include "util/log.h"

namespace {

constexpr size_t kMaxFile = 1 << 20;
constexpr int kMaxDepth = 16;
constexpr size_t kMaxSubtitle = 12;

bool truthy(const nlohmann::json &o, const char *key) {
    auto it = o.find(key);
    if (it == o.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    return false;
}

// Characters of a UTF-8 text (code points), for the subtitle's length.
size_t utf8_length(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Deepest nesting of arrays and objects, outside strings.
int nesting(const std::string &text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

double mtime_of(const std::string &file) {
    struct stat st;
    if (stat(file.c_str(), &st))
        return 0;
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

bool read_file(const std::string &file, std::string *out) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    out->assign(kMaxFile + 1, '\0');
    in.read(out->data(), std::streamsize(out->size()));
    out->resize(size_t(in.gcount()));
    return true;
}

int notify(tv_dock_menu *dm, const char *op, const std::string &path, const std::string &title) {
    if (!strcmp(op, "open"))
        return sd_bus_emit_signal(dm->bus, TV_DOCK_SIGNAL_PATH, TV_DOCK_SIGNAL_IFACE, TV_DOCK_SIGNAL_MEMBER,
                                  "sa{ss}", dm->serial.c_str(), 2, "op", "open", "serial", dm->serial.c_str());
    return sd_bus_emit_signal(dm->bus, TV_DOCK_SIGNAL_PATH, TV_DOCK_SIGNAL_IFACE, TV_DOCK_SIGNAL_MEMBER, "sa{ss}",
                              dm->serial.c_str(), 4, "op", "click", "serial", dm->serial.c_str(), "path",
                              path.c_str(), "title", title.c_str());
}

void index_items(tv_dock_menu *dm, const std::vector<tv_dock_item> &items) {
    for (const tv_dock_item &i : items) {
        dm->by_id.push_back(&i);
        index_items(dm, i.children);
    }
}

int id_of(const tv_dock_menu *dm, const tv_dock_item *item) {
    for (size_t n = 0; n < dm->by_id.size(); ++n)
        if (dm->by_id[n] == item)
            return int(n + 1);
    return -1;
}

// Asks the application for the menu and waits for its answer (at most about 400 ms).
void refresh(tv_dock_menu *dm) {
    const double before = mtime_of(dm->file);
    if (notify(dm, "open", "", "") < 0)
        LOGW("Dock menu: could not ask the application");
    sd_bus_flush(dm->bus);
    for (int i = 0; i < 40; ++i) {
        usleep(10000);
        const double now = mtime_of(dm->file);
        if (now != 0 && now > before)
            break;
    }
    std::string text;
    std::vector<tv_dock_item> items;
    if (!read_file(dm->file, &text) || !tv_dock_parse(text, &items))
        items.clear();
    dm->root = std::move(items);
    dm->by_id.clear();
    index_items(dm, dm->root);
    ++dm->revision;
}

int append_prop_s(sd_bus_message *m, const char *name, const char *value) {
    return sd_bus_message_append(m, "{sv}", name, "s", value);
}
int append_prop_b(sd_bus_message *m, const char *name, bool value) {
    return sd_bus_message_append(m, "{sv}", name, "b", int(value));
}

int append_props(sd_bus_message *m, const tv_dock_item *item) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    if (!item) {
        r = append_prop_s(m, "children-display", "submenu");
    } else if (item->hidden) {
        r = append_prop_b(m, "visible", false);
    } else if (item->separator) {
        r = append_prop_s(m, "type", "separator");
    } else {
        r = append_prop_s(m, "label", item->label.c_str());
        if (r >= 0)
            r = append_prop_b(m, "enabled", item->enabled && !item->header);
        if (r >= 0 && item->checked) {
            r = append_prop_s(m, "toggle-type", "checkmark");
            if (r >= 0)
                r = sd_bus_message_append(m, "{sv}", "toggle-state", "i", 1);
        }
        if (r >= 0 && item->submenu)
            r = append_prop_s(m, "children-display", "submenu");
    }
    if (r < 0)
        return r;
    return sd_bus_message_close_container(m);
}

int append_layout(sd_bus_message *m, const tv_dock_menu *dm, const tv_dock_item *item, int depth) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r < 0)
        return r;
    r = sd_bus_message_append(m, "i", item ? id_of(dm, item) : 0);
    if (r >= 0)
        r = append_props(m, item);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "v");
    const std::vector<tv_dock_item> &children = item ? item->children : dm->root;
    if (depth != 0)
        for (const tv_dock_item &c : children) {
            if (r >= 0)
                r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0)
                r = append_layout(m, dm, &c, depth < 0 ? -1 : depth - 1);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

const tv_dock_item *item_of(const tv_dock_menu *dm, int id) {
    return id >= 1 && size_t(id) <= dm->by_id.size() ? dm->by_id[size_t(id) - 1] : nullptr;
}

int method_get_layout(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *dm = static_cast<tv_dock_menu *>(userdata);
    int32_t parent, depth;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0)
        return r;
    const tv_dock_item *item = parent ? item_of(dm, parent) : nullptr;
    if (parent && !item)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "no item %d", parent);
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_append(reply, "u", dm->revision);
    if (r >= 0)
        r = append_layout(reply, dm, item, depth);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int method_get_group_properties(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *dm = static_cast<tv_dock_menu *>(userdata);
    std::vector<int32_t> ids;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    if (r < 0)
        return r;
    int32_t id;
    while ((r = sd_bus_message_read(m, "i", &id)) > 0)
        ids.push_back(id);
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t i : ids) {
        const tv_dock_item *item = item_of(dm, i);
        if (i && !item)
            continue;
        if (r >= 0)
            r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_append(reply, "i", i);
        if (r >= 0)
            r = append_props(reply, item);
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int method_event(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *dm = static_cast<tv_dock_menu *>(userdata);
    int32_t id;
    const char *event;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0)
        return r;
    const tv_dock_item *item = item_of(dm, id);
    if (item && !strcmp(event, "clicked") && item->enabled && !item->submenu && !item->hidden &&
        !item->separator && !item->header) {
        if (notify(dm, "click", item->path, item->title) < 0)
            LOGW("Dock menu: could not send the click");
    }
    return sd_bus_reply_method_return(m, "");
}

int method_about_to_show(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *dm = static_cast<tv_dock_menu *>(userdata);
    int32_t id;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0)
        return r;
    // Opening the menu (its root) asks the application afresh; submenus come with it.
    if (id == 0) {
        refresh(dm);
        sd_bus_emit_signal(dm->bus, TV_DOCK_MENU_PATH, "com.canonical.dbusmenu", "LayoutUpdated", "ui",
                           dm->revision, 0);
    }
    return sd_bus_reply_method_return(m, "b", id == 0);
}

int property_u(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
               sd_bus_error *) {
    return sd_bus_message_append(reply, "u", strcmp(property, "Version") ? 0u : 3u);
}
int property_s(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
               sd_bus_error *) {
    return sd_bus_message_append(reply, "s", strcmp(property, "Status") ? "ltr" : "normal");
}
int property_as(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                sd_bus_error *) {
    return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", method_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", method_get_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", method_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", method_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Version", "u", property_u, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", property_s, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", property_s, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", property_as, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_VTABLE_END,
};

void run(tv_dock_menu *dm) {
    while (!dm->stopped.load()) {
        const int r = sd_bus_process(dm->bus, nullptr);
        if (r < 0) {
            LOGW("Dock menu: session bus lost");
            return;
        }
        if (r == 0)
            sd_bus_wait(dm->bus, 100000);  // wakes at least every 100 ms to see a stop
    }
}

}  // namespace

std::vector<tv_dock_item> tv_build(const nlohmann::json &items, const std::string &prefix) {
    std::vector<tv_dock_item> menu;
    if (!items.is_array())
        return menu;
    for (size_t i = 0; i < items.size(); ++i) {
        const nlohmann::json &e = items[i];
        if (!e.is_object())
            continue;
        tv_dock_item item;
        item.path = prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i);
        if (truthy(e, "hidden")) {
            item.hidden = true;
        } else if (truthy(e, "sep")) {
            item.separator = true;
        } else {
            auto t = e.find("t");
            item.title = t != e.end() && t->is_string() ? t->get<std::string>() : "";
            item.label = item.title;
            if (truthy(e, "h")) {
                item.header = true;
            } else {
                item.enabled = truthy(e, "e");
                item.checked = truthy(e, "s");
                auto st = e.find("st");
                if (st != e.end() && st->is_string()) {
                    const std::string sub = st->get<std::string>();
                    if (!sub.empty() && utf8_length(sub) <= kMaxSubtitle)
                        item.label = item.title + " \u00B7 " + sub;
                }
                auto sub = e.find("sub");
                if (sub != e.end() && sub->is_array()) {
                    item.submenu = true;
                    item.children = tv_build(*sub, item.path);
                }
            }
        }
        menu.push_back(std::move(item));
    }
    return menu;
}

bool tv_dock_parse(const std::string &text, std::vector<tv_dock_item> *out) {
    if (text.empty() || text.size() > kMaxFile || nesting(text) > kMaxDepth)
        return false;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object())
        return false;
    auto items = doc.find("items");
    if (items == doc.end() || !items->is_array())
        return false;
    *out = tv_build(*items, "");
    return true;
}

bool tv_dock_menu_init(struct tv_dock_menu *dm) {
    const char *serial = getenv("BRISKO_SERIAL");
    const char *dir = getenv("BRISKO_DEV_DIR");
    if (!serial || !*serial || !dir || !*dir)
        return false;
    dm->serial = serial;
    dm->file = std::string(dir) + "/dockmenu.json";
    // The launcher entry is matched through the window's class and desktop-file name.
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", TV_DOCK_APP_ID);
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", TV_DOCK_APP_ID);
    return true;
}

bool tv_dock_menu_start(struct tv_dock_menu *dm) {
    int r = sd_bus_open_user(&dm->bus);
    if (r < 0) {
        LOGW("Dock menu: no session bus (%s)", strerror(-r));
        return false;
    }
    r = sd_bus_add_object_vtable(dm->bus, nullptr, TV_DOCK_MENU_PATH, "com.canonical.dbusmenu", kMenuVtable, dm);
    if (r >= 0) {
        const std::string name = "com.brisko.tessview.pid" + std::to_string(getpid());
        r = sd_bus_request_name(dm->bus, name.c_str(), 0);
    }
    if (r >= 0)
        r = sd_bus_emit_signal(dm->bus, "/com/brisko/tessview", "com.canonical.Unity.LauncherEntry", "Update",
                               "sa{sv}", "application://" TV_DOCK_APP_ID ".desktop", 1, "quicklist", "s",
                               TV_DOCK_MENU_PATH);
    if (r < 0) {
        LOGW("Dock menu: could not export the menu (%s)", strerror(-r));
        dm->bus = sd_bus_flush_close_unref(dm->bus);
        return false;
    }
    dm->thread = std::thread(run, dm);
    return true;
}

void tv_dock_menu_stop(struct tv_dock_menu *dm) { dm->stopped = true; }

void tv_dock_menu_join(struct tv_dock_menu *dm) {
    if (dm->thread.joinable())
        dm->thread.join();
}

void tv_dock_menu_destroy(struct tv_dock_menu *dm) {
    if (dm->bus)
        dm->bus = sd_bus_flush_close_unref(dm->bus);
}
