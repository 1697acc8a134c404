#include "FMAlert.h"
#include "FMLocalize.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"
#include "platform/FMInstallEnvironment.h"
#include "platform/FMInstances.h"

#include <QPushButton>
#include <QSettings>

#include <unistd.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// A system of paths and versions, recording every step of a move.
class FakeInstall : public FMInstallEnvironment {
public:
    QString bundle, launched, mount, homeDir = "/home/u";
    std::map<QString, QString> versions;  // bundle -> version
    QStringList writableFolders;
    QStringList steps;
    bool failCopy = false;
    QString currentBundle() override { return bundle; }
    QString launchPath() override { return launched.isEmpty() ? bundle : launched; }
    QString diskImageMount(const QString &) override { return mount; }
    QString home() override { return homeDir; }
    bool writable(const QString &f) override { return writableFolders.contains(f); }
    bool makeFolder(const QString &f) override {
        steps << "mkdir " + f;
        if (!writableFolders.contains(f))
            writableFolders << f;
        return true;
    }
    bool exists(const QString &p) override { return versions.count(p) > 0; }
    QString versionAt(const QString &b) override { return versions.count(b) ? versions[b] : QString(); }
    bool copyBundle(const QString &from, const QString &to, QString *error) override {
        steps << "copy " + from + " -> " + to;
        if (failCopy) {
            *error = "disk full";
            return false;
        }
        versions[to] = versions[from];
        return true;
    }
    bool trash(const QString &p, QString *) override {
        steps << "trash " + p;
        versions.erase(p);
        return true;
    }
    bool rename(const QString &from, const QString &to, QString *) override {
        steps << "rename " + from + " -> " + to;
        versions[to] = versions[from];
        versions.erase(from);
        return true;
    }
    void removeTree(const QString &p) override {
        if (versions.erase(p))
            steps << "remove " + p;
    }
    void removeQuarantine(const QString &b) override { steps << "unquarantine " + b; }
    void registerBundle(const QString &b) override { steps << "register " + b; }
    void openLater(const QString &b, const QString &m) override {
        steps << "open " + b + (m.isEmpty() ? QString() : " detach " + m);
    }
};

const QString kOpt = "/opt/brisko-mirror/Brisko Mirror.app";
const QString kMine = "/home/u/Applications/Brisko Mirror.app";

}  // namespace

class MoveToApplications : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
        d._exitProcess = [this](int s) { exited = s; };
        d._instances = std::make_unique<FMInstanceRegistry>(QString::fromStdString(root) + "/run/i",
                                                            FMInstanceInfo{::getpid(), "5.2", ""});
        auto e = std::make_unique<FakeInstall>();
        env = e.get();
        d._installEnv = std::move(e);
    }
    FMRecordingDelegate d;
    FakeInstall *env = nullptr;
    std::optional<int> exited;
};

