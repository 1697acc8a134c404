// The status menu as it is built when it opens: the device rows, the Wi-Fi cards and the recent
// messages.
#include "usb_support.h"

#include "FMLocalize.h"
#include "FMMenu.h"
#include "FMSilentBrowser.h"
#include "platform/FMServiceBrowser.h"
#include "wireless/FMWifiFinder.h"

namespace {

// A separator comes out as "---", so a stray one shows up in a comparison of the whole list
// instead of vanishing.
QStringList titles(const FMMenu &menu) {
    QStringList out;
    for (const FMMenuItem *item : menu.items())
        out << (item->separator ? QStringLiteral("---") : item->title);
    return out;
}

// Gives the first match in menu order and null when no row has the title. It looks at the top
// level only: rows inside a submenu are not found.
const FMMenuItem *itemTitled(const FMMenu &menu, const QString &title) {
    for (const FMMenuItem *item : menu.items())
        if (item->title == title)
            return item;
    return nullptr;
}

}  // namespace

class StatusMenu : public FMUSBTest {};

TEST_F(StatusMenu, NothingConnectedIsOneDisabledWaitingRow) {
    FMMenu menu;
    d.fillStatusMenu(&menu);
    const FMMenuItem *waiting = itemTitled(menu, L("menu.waiting"));
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(waiting->enabled);
    EXPECT_EQ(itemTitled(menu, L("menu.wifiNoneFound")), nullptr);  // no finder runs
    EXPECT_EQ(titles(menu).first(), L("menu.waiting"));
    EXPECT_EQ(titles(menu).last(), L("menu.quit"));
}

TEST_F(StatusMenu, NoWifiHeadsetIsReportedOnlyAfterTheFinderRan60sOnTheDelegatesClock) {
    // The silent browser keeps the finder without results, so the age of the search alone decides
    // whether the row appears.
    d._finder = std::make_shared<FMWifiFinder>(std::make_unique<FMSilentBrowser>());
    d._finderSince = clock.now();
    // The steps add up: 59 s, then 2 s more, which makes 61 s. The two menus therefore lie on
    // either side of the 60 s limit.
    for (const auto &[after, shown] : {std::pair{59, false}, {2, true}}) {
        clock.advance(std::chrono::seconds(after));
        FMMenu menu;
        d.fillStatusMenu(&menu);
        const FMMenuItem *none = itemTitled(menu, L("menu.wifiNoneFound"));
        EXPECT_EQ(none != nullptr, shown) << after;
        if (none) {
            EXPECT_FALSE(none->enabled);
        }
    }
}

TEST_F(StatusMenu, WifiCardsAreTheListedHeadsetsWithoutSessionOrCableInNameOrder) {
    // Of the four listed headsets two must drop out: MIRRORED because it has an entry in
    // _sessions, CABLED because it has one in _lastUSB.
    d._wifiAvail = {{"RW10", "127.0.0.10:5555"}, {"RW9", "127.0.0.9:5555"},
                    {"MIRRORED", "127.0.0.11:5555"}, {"CABLED", "127.0.0.12:5555"}};
    // Serials and short names both end in 10 and 9, so a plain text sort would put the 10 first.
    d._short = {{"RW10", "N500 10"}, {"RW9", "N500 9"}};
    d._sessions = {{"MIRRORED", 4242}};
    d._lastUSB = {{"CABLED", "device"}};

    FMMenu menu;
    d.fillStatusMenu(&menu);
    QStringList cards;
    // Cards are recognised by their action, not by their title, so the check does not depend on
    // how a card is worded.
    for (const FMMenuItem *item : menu.items())
        if (item->action == &FMDelegate::startWifiSession) {
            cards << item->representedObject.toString();
            EXPECT_EQ(item->subtitle, L("menu.wifiAvailable"));
            EXPECT_EQ(item->image, "wifi");
        }
    // Numbers by value, as a file browser sorts them.
    EXPECT_EQ(cards, QStringList({"RW9", "RW10"}));
    EXPECT_EQ(itemTitled(menu, L("menu.waiting")), nullptr);

    // Opening the menu asks the finder for a refresh on the next round.
    EXPECT_GE(d.finderSoonCalls, 1);
}

TEST_F(StatusMenu, ACardClickStartsThatHeadsetOverWifi) {
    d._wifiAvail = {{"RW1", "127.0.0.21:5555"}};
    // Makes runADB answer both the connect and the serial query for this address. Without it the
    // identity check would not see RW1 there.
    d.answersAt.insert("127.0.0.21:5555", "RW1");
    FMMenu menu;
    d.fillStatusMenu(&menu);
    const FMMenuItem *card = nullptr;
    for (const FMMenuItem *item : menu.items())
        if (item->identifier == "wifi.card.RW1")
            card = item;
    ASSERT_NE(card, nullptr);
    const_cast<FMMenuItem *>(card)->perform();
    // The start may come only after the identity check, so the events are pumped until it is
    // recorded. With `spawn` off, no session script runs.
    ASSERT_TRUE(FMPumpUntil([&] { return !d.started.isEmpty(); }));
    EXPECT_EQ(d.started, QStringList{"RW1 wifi 127.0.0.21:5555"});
}

TEST_F(StatusMenu, MessagesInlineOrBehindTheMutedBellWithLongTextsCut) {
    // The lengths show that the cut is not simply made at 88: a text of 90 stays whole, while one
    // of 100 becomes 88 characters and an ellipsis.
    const QString ninety(90, QChar('a'));
    const QString hundred(100, QChar('b'));
    const QDateTime now = QDateTime::currentDateTime();
    // The first message has no action, so its row must carry "text:" and the uncut text; the
    // second keeps its own action.
    d._messages = {{hundred, now, ""}, {ninety, now, "show:headset-wifi:RW1"}};

    FMMenu shown;
    d.fillStatusMenu(&shown);
    const FMMenuItem *cut = itemTitled(shown, QString(88, QChar('b')) + QChar(0x2026));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->toolTip, hundred);
    EXPECT_EQ(cut->representedObject.toString(), "text:" + hundred);
    const FMMenuItem *whole = itemTitled(shown, ninety);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->representedObject.toString(), "show:headset-wifi:RW1");

    // Notifications off: the three newest of five behind one row, and the badge's flag cleared.
    notifier->status = FMNotifDenied;
    // The new status arrives through the event loop. A menu built before that would still show the
    // messages inline.
    d.refreshNotifStatus();
    ASSERT_TRUE(FMPumpUntil([&] { return d._notifStatus == FMNotifDenied; }));
    d._messages.clear();
    // Counting down puts message 5 at the front, as the list runs from newest to oldest. The times
    // are all equal, so only the position tells the messages apart.
    for (int i = 5; i >= 1; --i)
        d._messages.append({QString("message %1").arg(i), now, ""});
    // Set by hand, so that the false at the end can only come from building the menu.
    d._unreadMsg = true;
    FMMenu muted;
    d.fillStatusMenu(&muted);
    const FMMenuItem *bell = itemTitled(muted, L("menu.messagesN", {QString("3")}));
    ASSERT_NE(bell, nullptr);
    ASSERT_NE(bell->submenu, nullptr);
    EXPECT_EQ(titles(*bell->submenu), QStringList({"message 5", "message 4", "message 3"}));
    EXPECT_FALSE(d._unreadMsg);
}
