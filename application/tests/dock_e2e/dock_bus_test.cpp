// The dock menu end to end on the test's private session bus: the real engine mirrors a devsim
// device and serves its menu; the application's bridge answers it; gdbus plays the desktop's
// menu client and a process that is not the engine.
#include "FMDelegate.h"
#include "FMEntry.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"
#include "platform/FMNotifier.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"
#include "platform/FMWindows.h"

#include "devsim_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs gdbus to its end while the application's event loop keeps running.
struct Gdbus {
    std::string out;
    int status = -1;
    qint64 ms = 0;
};

Gdbus gdbus(const std::vector<std::string> &args) {
    FMSpawnSpec spec;
    spec.argv = {"/usr/bin/gdbus"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.out = FMStdio::Pipe;
    // Labels are UTF-8: in a C locale gdbus would print "…" as "?".
    std::vector<std::string> env{"LC_ALL=C.UTF-8"};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0)
            env.emplace_back(*e);
    spec.env = std::move(env);
    Gdbus g;
    QElapsedTimer t;
    t.start();
    std::atomic<bool> done{false};
    FMRunResult r;
    std::thread runner([&] {
        r = FMRun(spec, {});
        done = true;
    });
    FMPumpUntil([&] { return done.load(); }, 20000);
    runner.join();
    g.ms = t.elapsed();
    g.out = r.out;
    g.status = r.status.termination();
    return g;
}

}  // namespace

class DockBus : public tvtest::DevsimSession {
protected:
    void SetUp() override {
        tvtest::DevsimSession::SetUp();
        FMTestApp();
        FMPaths::setBundleDir(BM_BUNDLE_DIR);
        d.setUpSupportFolder();
        // The application's adb: Debian's, on this test's adb server.
        d._adb = "/usr/bin/adb";
        FMAdbPort = adb_port;
        auto n = std::make_unique<FMFakeNotifier>();
        d.setNotifier(std::move(n));
        d.refreshNotifStatus();
    }
    void TearDown() override {
        if (engine) {
            engine->signal(SIGTERM);
            engine->wait(20000);
        }
        FMAdbPort = FMAdbDefaultPort;
        tvtest::DevsimSession::TearDown();
    }
    QStringList log(const QString &part) {
        FMLogFlush();
        QStringList out;
        for (const QString &l : QString::fromStdString(tvtest::read_file(FMPaths::logFile())).split('\n'))
            if (l.contains(part))
                out << l.mid(l.indexOf("] ") + 2);
        return out;
    }
    FMRecordingDelegate d;
    std::unique_ptr<tvtest::Child> engine;
};