TEST_F(MoveToApplications, TheDecisionTable) {
    struct Case {
        const char *name;
        QString bundle, mount;
        std::map<QString, QString> installed;
        QStringList writable;
        int answer;           // the button clicked on each alert: 0 first, 1 second
        QStringList alerts;   // message keys in order
        QStringList steps;
        bool relaunched;
        QString declined;     // the path recorded in move_declined, "" for none
    };
    const QString dl = "/home/u/Downloads/Brisko Mirror.app";
    const QString work = "/home/u/work/Brisko Mirror.app";
    const QString tempOpt = "/opt/brisko-mirror/.Brisko Mirror.app.new-" + QString::number(::getpid());
    const QString tempMine = "/home/u/Applications/.Brisko Mirror.app.new-" + QString::number(::getpid());
    const Case cases[] = {
        {"from the user's Applications", kMine, "", {}, {}, 0, {}, {}, false, ""},
        {"from /opt/brisko-mirror", kOpt, "", {}, {}, 0, {}, {}, false, ""},
        {"from /tmp", "/tmp/x/Brisko Mirror.app", "", {}, {}, 0, {}, {}, false, ""},
        {"declined: Don't Move", dl, "", {}, {}, 1, {"move.titleUser"}, {}, false, dl},
        {"Downloads, accepted: copied, the Downloads copy stays", dl, "", {}, {}, 0, {"move.titleUser"},
         {"mkdir /home/u/Applications", "copy " + dl + " -> " + tempMine, "rename " + tempMine + " -> " + kMine,
          "register " + kMine, "open " + kMine},
         true, ""},
        {"a home folder copy goes to the Trash after the copy", work, "", {}, {}, 0, {"move.titleUser"},
         {"mkdir /home/u/Applications", "copy " + work + " -> " + tempMine, "rename " + tempMine + " -> " + kMine,
          "trash " + work, "register " + kMine, "open " + kMine},
         true, ""},
        {"same version in a writable /opt: replaced, the old one retired after the copy", dl, "",
         {{kOpt, "5.2"}}, {"/opt/brisko-mirror"}, 0, {"move.title"},
         {"copy " + dl + " -> " + tempOpt, "trash " + kOpt, "rename " + tempOpt + " -> " + kOpt,
          "register " + kOpt, "open " + kOpt},
         true, ""},
        {"same version in /opt, not writable: open the installed one", dl, "", {{kOpt, "5.2"}}, {}, 0,
         {"move.installedTitle"}, {"open " + kOpt}, true, ""},
        {"newer in the user's Applications, Use This Copy", dl, "", {{kMine, "5.10"}}, {}, 1,
         {"move.installedTitle"}, {}, false, dl},
        {"older installed: the offer as usual", dl, "", {{kMine, "4.0"}}, {}, 1, {"move.titleUser"}, {}, false, dl},
        {"from a disk image", "/media/img/Brisko Mirror.app", "/media/img", {}, {"/opt/brisko-mirror"}, 0,
         {"move.title"},
         {"copy /media/img/Brisko Mirror.app -> " + tempOpt, "rename " + tempOpt + " -> " + kOpt,
          "unquarantine " + kOpt, "register " + kOpt, "open " + kOpt + " detach /media/img"},
         true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d.remove("move_declined");
        exited.reset();
        env->bundle = c.bundle;
        env->mount = c.mount;
        env->versions = c.installed;
        env->versions[c.bundle] = "5.2";
        env->writableFolders = c.writable;
        env->steps.clear();
        QStringList alerts;
        FMAlertAnswerer answer([&](FMAlert &a) {
            alerts << a.messageText();
            a.buttons().at(c.answer)->click();
        });
        const bool relaunched = d.offerMoveToApplications();
        QStringList keys;
        for (const QString &k : c.alerts)
            keys << L(k);
        EXPECT_EQ(alerts.join(" | ").toStdString(), keys.join(" | ").toStdString());
        EXPECT_EQ(env->steps.join("\n").toStdString(), c.steps.join("\n").toStdString());
        EXPECT_EQ(relaunched, c.relaunched);
        EXPECT_EQ(exited.has_value(), c.relaunched);
        EXPECT_EQ(d.read("move_declined").toStdString(), c.declined.toStdString());
    }
    // A declined path is not offered again; another path is.
    d.write(dl, "move_declined");
    env->bundle = dl;
    env->steps.clear();
    EXPECT_FALSE(d.offerMoveToApplications());
}

// A failed copy leaves the installed copy where it was: nothing is retired first.
TEST_F(MoveToApplications, AFailedCopyLeavesTheOldCopyInPlace) {
    env->bundle = "/home/u/Downloads/Brisko Mirror.app";
    env->versions = {{env->bundle, "5.2"}, {kOpt, "5.2"}};
    env->writableFolders = {"/opt/brisko-mirror"};
    env->failCopy = true;
    QStringList alerts;
    FMAlertAnswerer answer([&](FMAlert &a) {
        alerts << a.messageText();
        a.buttons().first()->click();
    });
    EXPECT_FALSE(d.offerMoveToApplications());
    EXPECT_EQ(alerts, (QStringList{L("move.title"), L("move.failedTitle")}));
    EXPECT_EQ(env->versions.count(kOpt), 1u) << "the installed copy is still there";
    EXPECT_FALSE(env->steps.join("\n").contains("trash"));
}

// The real move on this system: a bundle copy in the home folder moves into ~/Applications and
// gets a desktop entry.
TEST_F(MoveToApplications, ARealMoveIntoTheUsersApplicationsWritesADesktopEntry) {
    // A home outside /tmp, where no offer is ever made.
    std::string base = "/var/tmp/bm-move-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{base};
    const std::string home = base + "/home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    d.setUpSupportFolder();
    const std::string source = home + "/Stuff/Brisko Mirror.app";
    FMCopyBundle(source);
    struct RealButOpen : FMLinuxInstallEnvironment {
        using FMLinuxInstallEnvironment::FMLinuxInstallEnvironment;
        QStringList opened;
        void openLater(const QString &b, const QString &) override { opened << b; }
    };
    auto real = std::make_unique<RealButOpen>(QString::fromStdString(source));
    RealButOpen *r = real.get();
    d._installEnv = std::move(real);
    FMAlertAnswerer accept([](FMAlert &a) { a.buttons().first()->click(); });
    EXPECT_TRUE(d.offerMoveToApplications());
    const std::string dest = home + "/Applications/Brisko Mirror.app";
    EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/BriskoMirror"));
    EXPECT_EQ(access((dest + "/Contents/MacOS/BriskoMirror").c_str(), X_OK), 0);
    EXPECT_EQ(FMReadFile(dest + "/Contents/Info.plist"), FMReadFile(std::string(BM_BUNDLE_DIR) + "/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(source)) << "the launched copy went to the Trash";
    EXPECT_EQ(r->opened, QStringList{QString::fromStdString(dest)});
    EXPECT_EQ(exited, 0);
    // No temporary copy is left beside it.
    int entries = 0;
    for (const auto &e : fs::directory_iterator(home + "/Applications"))
        entries += e.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(entries, 1);
    const std::string desktop = base + "/data/applications/com.brisko.mirror.desktop";
    QSettings entry(QString::fromStdString(desktop), QSettings::IniFormat);
    EXPECT_EQ(entry.value("Desktop Entry/X-Brisko-Bundle").toString().toStdString(), dest);
    EXPECT_EQ(entry.value("Desktop Entry/Type").toString(), "Application");
    EXPECT_TRUE(FMReadFile(desktop).find("Exec=\"" + dest + "/Contents/MacOS/BriskoMirror\"\n") != std::string::npos);
}
