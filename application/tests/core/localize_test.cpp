#include "FMLocalize.h"
#include "FMTestSupport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

TEST(Format, PlaceholdersAreFilledInOnePass) {
    struct Case {
        QString format;
        std::initializer_list<FMArg> args;
        QString expected;
    };
    const Case cases[] = {
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"%2$@ before %1$@", {"first", "second"}, "second before first"},
        {"%d files, %ld bytes, %lu left", {3, 4096L, 7UL}, "3 files, 4096 bytes, 7 left"},
        {"asked again in %.0f s", {3.6}, "asked again in 4 s"},
        {"100%% of %@", {"N500"}, "100% of N500"},
        // Text brought in by an argument is never scanned again.
        {"%1$@ is on %2$@", {"Evil %2$@ %@ %d", "Wi-Fi"}, "Evil %2$@ %@ %d is on Wi-Fi"},
        {"%@ %@", {"only one"}, "only one "},
        {"%@ has %@%%", {"battery", 80}, "battery has 80%"},
        {"trailing %", {}, "trailing %"},
        {"odd %q and %5", {}, "odd %q and %5"},
        // Widths, flags and precision; every later argument stays in its place.
        {"[%5d][%-5d][%05d][%+d]", {42, 42, 42, 5}, "[   42][42   ][00042][+5]"},
        {"%02x:%02X then %@", {10, 255, "next"}, "0a:FF then next"},
        {"%x %lx %u", {-1, -1L, -1}, "ffffffff ffffffffffffffff 4294967295"},
        {"%.1f%% at %6.2f", {87.25, 3.14159}, "87.2% at   3.14"},
        {"%i|%c%c|%o", {7, 66, "Zulu", 8}, "7|BZ|10"},
        {"[%8@][%-6s][%.3@]", {"N500", "ab", "Navigator"}, "[    N500][ab    ][Nav]"},
        {"%2$5d|%1$-4@|%2$x", {"id", 26}, "   26|id  |1a"},
        {"%lld and %zu", {9000000000LL, 12UL}, "9000000000 and 12"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMFormat(c.format, c.args), c.expected) << c.format.toStdString();
}

// Numbers from tables and devices that no int or long long holds: nothing overflows or wraps,
// no precision asks for more than a double has, and no number outside a long long's range is
// converted to one.
TEST(Format, HugePositionsPrecisionsAndNumbersStayDefined) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        QString format;
        std::initializer_list<FMArg> args;
        QString expected;
    };
    const Case cases[] = {
        // Not a position any table means: left as text, never wrapped round to argument 1.
        {"[%9999999999$@]", {"a"}, "[%9999999999$@]"},
        {"[%4294967297$@]", {"a"}, "[%4294967297$@]"},
        {"%@|%@|%@|%@", {1e60, inf, -inf, std::nan("")}, "1e+60|inf|-inf|nan"},
        {"%@", {-9223372036854775808.0}, "-9223372036854775808"},
        {"%@", {9223372036854775808.0}, "9.22337e+18"},
        {"%lld", {5e18}, "5000000000000000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMFormat(c.format, c.args), c.expected) << c.format.toStdString();
    // Integer conversions of such numbers are defined too (clamped; infinities and NaN as 0).
    EXPECT_EQ(FMFormat("%lld|%d", {1e60, std::nan("")}), "9200000000000000000|0");
    // A precision of a billion: as many digits as a double can carry, not gigabytes.
    for (const char *f : {"%.9999999999f", "%.999999999f"}) {
        QString out = FMFormat(f, {1.5});
        EXPECT_TRUE(out.startsWith("1.5")) << f;
        EXPECT_LE(out.size(), 80) << f;
    }
}

TEST(StringsTable, ParsesCommentsEscapesAndSkipsBrokenEntries) {
    auto t = FMParseStrings(
        "\xEF\xBB\xBF/* header */\n"
        "\"a\" = \"A\";\n"
        "// line comment \"b\" = \"no\";\n"
        "\"quote\" = \"say \\\"hi\\\"\\n\\tnow \\\\ done\";\n"
        "\"uni\" = \"Wi\\U2011Fi\";\n"
        "\"broken\" = \"no semicolon\"\n"
        "\"after\" = \"still read\";\n"
        "bare_key = \"bare\";\n"
        "\"self\";\n");
    EXPECT_EQ(t.value("a"), "A");
    EXPECT_FALSE(t.contains("b"));
    EXPECT_EQ(t.value("quote"), "say \"hi\"\n\tnow \\ done");
    EXPECT_EQ(t.value("uni"), QString::fromUtf8("Wi\u2011Fi"));
    EXPECT_FALSE(t.contains("broken"));
    EXPECT_EQ(t.value("bare_key"), "bare");
    EXPECT_EQ(t.value("self"), "self");
    // The entry after a broken one is lost with it up to the next ';': "after" is swallowed.
    EXPECT_FALSE(t.contains("after"));
}

class Localization : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        res = root + "/Resources";
        table("en", "\"both\" = \"Both (en)\";\n\"onlyEn\" = \"English only\";\n"
                    "\"same\" = \"Same (en)\";\n\"fmt\" = \"%1$@ on %2$@\";\n");
        table("de", "\"both\" = \"Beide\";\n\"same\" = \"same\";\n\"fmt\" = \"%2$@: %1$@\";\n");
        table("pt-BR", "\"both\" = \"Ambos\";\n");
        fs::create_directories(res + "/Base.lproj");
    }
    void table(const std::string &lang, const std::string &text) {
        fs::create_directories(res + "/" + lang + ".lproj");
        FMWriteFile(res + "/" + lang + ".lproj/Localizable.strings", text);
    }
    FMLocalization loc(QStringList preferred) {
        return FMLocalization(QString::fromStdString(res), preferred);
    }
    std::string res;
};

