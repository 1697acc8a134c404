// The Vuzix link store against a real Secret Service: gnome-keyring-daemon, unlocked for the
// test, on a private session bus that activates nothing by itself.
#include "FMKeyringFixture.h"
#include "FMTestSupport.h"

#include "wireless/FMVuzixLinks.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

namespace {

// Tests the link store in two parts: the parsing of links and headset answers, which needs no bus,
// and storage by serial in a Secret Service. The storage tests share the Keychain fixture and
// differ in whether they start the keyring. kLink is the usual value and kOther the one that
// replaces it.
const FMVzxLink kLink{"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23", "ABEiM0RVZneImaq7zN3u/w=="};
const FMVzxLink kOther{"0f6c3e5d-1111-4222-8333-444455556666", "/////////////////////w=="};

}  // namespace

TEST(VuzixLinks, ValidationAndHelperAnswers) {
    EXPECT_EQ(FMVzxValidLink("5B0E1C2A-9D4F-4E3B-8A61-2F7C9D0E1A23", kLink.key), kLink);  // stored lower case
    EXPECT_EQ(FMVzxKeyBytes(kLink), QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    struct Case {
        // The key must be base64 of exactly 16 bytes and the uid a bare UUID with nothing after
        // it.
        const char *uid, *key;
    } bad[] = {
        {"not-a-uuid", "ABEiM0RVZneImaq7zN3u/w=="},
        {"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23", "ABEiM0RVZneImaq7zN3u"},      // 15 bytes
        {"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23", "ABEiM0RVZneImaq7zN3u/wA="},  // 17 bytes
        {"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23", "ABEiM0RVZneImaq7zN3u/w=;"},
        {"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23; rm", "ABEiM0RVZneImaq7zN3u/w=="},
    };
    for (const auto &c : bad)
        EXPECT_FALSE(FMVzxValidLink(c.uid, c.key)) << c.uid << " " << c.key;

    const QString out = "Broadcasting: Intent { act=x }\nBroadcast completed: result=1, data=\"vzx=%1\"\n";
    // Two optionals, one in the other: the outer says whether the answer was understood, the inner
    // whether the headset has a link. "none" is thus a valid answer without a link, while the junk
    // below leaves the outer one empty.
    auto link = FMVzxParseHelperAnswer(out.arg("5B0E1C2A-9D4F-4E3B-8A61-2F7C9D0E1A23 " + kLink.key));
    ASSERT_TRUE(link && *link);
    EXPECT_EQ(**link, kLink);
    auto none = FMVzxParseHelperAnswer(out.arg("none"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (const QString &junk : {out.arg("a b c"), out.arg(kLink.uid + " ABEiM0RVZneImaq7zN3u"),
                                out.arg(kLink.uid), QString("Broadcast completed: result=0"),
                                QString("data=\"vzx=none")})
        EXPECT_FALSE(FMVzxParseHelperAnswer(junk)) << junk.toStdString();
}

TEST_F(Keychain, SetGetReplaceRemove) {
    startKeyring();
    QString err;
    EXPECT_FALSE(FMVzxLinkGet("SER1", &err));
    EXPECT_EQ(err, "");  // no item is no error
    ASSERT_TRUE(FMVzxLinkSet("SER1", kLink, &err)) << err.toStdString();
    EXPECT_EQ(FMVzxLinkGet("SER1"), kLink);
    EXPECT_FALSE(FMVzxLinkGet("SER2"));
    // Setting a serial that already has an item replaces it, so the next read gives kOther alone.
    ASSERT_TRUE(FMVzxLinkSet("SER1", kOther, &err)) << err.toStdString();
    EXPECT_EQ(FMVzxLinkGet("SER1"), kOther);
    EXPECT_TRUE(FMVzxLinkRemove("SER1", &err)) << err.toStdString();
    EXPECT_FALSE(FMVzxLinkGet("SER1"));
    EXPECT_TRUE(FMVzxLinkRemove("SER1"));  // already gone
    // Nothing of the key reached the support or state folders in the clear.
    for (const char *dir : {"/data", "/state", "/cache", "/config"}) {
        // grep -l prints the names of files containing the key's text, so empty output means no
        // match.
        QProcess grep;
        grep.start("grep", {"-rl", kLink.key, QString::fromStdString(root + dir)});
        grep.waitForFinished();
        EXPECT_TRUE(grep.readAll().isEmpty()) << dir;
    }
}

TEST_F(Keychain, NoSecretServiceIsAClearError) {
    QString err;
    // startKeyring() was not called and the bus configuration names no service directory, so
    // nothing can answer for the Secret Service. Storing must then fail with a reason, and reading
    // must give no link.
    EXPECT_FALSE(FMVzxLinkSet("SER1", kLink, &err));
    EXPECT_FALSE(err.isEmpty());
    std::cerr << "error without a Secret Service: " << err.toStdString() << "\n";
    EXPECT_FALSE(FMVzxLinkGet("SER1"));
}
