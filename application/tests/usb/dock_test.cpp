// The application's side of the dock menu: the file it writes and the clicks it performs.
#include "usb_support.h"

namespace fs = std::filesystem;

namespace {

// A delegate whose per-headset menu is a fixture: a separator at 2, a submenu three levels deep.
class DockDelegate : public FMUSBTestDelegate {
public:
    using FMUSBTestDelegate::FMUSBTestDelegate;
    QStringList performed;
    void one(QObject *s) { performed << "one " + qobject_cast<FMMenuItem *>(s)->representedObject.toString(); }
    void five(QObject *) { performed << "five"; }
    void deep(QObject *) { performed << "deep"; }
    // Builds a new tree on each call, so item pointers from an earlier menu can't be relied on.
    // Top-level positions are header 0, One 1, separator 2, hidden 3, Five 4, No action 5, Level 1
    // 6; the paths and counts in the tests depend on this order.
    FMMenu *headsetMenu(const HeadsetInfo &info) override {
        auto *menu = new FMMenu;
        auto *header = new FMMenuItem(info.value("name").toString());
        header->header = true;
        menu->addItem(header);
        FMMenuItem *one = add("One", static_cast<FMAction>(&DockDelegate::one), menu);
        one->representedObject = info.value("serial");
        // The on state is what shows up as "s":1 in the written file.
        on(one, true);
        auto *sep = new FMMenuItem;
        sep->separator = true;
        menu->addItem(sep);
        auto *hidden = new FMMenuItem("ghost");
        hidden->hidden = true;
        menu->addItem(hidden);
        FMMenuItem *five = add("Five", static_cast<FMAction>(&DockDelegate::five), menu);
        subtitle(five, "a subtitle of 19");
        auto *off = new FMMenuItem("No action");
        menu->addItem(off);
        // Levels 1 to 4: the fourth level's item is written without its submenu.
        FMMenu *level = menu;
        // Each pass hangs a submenu on the new item and descends into it, so Level 1 is at path 6,
        // Level 2 at 6.0 and Level 4 at 6.0.0.0. Deep lands in Level 4's submenu, one step below
        // what gets written.
        for (int depth = 0; depth < 4; ++depth) {
            auto *item = new FMMenuItem(QString("Level %1").arg(depth + 1));
            item->submenu = new FMMenu(QString(), item);
            level->addItem(item);
            level = item->submenu;
        }
        add("Deep", static_cast<FMAction>(&DockDelegate::deep), level);
        return menu;
    }
};

}  // namespace

class Dock : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        dd.setUpSupportFolder();
        fs::create_directories(dd.path("dev/RW1").toStdString());
        // The session entry is what makes events for RW1 count; OTHER never gets one and its
        // events are ignored.
        dd._sessions.insert("RW1", 77);
        dd.infos = {HeadsetInfo{{"serial", "RW1"}, {"target", "RW1"}, {"name", "N500"}}};
    }
    nlohmann::json file() { return nlohmann::json::parse(FMReadFile(dd.path("dev/RW1/dockmenu.json").toStdString())); }
    void click(const QString &path, const QString &title) {
        dd.dockMenuEvent({{"op", "click"}, {"serial", "RW1"}, {"path", path}, {"title", title}});
    }
    DockDelegate dd{nullptr, clock};
};

TEST_F(Dock, OpenWritesTheMenu) {
    dd.dockMenuEvent({{"op", "open"}, {"serial", "RW1"}});
    const std::string text = FMReadFile(dd.path("dev/RW1/dockmenu.json").toStdString());
    // Compared as raw text because a parsed nlohmann::json object sorts its keys and would hide
    // their written order. The 61 characters end just after the "e" of One.
    EXPECT_EQ(text.substr(0, 61), R"({"items":[{"t":"N500","e":0,"s":0,"h":true},{"t":"One","e":1,)");
    const nlohmann::json items = file()["items"];
    // Separators and hidden items keep their slots, so an index in the file is also the index in
    // the menu that a click path uses.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[1]["s"], 1);
    EXPECT_EQ(items[2], nlohmann::json({{"sep", true}}));
    // A hidden item is written as a separator with a hidden mark, and its title stays out of the
    // file.
    EXPECT_EQ(items[3], nlohmann::json({{"hidden", true}, {"sep", true}}));
    EXPECT_EQ(items[4]["st"], "a subtitle of 19");
    EXPECT_EQ(items[5]["e"], 0);
    // items[6] is Level 1, and each further ["sub"][0] goes one level down.
    const nlohmann::json level3 = items[6]["sub"][0]["sub"][0];
    EXPECT_EQ(level3["t"], "Level 3");
    ASSERT_TRUE(level3.contains("sub"));
    const nlohmann::json level4 = level3["sub"][0];
    EXPECT_EQ(level4["t"], "Level 4");
    EXPECT_EQ(level4["e"], 1);
    EXPECT_FALSE(level4.contains("sub"));
}

TEST_F(Dock, ClicksAreMatchedAgainstAFreshMenu) {
    click("1", "One");
    click("4", "Five");  // after the separator at 2 and the hidden item at 3
    EXPECT_EQ(dd.performed, QStringList({"one RW1", "five"}));
    EXPECT_EQ(logLines("Dock menu:"), QStringList({"[RW1] Dock menu: One", "[RW1] Dock menu: Five"}));

    const struct {
        const char *path, *title;
    } gone[] = {
        {"1", "Renamed"},        // the title changed
        {"2", ""},               // a separator
        {"3", "ghost"},          // hidden
        {"5", "No action"},      // no action
        {"0", "N500"},           // a header
        {"6", "Level 1"},        // has a submenu
        {"6.0.0.0", "Level 4"},  // written without its submenu: not a leaf here either
        {"7", "x"}, {"-1", "x"}, {"1.", "One"}, {"a", "x"},
    };
    // Several entries carry the right title for their path, such as "ghost" at 3 or "One" at "1.",
    // so a matching title alone must not be enough.
    for (const auto &g : gone)
        click(g.path, g.title);
    EXPECT_EQ(dd.performed.size(), 2);
    // Each of the 11 refused clicks leaves exactly one log line.
    EXPECT_EQ(logLines("no longer there").size(), std::size(gone));
    EXPECT_EQ(logLines("no longer there").first(), "[RW1] Dock menu: \"Renamed\" is no longer there – nothing done");

    // Malformed or for a device without a session: nothing, not even a log line.
    dd.dockMenuEvent({{"op", "click"}, {"serial", "RW1"}, {"path", 1}, {"title", "One"}});
    dd.dockMenuEvent({{"op", "click"}, {"serial", "OTHER"}, {"path", "1"}, {"title", "One"}});
    dd.dockMenuEvent({{"op", "open"}, {"serial", "OTHER"}});
    EXPECT_EQ(dd.performed.size(), 2);
    // Two performed clicks plus 11 refused ones make 13 lines; the malformed and OTHER events
    // above add none.
    EXPECT_EQ(logLines("Dock menu:").size(), 2 + int(std::size(gone)));
    EXPECT_FALSE(dd.exists("dev/OTHER/dockmenu.json"));
}