TEST_F(Localization, LanguageIsTheFirstPreferredOneTheBundleHas) {
    EXPECT_EQ(loc({}).localizations(), (QStringList{"de", "en", "pt-BR"}));
    struct Case {
        QStringList preferred;
        QString language;
    } cases[] = {
        {{"de-DE", "en"}, "de"}, {{"fr-FR", "de"}, "de"}, {{"pt_BR"}, "pt-BR"},
        {{"PT-br"}, "pt-BR"},    {{"fr"}, "en"},         {{}, "en"},
        {{"Base"}, "en"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(loc(c.preferred).language(), c.language) << c.preferred.join(",").toStdString();
}

TEST(LanguageMatch, ExactTagThenScriptThenLanguageThenEnglish) {
    const QStringList bundle = {"de", "en", "pt-BR", "sr-Latn", "zh-Hans", "zh-Hant"};
    struct Case {
        QStringList preferred;
        QString language;
    } cases[] = {
        {{"zh-Hant-TW"}, "zh-Hant"}, {{"zh-Hans-CN"}, "zh-Hans"}, {{"zh-TW"}, "zh-Hant"},
        {{"zh-HK"}, "zh-Hant"},      {{"zh_CN"}, "zh-Hans"},      {{"zh"}, "zh-Hans"},
        {{"sr-Latn-RS"}, "sr-Latn"}, {{"sr-RS"}, "en"},  // Cyrillic Serbian is not Latin
        {{"de-AT", "zh-Hant"}, "de"}, {{"pt-PT"}, "pt-BR"}, {{"fr-FR", "zh-MO"}, "zh-Hant"},
        {{"ja", "ko"}, "en"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMMatchLanguage(c.preferred, bundle), c.language) << c.preferred.join(",").toStdString();
    // A plain "zh" table is Simplified: a Traditional reader does not get it.
    EXPECT_EQ(FMMatchLanguage({"zh-Hant-TW"}, {"en", "zh"}), "en");
    EXPECT_EQ(FMMatchLanguage({"zh-CN"}, {"en", "zh"}), "zh");
}

TEST_F(Localization, LookupFallsBackToEnglishThenTheKey) {
    auto de = loc({"de-DE"});
    EXPECT_EQ(de.text("both"), "Beide");
    EXPECT_EQ(de.text("onlyEn"), "English only");
    EXPECT_EQ(de.text("nowhere"), "nowhere");
    // A translation equal to its key is a translation, not a missing entry.
    EXPECT_EQ(de.text("same"), "same");
    EXPECT_EQ(FMFormat(de.text("fmt"), {"N500", "%1$@"}), "%1$@: N500");

    auto en = loc({"en"});
    EXPECT_EQ(en.text("both"), "Both (en)");
    EXPECT_EQ(en.text("same"), "Same (en)");

    auto none = FMLocalization(QString::fromStdString(root + "/nothing"), {"de"});
    EXPECT_EQ(none.language(), "en");
    EXPECT_EQ(none.text("both"), "both");
    // No bundle at all: not even tables of the working folder count.
    ASSERT_EQ(chdir(res.c_str()), 0);
    auto outside = FMLocalization(QString(), {"de"});
    EXPECT_TRUE(outside.localizations().isEmpty());
    EXPECT_EQ(outside.text("both"), "both");
}

TEST_F(Localization, ConcurrentFirstLookupsAgree) {
    auto de = loc({"de"});
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (de.text("onlyEn") != "English only" || de.text("both") != "Beide")
                ++wrong;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Localization, PickTakesTheRunningLanguageThenEnglish) {
    auto de = loc({"de"});
    using nlohmann::json;
    EXPECT_EQ(de.pick(json{{"de", "Hallo"}, {"en", "Hello"}}), "Hallo");
    EXPECT_EQ(de.pick(json{{"de", ""}, {"en", "Hello"}}), "Hello");
    EXPECT_EQ(de.pick(json{{"de", 5}, {"en", "Hello"}}), "Hello");
    EXPECT_EQ(de.pick(json{{"en", "Hello"}}), "Hello");
    EXPECT_EQ(de.pick(json{{"de", "Hallo"}}), "Hallo");
    EXPECT_EQ(de.pick(json{{"fr", "Salut"}}), std::nullopt);
    EXPECT_EQ(de.pick(json{{"en", 3}}), std::nullopt);
    EXPECT_EQ(de.pick(json::array({"de"})), std::nullopt);
    EXPECT_EQ(loc({"en"}).pick(json{{"de", "Hallo"}, {"en", "Hello"}}), "Hello");
}
