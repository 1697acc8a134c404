#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"
#include "platform/FMDispatch.h"
#include "platform/FMInstances.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"

#include <QPushButton>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

class CopiesDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    QStringList shown;
    void showInFileManager(const QString &path) override { shown << path; }
};

std::string logText() {
    FMLogFlush();
    return FMReadFile(FMPaths::logFile());
}

}  // namespace

class Copies : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d = std::make_unique<CopiesDelegate>();
        d->setUpSupportFolder();
        d->_exitProcess = [this](int status) { exited = status; };
        own = QString::fromStdString(root) + "/opt/Brisko Mirror.app";
        d->_instances = std::make_unique<FMInstanceRegistry>(dir(), FMInstanceInfo{::getpid(), "5.2", own});
    }
    void TearDown() override {
        clearPeers();
        d.reset();
        for (pid_t pid : children)
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                FMSignalChild(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        FMTestEnv::TearDown();
    }
    QString dir() { return QString::fromStdString(root) + "/run/BriskoMirror/instances"; }
    // Another running copy: a process of its own (for its pid) answering on the registry from
    // a thread of its own, as another process would while this one waits for its answer.
    void peer(const QString &version, const QString &bundle, bool quits = true) {
        FMChild c;
        FMSpawnSpec spec;
        spec.argv = {"/bin/sleep", "100"};
        EXPECT_TRUE(FMSpawn(spec, c));
        children.push_back(c.pid);
        const pid_t pid = c.pid;
        peerThread->sync([&] {
            auto p = std::make_unique<FMInstanceRegistry>(dir(), FMInstanceInfo{pid, version, bundle});
            EXPECT_TRUE(p->publish());
            p->onQuitRequest = [this, pid, quits] {
                std::lock_guard g(askedLock);
                quitAsked << pid;
                if (quits) {
                    FMSignalChild(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            };
            peers.push_back(std::move(p));
        });
    }
    void clearPeers() {
        peerThread->sync([&] { peers.clear(); });
    }
    int asked() {
        std::lock_guard g(askedLock);
        return int(quitAsked.size());
    }
    FMQueueRef peerThread = FMThreadQueue("test.peers");
    std::mutex askedLock;
    // A bundle on the disk with its version.
    QString bundleAt(const std::string &path, const char *version) {
        fs::create_directories(path + "/Contents");
        FMWriteFile(path + "/Contents/Info.plist",
                    std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "<key>CFBundleShortVersionString</key><string>") +
                        version + "</string></dict></plist>");
        return QString::fromStdString(path);
    }
    std::unique_ptr<CopiesDelegate> d;
    std::vector<std::unique_ptr<FMInstanceRegistry>> peers;
    std::vector<pid_t> children;
    QString own;
    std::optional<int> exited;
    QList<int> quitAsked;
};

TEST_F(Copies, ANewerRunningCopyMakesThisOneShowItsAlertAndExit) {
    peer("5.10", "/elsewhere/Brisko Mirror.app");  // 5.10 is newer than 5.2
    QStringList alerts;
    FMAlertAnswerer answer([&](FMAlert &a) {
        alerts << a.messageText() + " | " + a.informativeText();
        a.buttons().first()->click();
    });
    d->quitOtherCopies();
    EXPECT_EQ(alerts, QStringList{L("other.newerTitle") + " | " + L("other.newerInfo", {"5.10"})});
    EXPECT_EQ(exited, 0);
    EXPECT_EQ(asked(), 0) << "nothing of the other copy is stopped";
    const std::string log = logText();
    EXPECT_NE(log.find("another copy is running: 5.10 from /elsewhere/Brisko Mirror.app (pid "), std::string::npos);
    EXPECT_NE(log.find("a newer copy is running \u2013 this one quits"), std::string::npos);
}

TEST_F(Copies, OfTwoEqualVersionsTheOneInApplicationsOrWithTheLowerPidStays) {
    struct Case {
        const char *name;
        QString otherBundle;
        bool ownInApps;
        bool thisQuits;
    };
    const QString apps = QString::fromStdString(home) + "/Applications/Brisko Mirror.app";
    for (const Case &c : {Case{"the other in Applications", apps, false, true},
                          Case{"this one in Applications", "/media/usb/Brisko Mirror.app", true, false},
                          // neither: the lower pid stays; the other was started later (higher pid)
                          Case{"neither, the other started later", "/media/usb/Brisko Mirror.app", false, false}}) {
        SCOPED_TRACE(c.name);
        clearPeers();
        exited.reset();
        {
            std::lock_guard g(askedLock);
            quitAsked.clear();
        }
        d->_instances = std::make_unique<FMInstanceRegistry>(
            dir(), FMInstanceInfo{::getpid(), "5.2", c.ownInApps ? apps : own});
        peer("5.2.0", c.otherBundle);  // a missing component counts as 0
        FMAlertAnswerer keep([](FMAlert &a) { a.buttons().last()->click(); });
        d->quitOtherCopies();
        EXPECT_EQ(exited.has_value(), c.thisQuits);
        EXPECT_EQ(asked(), c.thisQuits ? 0 : 1);
    }
}

TEST_F(Copies, AnOlderRunningCopyIsAskedToQuitAndThenOfferedForTheTrash) {
    const QString oldApp = bundleAt(home + "/Applications/Brisko Mirror.app", "4.9");
    peer("4.9", oldApp);
    QStringList alerts;
    FMAlertAnswerer answer([&](FMAlert &a) {
        alerts << a.messageText();
        a.buttons().first()->click();  // move to the Trash
    });
    d->quitOtherCopies();
    EXPECT_FALSE(exited.has_value());
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(alerts, QStringList{L("other.oldTitle")});
    EXPECT_FALSE(fs::exists(oldApp.toStdString()));
    const std::string log = logText();
    EXPECT_NE(log.find("the other copy at " + oldApp.toStdString() + " quit\n"), std::string::npos);
    EXPECT_NE(log.find("other copy moved to the Trash"), std::string::npos);
}

TEST_F(Copies, OlderCopiesOnTheDiskAreOfferedUnlessHiddenOrDeclined) {
    // One in the Applications folder, one in Downloads (shown, not trashed), one in the Trash
    // and one in a Library folder (never offered), one newer (never offered); the last two are
    // found through desktop entries.
    bundleAt(home + "/Applications/Brisko Mirror.app", "5.1");
    const std::string entries = root + "/data/applications";
    fs::create_directories(entries);
    auto entry = [&](const std::string &name, const std::string &bundle) {
        FMWriteFile(entries + "/" + name, "[Desktop Entry]\nType=Application\nX-Brisko-Bundle=" + bundle + "\n");
    };
    const std::string downloads = home + "/Downloads/Brisko Mirror.app";
    bundleAt(downloads, "4.0");
    entry("a.desktop", downloads);
    bundleAt(home + "/.local/share/Trash/files/Brisko Mirror.app", "3.0");
    entry("b.desktop", home + "/.local/share/Trash/files/Brisko Mirror.app");
    bundleAt(home + "/Library/Brisko Mirror.app", "3.0");
    entry("c.desktop", home + "/Library/Brisko Mirror.app");
    bundleAt(home + "/Newer/Brisko Mirror.app", "6.0");
    entry("d.desktop", home + "/Newer/Brisko Mirror.app");

    QStringList alerts;
    auto answer = std::make_unique<FMAlertAnswerer>([&](FMAlert &a) {
        alerts << a.messageText() + " | " + a.buttons().first()->text() + " / " + a.buttons().last()->text();
        a.buttons().last()->click();  // keep, or OK in the protected folder
    });
    d->quitOtherCopies();
    EXPECT_EQ(alerts, (QStringList{
                          L("other.foundTitle") + " | " + L("wallpaper.delete") + " / " + L("other.keep"),
                          L("other.foundTitle") + " | " + L("settings.showInFinder") + " / " + L("button.ok"),
                      }));
    // Both declined: two lines, and neither is offered again.
    EXPECT_EQ(d->read("other_declined"),
              QString::fromStdString(home + "/Applications/Brisko Mirror.app\n" + downloads));
    alerts.clear();
    d->_instances = std::make_unique<FMInstanceRegistry>(dir(), FMInstanceInfo{::getpid(), "5.2", own});
    d->quitOtherCopies();
    EXPECT_TRUE(alerts.isEmpty());

    // The first button in a protected folder shows the copy in the file manager.
    answer.reset();
    d->remove("other_declined");
    d->_instances = std::make_unique<FMInstanceRegistry>(dir(), FMInstanceInfo{::getpid(), "5.2", own});
    FMAlertAnswerer show([&](FMAlert &a) { a.buttons().first()->click(); });
    d->quitOtherCopies();
    EXPECT_EQ(d->shown, QStringList{QString::fromStdString(downloads)});
    EXPECT_TRUE(fs::exists(downloads));
}
