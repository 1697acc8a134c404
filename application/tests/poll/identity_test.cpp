// The readings of adb output: device list, identity probe, headset short names, Android names,
// marketing-model short names and the name cut.
#include "FMDelegate.h"
#include "FMIdentity.h"

#include <gtest/gtest.h>

namespace {

std::string s(const QString &q) { return q.toStdString(); }

}  // namespace

TEST(DeviceList, KeepsPlainSerialsWithTheirLastStateAndSkipsEverythingElse) {
    // The first field is the serial and the last one the state. "ser ial device" therefore gives
    // "ser" with "device", and the VT1 line gives "usb:1-1", not "device". Network addresses, _tcp
    // service names, serials with a slash, a double dot or a leading dot, and a line without a
    // state are dropped. So is "Listed", although it consists of letters only.
    const QString out = QStringLiteral(
        "* daemon not running; starting now at tcp:5037\n"
        "* daemon started successfully\n"
        "List of devices attached\n"
        "MPA2240100123\tdevice\n"
        "R3CN70ABCDE    unauthorized\n"
        "emulator-5554\toffline\n"
        "127.0.0.1:40123\tdevice\n"
        "adb-R3CN-xyz._adb-tls-connect._tcp\tdevice\n"
        "adb-R3CN._tcp\tdevice\n"
        "a..b\tdevice\n"
        "a/b\tdevice\n"
        ".hidden\tdevice\n"
        "..\tdevice\n"
        "Listed\tdevice\n"
        "ser ial\tdevice\n"
        // Only ASCII white space separates fields; a no-break space is part of one, except at
        // either end of the line.
        "\u00a0VT1\vdevice\fusb:1-1\u00a0\n"
        "nb\u00a0sp\tdevice\n"
        "lonely\n"
        "\n"
        "emulator-5554\tdevice\r\n");
    const QHash<QString, QString> states = FMParseAdbDevices(out);
    const QHash<QString, QString> expected = {
        {"MPA2240100123", "device"},
        {"R3CN70ABCDE", "unauthorized"},
        {"emulator-5554", "device"},        // a later line replaces an earlier one
        {"ser", "device"},
        {"VT1", "usb:1-1"},
    };
    // The whole maps are compared, so a serial that should have been skipped fails the test as
    // surely as a missing one. The last input line ends in a carriage return, which must not stay
    // in the state.
    EXPECT_EQ(states, expected);
}

TEST(IdentityProbe, ParsesFieldsAndThePhysicalSizeLine) {
    // Fields may have spaces or a carriage return around them. The size line is stored whole under
    // W, and the override size must not replace it.
    const auto f = FMParseIdentity(QStringLiteral(
        "M=RealWear\r\nD=T21G\n  S=30  \nB=1\nPhysical size: 1280x720\nOverride size: 854x480\n"
        "X\n=zz\n/system/bin/sh: wm: inaccessible\n"));
    EXPECT_EQ(s(f.value('M')), "RealWear");
    EXPECT_EQ(s(f.value('D')), "T21G");
    EXPECT_EQ(s(f.value('S')), "30");
    EXPECT_EQ(s(f.value('B')), "1");
    EXPECT_EQ(s(f.value('W')), "Physical size: 1280x720");
    // Five means M, D, S, B and W: the bare "X", the line without a key and the shell's error
    // message add nothing.
    EXPECT_EQ(f.size(), 5);
    EXPECT_FALSE(FMParseIdentity("M=\nD=\nB=\n").contains('M')) << "an empty value is no field";
}

TEST(IdentityProbe, HeadsetShortNamesFollowTheRulesInOrder) {
    // A null expected value means that no headset rule applies. For T21G only the 1280x720 size
    // line gives N520; another size or none gives N500. An unlisted model of this maker gets "RW "
    // before it. For vuzix the maker's name is cut from the front of the model in any case, so "
    // vUZIX Blade 2 " gives "Blade 2", but a model that is nothing else gives "Vuzix".
    struct Case {
        const char *maker, *model, *size, *expected;
    } cases[] = {
        {"realwear", "T21G", "Physical size: 1280x720", "N520"},
        {"realwear", "T21G", "Physical size: 854x480", "N500"},
        {"realwear", "T21G", "", "N500"},
        {"realwear", "A31G", "", "Arc 3"},
        {"realwear", "T1100S", "", "HMT-1Z1"},
        {"realwear", "T1200G", "", "HMT-1"},
        {"realwear", "T1100G", "", "HMT-1"},
        {"realwear", "T1300G", "", "RW T1300G"},
        {"realwear inc.", "t21g", "", "RW t21g"},  // models are compared exactly
        {"vuzix", "Vuzix M400", "", "M400"},
        {"vuzix", "M4000", "", "M4000"},
        {"vuzix corporation", " vUZIX Blade 2 ", "", "Blade 2"},
        {"vuzix", "VUZIX", "", "Vuzix"},
        {"vuzix", "T21G", "Physical size: 1280x720", "T21G"},  // the maker's rule comes first
        {"moziware", "cimo", "", "c\u0131m\u014D"},
        {"samsung", "SM-S911B", "", nullptr},
        {"", "T21G", "", nullptr},
    };
    for (const auto &c : cases) {
        const QString got = FMHeadsetShortName(c.maker, c.model, c.size);
        // A null string is asked for, not just an empty one: it tells "not a headset" apart from a
        // name.
        if (c.expected)
            EXPECT_EQ(s(got), c.expected) << c.maker << " " << c.model;
        else
            EXPECT_TRUE(got.isNull()) << c.maker << " " << c.model << " gave " << s(got);
    }
}

