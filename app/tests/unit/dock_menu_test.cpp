#include <gtest/gtest.h>

#include "dock_menu.h"

namespace {

std::vector<tv_dock_item> parse(const std::string &text) {
    std::vector<tv_dock_item> items;
    EXPECT_TRUE(tv_dock_parse(text, &items)) << text;
    return items;
}

}  // namespace

TEST(DockBuild, PathsHiddenSeparatorsHeadersSubtitlesAndSubmenus) {
    const auto items = parse(R"({"items": [
        {"t": "N500", "h": true},
        "not an item",
        {"t": "Screenshot", "e": 1, "s": 0},
        {"sep": true},
        {"hidden": true, "sep": true},
        {"t": "Quality", "e": 1, "st": "twelve chars", "sub": [
            {"t": "High", "e": true, "s": 1},
            {"t": "Standard", "e": 0},
            {"t": "Deeper", "e": 1, "sub": [{"t": "Leaf", "e": 1}]}]},
        {"t": "Battery", "e": 1, "st": "thirteen char"},
        {"e": 1}
    ]})");
    ASSERT_EQ(items.size(), 7u);  // the string is skipped but counted
    EXPECT_TRUE(items[0].header);
    EXPECT_EQ(items[0].label, "N500");
    EXPECT_FALSE(items[0].enabled);
    EXPECT_EQ(items[1].path, "2");
    EXPECT_EQ(items[1].label, "Screenshot");
    EXPECT_TRUE(items[1].enabled);
    EXPECT_FALSE(items[1].checked);
    EXPECT_TRUE(items[2].separator);
    EXPECT_EQ(items[2].path, "3");
    EXPECT_TRUE(items[3].hidden);
    EXPECT_FALSE(items[3].separator);

    const tv_dock_item &quality = items[4];
    EXPECT_EQ(quality.path, "5");
    EXPECT_EQ(quality.label, "Quality \u00B7 twelve chars");
    EXPECT_EQ(quality.title, "Quality");
    EXPECT_TRUE(quality.submenu);
    ASSERT_EQ(quality.children.size(), 3u);
    EXPECT_EQ(quality.children[0].path, "5.0");
    EXPECT_TRUE(quality.children[0].checked);
    EXPECT_TRUE(quality.children[0].enabled);
    EXPECT_EQ(quality.children[1].path, "5.1");
    EXPECT_FALSE(quality.children[1].enabled);
    EXPECT_EQ(quality.children[2].children.at(0).path, "5.2.0");

    // A 13-character subtitle is not shown.
    EXPECT_EQ(items[5].label, "Battery");
    // No title: an empty one.
    EXPECT_EQ(items[6].title, "");
    EXPECT_EQ(items[6].path, "7");
}

TEST(DockBuild, NoMenuForBadFiles) {
    const std::string deep = std::string(17, '[') + std::string(17, ']');
    const std::string ok15 = "{\"items\": " + std::string(14, '[') + std::string(14, ']') + "}";
    std::string big = R"({"items": [{"t": ")" + std::string(1 << 20, 'x') + R"("}]})";
    for (const std::string &text : {std::string(), std::string("{"), std::string("[]"),
                                    std::string(R"({"items": {}})"), std::string(R"({"other": []})"),
                                    "{\"items\": " + deep + "}", big}) {
        std::vector<tv_dock_item> items;
        EXPECT_FALSE(tv_dock_parse(text, &items)) << text.substr(0, 40);
    }
    std::vector<tv_dock_item> items;
    EXPECT_TRUE(tv_dock_parse(ok15, &items));
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(tv_dock_parse(R"({"items": [{"t": ")" + std::string(40, '[') + R"("}]})", &items));
    ASSERT_EQ(items.size(), 1u);
}
