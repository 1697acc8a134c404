/*
 * Checks the two sides of a restart: a real helper process whose successor must wait for its end,
 * and the language menu that asks for a restart. The first test reads a marker file to learn in
 * which state the successor found the old process. The second replaces the restart by a counter,
 * so the test process survives, and follows a choice from the menu to the stored language and back
 * into a newly built menu.
 */
#include "FMDelegate.h"
#include "FMLocalize.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"
#include "platform/FMProcess.h"

#include <QSettings>

#include <sys/wait.h>
#include <unistd.h>

class Relaunch : public FMTestEnv {};

// The new process starts once, after the old one has ended: also while the old one stays a
// zombie because nothing has reaped it yet.
TEST_F(Relaunch, TheNewProcessStartsOnceAfterTheOldOneEndedZombieOrNot) {
    FMTestApp();
    for (bool reapAtOnce : {false, true}) {
        SCOPED_TRACE(reapAtOnce ? "reaped at once" : "left a zombie");
        // A marker for each pass, started-0 and started-1, so the second pass cannot take the
        // first one's file for its own.
        const std::string marker = root + "/tmp/started-" + std::to_string(reapAtOnce);
        FMChild old;
        FMSpawnSpec spec;
        spec.argv = {BM_RELAUNCH_HELPER, marker};
        ASSERT_TRUE(FMSpawn(spec, old));
        int status = 0;
        if (reapAtOnce) {
            // Blocks until the old process has ended. The successor may look just before or just
            // after this reaping, which is why both "Z" and "gone" are accepted below.
            ASSERT_EQ(::waitpid(old.pid, &status, 0), old.pid);
        }
        // In the zombie pass nothing has called waitpid yet, so the successor has to start
        // although the old pid still exists.
        ASSERT_TRUE(FMPumpUntil([&] { return !FMReadFile(marker).empty(); }, 20000));
        if (!reapAtOnce) {
            ASSERT_EQ(::waitpid(old.pid, &status, 0), old.pid);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Started once, and never while the old process ran: a zombie until it was reaped.
        const std::string seen = FMReadFile(marker);
        if (reapAtOnce)
            EXPECT_TRUE(seen == "gone\n" || seen == "Z\n") << seen;
        else
            EXPECT_EQ(seen, "Z\n");
    }
}

namespace {

class LanguageDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    int relaunched = 0;
    QStringList appLocalizations() const override { return {"de", "en", "fr", "pt-BR"}; }
    void relaunchSelf() override { ++relaunched; }
};

// Flattens a menu to text: "* " marks the chosen entry, two spaces the others, and "---" stands
// for a separator.
QStringList titles(FMMenu *menu) {
    QStringList out;
    for (FMMenuItem *i : menu->items())
        out << (i->separator ? QString("---") : (i->state == FMItemState::On ? "* " : "  ") + i->title);
    return out;
}

}  // namespace

TEST_F(Relaunch, ChoosingALanguageRecordsItAndRestartsOnlyWhenNothingIsMirroredOrTheUserAgrees) {
    FMTestApp();
    LanguageDelegate d;
    // Builds the menu anew on each call, so the marks show the choice stored at that moment. The
    // titles are copied out before the local menu goes away.
    auto menuNow = [&] {
        FMMenu menu;
        d.addLanguageMenuTo(&menu);
        return titles(menu.items().first()->submenu);
    };
    auto choose = [&](const QString &code) {
        FMMenuItem item;
        item.representedObject = code;
        d.chooseLanguage(&item);
    };
    // The expected title depends on the machine's own languages, so it is computed with the same
    // matching instead of being written out.
    const QString system = L("menu.languageSystem", {FMDelegate::nativeNameOf(FMMatchLanguage(
                                                        QLocale::system().uiLanguages(), d.appLocalizations()))});
    EXPECT_EQ(menuNow().join(" | ").toStdString(),
              (QStringList{"* " + system, "---", "  Deutsch", "  English", "  Français",
                           "  Português (Brasil)"}).join(" | ").toStdString());

    choose("de");
    EXPECT_EQ(FMOwnLanguageChoice(), QStringList{"de"});
    EXPECT_EQ(d.relaunched, 1);
    // Index 0 is the system's entry and 1 the separator, so the languages start at 2.
    EXPECT_EQ(menuNow().at(2).toStdString(), "* Deutsch");
    EXPECT_EQ(menuNow().at(0).toStdString(), ("  " + system).toStdString());

    // While a session runs the user is asked first; Cancel changes nothing.
    d._sessions.insert("R3CN80", 4242);
    {
        // Answers alerts just within this block; the next block installs its own answerer with the
        // other button.
        FMAlertAnswerer cancel([](FMAlert &a) { a.buttons().last()->click(); });
        choose("fr");
    }
    EXPECT_EQ(FMOwnLanguageChoice(), QStringList{"de"});
    EXPECT_EQ(d.relaunched, 1);
    {
        FMAlertAnswerer restart([](FMAlert &a) { a.buttons().first()->click(); });
        choose("");
    }
    // The empty code leaves an empty list, not a list holding an empty string.
    EXPECT_TRUE(FMOwnLanguageChoice().isEmpty()) << "the system's language again";
    EXPECT_EQ(d.relaunched, 2);
    EXPECT_EQ(menuNow().at(0).toStdString(), ("* " + system).toStdString());
}