TEST_F(DockBus, TheEngineShowsTheApplicationsMenuAndClicksComeBack) {
    // Registered as a cabled device: its serial names a device folder.
    devsim::DeviceOptions o = options();
    o.profile = "realwear-navigator-500";
    o.registration = devsim::Register::emulator;
    devsim::Device *dev = add_device(o);
    ASSERT_NE(dev, nullptr);
    const QString serial = QString::fromStdString(dev->serial());
    const QString dir = d.path("dev/" + serial);
    fs::create_directories(dir.toStdString());
    d.write(serial, "dev/" + serial + "/target");
    d.write("[N500] Pixel · USB", "dev/" + serial + "/status");
    d._sessions.insert(serial, 1);
    d.infos = {HeadsetInfo{{"serial", serial}, {"target", serial}, {"name", "Pixel"}}};
    d.startDockBridge();
    ASSERT_NE(d._dockBridge, nullptr);

    setenv("BRISKO_SERIAL", serial.toLocal8Bit().constData(), 1);
    setenv("BRISKO_DEV_DIR", dir.toLocal8Bit().constData(), 1);
    engine = start_tessview(session_args(*dev, {"--no-audio", "--time-limit=60"}));
    unsetenv("BRISKO_SERIAL");
    unsetenv("BRISKO_DEV_DIR");
    d.write(QString::number(engine->pid()), "dev/" + serial + "/tessview.pid");
    const std::string name = "com.brisko.tessview.pid" + std::to_string(engine->pid());
    const std::vector<std::string> menu = {"call", "--session", "--dest", name, "--object-path",
                                           "/com/brisko/tessview/menu", "--method"};
    const auto call = [&](const std::string &method, std::vector<std::string> args) {
        std::vector<std::string> all = menu;
        all.push_back("com.canonical.dbusmenu." + method);
        all.insert(all.end(), args.begin(), args.end());
        return gdbus(all);
    };
    ASSERT_TRUE(FMPumpUntil([&] { return call("GetLayout", {"0", "0", "[]"}).status == 0; }, 30000))
        << "the engine's menu did not appear on the bus";

    // The desktop sees the engine's window (the raising of new windows asks this).
    const std::unique_ptr<FMWindows> desk = FMX11Windows();
    EXPECT_TRUE(FMPumpUntil([&] { return desk->hasWindow(engine->pid()); }, 20000));
    desk->activate(engine->pid());

    // The menu is about to show: a dbusmenu client (python3-dbus) times AboutToShow alone; the
    // application's items are there within the engine's 400 ms.
    FMSpawnSpec client;
    client.argv = {"/usr/bin/python3", "-c",
                   "import sys, time, dbus\n"
                   "menu = dbus.SessionBus().get_object(sys.argv[1], '/com/brisko/tessview/menu')\n"
                   "t = time.monotonic()\n"
                   "update = menu.AboutToShow(0, dbus_interface='com.canonical.dbusmenu')\n"
                   "ms = (time.monotonic() - t) * 1000\n"
                   "rev, layout = menu.GetLayout(0, -1, [], dbus_interface='com.canonical.dbusmenu')\n"
                   "labels = [str(c[1].get('label', '')) for c in layout[2]]\n"
                   "print(int(update), int(ms), '|'.join(labels))\n",
                   name};
    client.out = FMStdio::Pipe;
    std::atomic<bool> done{false};
    FMRunResult answer;
    std::thread runner([&] {
        answer = FMRun(client, {});
        done = true;
    });
    FMPumpUntil([&] { return done.load(); }, 20000);
    runner.join();
    const QStringList fields = QString::fromStdString(answer.out).trimmed().split(' ');
    ASSERT_GE(fields.size(), 3) << answer.out << answer.err;
    EXPECT_EQ(fields[0], "1");
    RecordProperty("about_to_show_ms", fields[1].toStdString());
    EXPECT_LT(fields[1].toInt(), 400) << "AboutToShow took " << fields[1].toStdString() << " ms";
    EXPECT_EQ(fields.mid(2).join(' '), "Pixel|Take Screenshot|Install App…||Rename…");
    ASSERT_TRUE(fs::exists((dir + "/dockmenu.json").toStdString()));
    // The application itself took less than 150 ms (it logs slower answers).
    EXPECT_TRUE(log("Dock menu: answered in").isEmpty());
    const Gdbus layout = call("GetLayout", {"0", "10", "[]"});
    ASSERT_EQ(layout.status, 0);
    for (const char *label : {"Pixel", "Take Screenshot", "Install App…", "Rename…"})
        EXPECT_NE(layout.out.find(std::string("'label': <'") + label + "'>"), std::string::npos)
            << label << " in " << layout.out;
    // The screenshot item's id, from "(2, {'label': <'Take Screenshot'>, ...".
    const QRegularExpression idOf(QStringLiteral("\\((\\d+), \\{'label': <'Take Screenshot'>"));
    const auto m = idOf.match(QString::fromStdString(layout.out));
    ASSERT_TRUE(m.hasMatch()) << layout.out;

    // Chosen in the desktop's menu: the application takes the screenshot of the device.
    const Gdbus clicked = call("Event", {m.captured(1).toStdString(), "clicked", "<0>", "0"});
    ASSERT_EQ(clicked.status, 0);
    ASSERT_TRUE(FMPumpUntil([&] { return !log("Dock menu: Take Screenshot").isEmpty(); }));
    EXPECT_EQ(log("Dock menu: Take Screenshot"), QStringList{"[" + serial + "] Dock menu: Take Screenshot"});
    ASSERT_TRUE(FMPumpUntil([&] { return !d._messages.isEmpty(); }, 30000));
    EXPECT_EQ(d._messages[0].text, L("note.screenshotSaved"));
    EXPECT_EQ(QDir(QString::fromStdString(std::string(getenv("HOME")) + "/Pictures")).entryList(QDir::Files).size(), 1);

    // The same click sent by another process is ignored.
    const int before = int(d._messages.size());
    const Gdbus forged = gdbus({"emit", "--session", "--object-path", "/com/brisko/mirror/dock", "--signal",
                                "com.brisko.mirror.dock.Notify", "'" + serial.toStdString() + "'",
                                "{'op': 'click', 'serial': '" + serial.toStdString() +
                                    "', 'path': '1', 'title': 'Take Screenshot'}"});
    ASSERT_EQ(forged.status, 0);
    ASSERT_TRUE(FMPumpUntil([&] { return !log("a click from another process").isEmpty(); }));
    FMPumpUntil([] { return false; }, 500);
    EXPECT_EQ(log("Dock menu: Take Screenshot").size(), 1);
    EXPECT_EQ(int(d._messages.size()), before);
}