namespace {

// Builds the name command's output from a few chosen values. A key that is not in the list below
// is silently left out, so a new property has to be added there too. The default device name
// "null" stands for one that is not set.
QString props(std::initializer_list<std::pair<const char *, const char *>> values,
              const char *dn = "null") {
    // The command prints every property, empty when unset, and the device name last.
    QString out;
    for (const char *key : {"ro.product.brand", "ro.product.manufacturer", "ro.product.marketname",
                            "ro.product.vendor.marketname", "ro.config.marketing_name",
                            "ro.vendor.oplus.market.name", "ro.product.model"}) {
        QString value;
        for (const auto &[k, v] : values)
            if (QString(k) == key)
                value = v;
        // Unset properties still get a line with nothing after the equals sign, which lets a test
        // fill one in by replacing that line.
        out += QString(key) + "=" + value + "\n";
    }
    return out + "dn=" + dn + "\n";
}

}  // namespace

TEST(AndroidName, DisplayAndShortNamesFromTheProperties) {
    // A device name is used when it reads like a model, as "Galaxy S23" does, while "Anna's phone"
    // gives way to the model. A brand of "null" counts as unset and the manufacturer steps in. The
    // brand is put in front unless the name already starts with it in any case, so "Google Pixel 8
    // Pro" is not doubled. Where the market name is just the brand, the short name comes from the
    // model. Separators are replaced in the display name only: "Pad: 10/11" keeps them in its
    // short form.
    struct Case {
        QString output;
        const char *name, *shortName;
    } cases[] = {
        {props({{"ro.product.brand", "samsung"}, {"ro.product.marketname", "Galaxy S23"},
                {"ro.product.model", "SM-S911B"}}),
         "Samsung Galaxy S23", "S23"},
        {props({{"ro.product.brand", "samsung"}, {"ro.product.model", "SM-S911B"}}, "Galaxy S23"),
         "Samsung Galaxy S23", "S23"},
        {props({{"ro.product.brand", "samsung"}, {"ro.product.model", "SM-S911B"}}, "Anna's phone"),
         "Samsung SM-S911B", "SM-S911B"},
        {props({{"ro.product.brand", "Google"}, {"ro.product.model", "Pixel 8"}}),
         "Google Pixel 8", "Pixel 8"},
        {props({{"ro.product.brand", "google"}, {"ro.product.marketname", "Google Pixel 8 Pro"},
                {"ro.product.model", "Pixel 8 Pro"}}),
         "Google Pixel 8 Pro", "Pixel 8 Pro"},
        {props({{"ro.product.brand", "null"}, {"ro.product.manufacturer", "one plus"},
                {"ro.vendor.oplus.market.name", "OnePlus 12"}, {"ro.product.model", "CPH2581"}}),
         "One Plus OnePlus 12", "OnePlus 12"},
        {props({{"ro.product.model", ""}}), "Android", ""},
        // 15 units of short name with a model of 9: the model; with a model of 14: 12 units.
        {props({{"ro.product.brand", "Acme"}, {"ro.product.marketname", "Tablet Fifteen!"},
                {"ro.product.model", "AC-123456"}}),
         "Acme Tablet Fifteen!", "AC-123456"},
        {props({{"ro.product.brand", "Acme"}, {"ro.product.marketname", "Tablet Fifteen!"},
                {"ro.product.model", "AC-12345678901"}}),
         "Acme Tablet Fifteen!", "Tablet Fifte"},
        {props({{"ro.product.brand", "Acme"}, {"ro.product.marketname", "Acme"},
                {"ro.product.model", "A1"}}),
         "Acme", "A1"},
        {props({{"ro.product.brand", "Acme"}, {"ro.product.marketname", "Pad: 10/11"},
                {"ro.product.model", "P10"}}),
         "Acme Pad- 10-11", "Pad: 10/11"},
    };
    for (const auto &c : cases) {
        const auto rec = FMAndroidNameFromOutput(c.output);
        // Stops the test here, since the lines below dereference the record.
        ASSERT_TRUE(rec.has_value()) << c.name;
        EXPECT_EQ(s(rec->value("name").toString()), c.name);
        EXPECT_EQ(s(rec->value("short").toString()), c.shortName) << c.name;
    }
    // Output without any property line gives no record. That differs from the case above in which
    // all properties are present but empty, which gives "Android".
    EXPECT_FALSE(FMAndroidNameFromOutput("error: device offline\n").has_value());
    EXPECT_FALSE(FMAndroidNameFromOutput("").has_value());
}

