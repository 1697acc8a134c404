// The reconciliation of this computer's Vuzix link with the one the helper app holds, against a
// real Secret Service and scripted helper answers.
#include "FMKeyringFixture.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "platform/FMPaths.h"

#include <QCoreApplication>
#include <QDir>

namespace {

class HelperScripted : public FMDelegate {
public:
    QByteArray runADBData(const QStringList &args, double) override {
        std::lock_guard g(lock);
        const QString cmd = args.value(13);
        commands << cmd + (args.contains("uid") ? " " + args.value(args.indexOf("uid") + 1) : QString());
        const QString answer = cmd == "vzx-get" ? get : cmd == "vzx-set" ? set : QString();
        return answer.isNull() ? QByteArray() : ("Broadcast completed: result=0, data=\"vzx=" + answer + "\"").toUtf8();
    }
    std::mutex lock;
    QStringList commands;
    QString get, set;
};

const FMVzxLink kOwn{"5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a23", "ABEiM0RVZneImaq7zN3u/w=="};
const FMVzxLink kTheirs{"0f6c3e5d-1111-4222-8333-444455556666", "/////////////////////w=="};
QString text(const FMVzxLink &l) { return l.uid + " " + l.key; }

}  // namespace

TEST_F(Keychain, ReconciliationWithTheHelper) {
    startKeyring();
    struct Case {
        const char *what;
        std::optional<FMVzxLink> own;
        bool sharedBefore;
        QString get, set;
        std::optional<FMVzxLink> kept;
        bool shared;
        const char *line;  // after "vuzix bluetooth: "; nullptr for none
    } cases[] = {
        {"same link", kOwn, false, text(kOwn), {}, kOwn, true, nullptr},
        {"differs in the key", kOwn, false, kOwn.uid + " " + kTheirs.key, {}, FMVzxLink{kOwn.uid, kTheirs.key}, true,
         "replaced by the shared link"},
        {"learned", std::nullopt, false, text(kTheirs), {}, kTheirs, true, "learned the shared link"},
        {"removed elsewhere", kOwn, true, "none", {}, std::nullopt, false,
         "removed on the headset or another computer – forgotten here"},
        {"moved into the helper", kOwn, false, "none", text(kOwn), kOwn, true, "own link moved into Brisko Helper"},
        {"could not be moved", kOwn, false, "none", QString(), kOwn, false, "own link could not be moved into Brisko Helper"},
        {"no answer", kOwn, false, QString(), {}, kOwn, false, "shared link – no answer from Brisko Helper"},
        {"malformed answer", kOwn, false, "a b c", {}, kOwn, false, "shared link – no answer from Brisko Helper"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString serial = QString("VZ%1").arg(n++);
        HelperScripted d;
        d.setUpSupportFolder();
        QDir().mkpath(d.path("dev/" + serial));
        if (c.own) {
            ASSERT_TRUE(FMVzxLinkSet(serial, *c.own));
            d.write("1", FMDelegate::devKey(serial, "vzx_linked"));
            d.write("1", FMDelegate::devKey(serial, "vzx_bt"));
        }
        if (c.sharedBefore)
            d.write("1", FMDelegate::devKey(serial, "vzx_shared"));
        d.get = c.get;
        d.set = c.set;
        // Over Wi-Fi, so that no cable check runs.
        d.vzxSync(HeadsetInfo{{"serial", serial}, {"target", "10.0.0.2:37123"}});
        QCoreApplication::processEvents();
        FMLogFlush();
        const QString log = QString::fromStdString(FMReadFile(FMPaths::logFile()));
        EXPECT_EQ(FMVzxLinkGet(serial), c.own && c.get.isNull() ? c.own : c.kept);
        if (!c.get.isNull() && FMVzxParseHelperAnswer("data=\"vzx=" + c.get + "\"")) {
            EXPECT_EQ(d.vzxLinked(serial), c.kept.has_value());
            EXPECT_EQ(d.exists(FMDelegate::devKey(serial, "vzx_shared")), c.shared || (c.sharedBefore && c.kept));
            if (!c.kept) {
                EXPECT_FALSE(d.exists(FMDelegate::devKey(serial, "vzx_bt")));
                EXPECT_FALSE(d._vzxLinks.contains(serial));
            }
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(QString("vuzix bluetooth: ") + c.line + "\n")) << log.toStdString();
        }
        const bool sends = c.get == "none" && c.own && !c.sharedBefore;
        const QStringList expected = sends ? QStringList{"vzx-get", "vzx-set " + c.own->uid} : QStringList{"vzx-get"};
        EXPECT_EQ(d.commands, expected);
        FMVzxLinkRemove(serial);
    }
}