TEST(AndroidName, ALongDisplayNameIsCutToFortyUnitsAtACharacterBoundary) {
    const QString market = QString(50, u'x');
    // The market name is set by replacing its empty line, because props() takes C strings only. It
    // starts with the brand "x", so nothing is put before it and the cut alone decides the result.
    auto rec = FMAndroidNameFromOutput(
        props({{"ro.product.brand", "x"}, {"ro.product.model", "M"}}).replace(
            "ro.product.marketname=\n", "ro.product.marketname=" + market + "\n"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->value("name").toString(), QString(40, u'x'));

    // 39 units, then a character of two units (a surrogate pair): it does not fit whole.
    const QString emoji = QString(39, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + "bb";
    // The pair takes units 39 and 40, counted from zero. A plain cut after 40 units would keep its
    // first half, an invalid string, so the cut moves back to 39.
    EXPECT_EQ(FMCutName(emoji), QString(39, u'a'));
    // e + combining acute at 39-40: the pair stays together or goes together.
    const QString combining = QString(39, u'a') + QString::fromUtf8("e\xCC\x81") + "b";
    // No surrogates are involved here: a plain cut would leave a valid string ending in a bare
    // "e". The cut therefore has to respect whole visible characters, not only code points.
    EXPECT_EQ(FMCutName(combining), QString(39, u'a'));
    // Forty is the last length that passes unchanged; 45 units lose five.
    EXPECT_EQ(FMCutName(QString(40, u'a')), QString(40, u'a'));
    EXPECT_EQ(FMCutName(QString(45, u'a')), QString(40, u'a'));
}

TEST(ShortFromModel, TableThenPrefixesElseNone) {
    // Full names from the table come first, so Navigator 500 gives "N500", while the unlisted
    // Navigator 600 falls to the prefix rule and becomes "RW Navigator 600". Matching is exact in
    // case. "Vuzix" alone gives null here, unlike in FMHeadsetShortName().
    struct Case {
        const char *model, *expected;
    } cases[] = {
        {"RealWear Arc 3", "Arc 3"},
        {"RealWear HMT-1", "HMT-1"},
        {"RealWear HMT-1Z1", "HMT-1Z1"},
        {"RealWear Navigator 500", "N500"},
        {"RealWear Navigator 520", "N520"},
        {"m\u014Dziware c\u0131m\u014D", "c\u0131m\u014D"},
        {"Vuzix M400", "M400"},
        {"RealWear Navigator 600", "RW Navigator 600"},
        {"realwear navigator 500", nullptr},
        {"Pixel 8", nullptr},
        {"Vuzix", nullptr},
    };
    for (const auto &c : cases) {
        // The model strings hold characters outside ASCII, so both they and the expected values
        // are decoded as UTF-8.
        const QString got = FMDelegate::shortFromModel(QString::fromUtf8(c.model));
        if (c.expected)
            EXPECT_EQ(got, QString::fromUtf8(c.expected)) << c.model;
        else
            EXPECT_TRUE(got.isNull()) << c.model;
    }
}

TEST(SafeName, SeparatorsAndControlsBecomeHyphensAndEndsAreTrimmed) {
    EXPECT_EQ(s(FMSafeName("a/b:c\\d\te")), "a-b-c-d-e");
    // Spaces, dots and hyphens are trimmed from the ends in any mixture, while the space inside
    // the name stays.
    EXPECT_EQ(s(FMSafeName(" .-Pixel 8-. ")), "Pixel 8");
    // The slash first becomes a hyphen, giving "..-..", and trimming then leaves nothing. An empty
    // result falls back to "Headset", so a caller never gets an empty name or a path to a parent
    // folder from this input.
    EXPECT_EQ(s(FMSafeName("../..")), "Headset");
    EXPECT_EQ(s(FMSafeName("")), "Headset");
}
