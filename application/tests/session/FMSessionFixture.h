// Sessions run for real: the bundle's session script in a bundle of the test's own, whose engine
// is devsim's stub engine and whose adb is a small fake that answers the script's device questions.
#pragma once

#include "FMDelegate.h"
#include "FMLog.h"
#include "FMSession.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"

#include <QDir>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// What the stub engine recorded of its arguments.
inline bool hasArg(const nlohmann::json &rec, const std::string &arg) {
    const auto &a = rec["args"];
    return std::find(a.begin(), a.end(), arg) != a.end();
}
inline std::string argWithPrefix(const nlohmann::json &rec, const std::string &prefix) {
    for (const auto &a : rec["args"])
        if (a.get<std::string>().starts_with(prefix))
            return a.get<std::string>();
    return "";
}

// A delegate that records the calls into other subsystems and every session end with its status.
class SessionDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    QList<QPair<QString, int>> ended;
    QStringList calls;
    bool onBus = false;

    void sessionEnded(const QString &serial, pid_t pid, int status) override {
        ended.append({serial, status});
        FMDelegate::sessionEnded(serial, pid, status);
    }
    void restartSilentWirelessDebugging(const QString &serial, const QString &target,
                                        int silentFor, bool strict) override {
        calls << QStringLiteral("silent %1 %2 %3 %4").arg(serial, target).arg(silentFor).arg(strict);
    }
    void watchUnplugAfterClose(const QString &serial) override { calls << "watchUnplug " + serial; }
    bool usbOnBus(const QString &) override { return onBus; }
    void replyTerminate() override { calls << "replyTerminate"; }
    void startWifiSession(QObject *sender) override {
        calls << "startWifiSession " + qobject_cast<FMMenuItem *>(sender)->representedObject.toString();
    }
    void updateTilesRestarting(bool restart) override {
        calls << QStringLiteral("tiles %1").arg(restart);
    }
};

class SessionEnv : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        FMPaths::setBundleDir(BM_BUNDLE_DIR);
        d = std::make_unique<SessionDelegate>(nullptr, clock);
        d->setUpSupportFolder();
        sup = d->_sup.toStdString();

        namespace fs = std::filesystem;
        const std::string contents = root + "/b/Brisko Mirror.app/Contents";
        fs::create_directories(contents + "/MacOS");
        fs::create_directories(contents + "/Resources");
        engine = contents + "/MacOS/tessview";
        fs::copy_file(BM_STUB_TESSVIEW, engine);
        script = contents + "/Resources/fieldmirror.sh";
        fs::copy_file(std::string(BM_SOURCE_DIR) + "/application/resources/fieldmirror.sh", script);
        // The fake adb: logs its arguments and answers as a headset on 85 % and USB power.
        FMWriteFile(contents + "/Resources/adb",
                    "#!/bin/bash\n"
                    "printf '%s\\n' \"$*\" >>\"$BM_FAKE_ADB_LOG\"\n"
                    // A device that does not answer, while the test wants it.
                    "[[ -e $BM_FAKE_ADB_LOG.hang ]] && exec sleep 5\n"
                    "case \"$*\" in\n"
                    "  *getprop*) printf 'T21G\\r\\nHW123\\r\\nCurrent Battery Service state:\\n"
                    "  AC powered: false\\n  USB powered: true\\n  level: 85\\n' ;;\n"
                    // A device that went away, while the test wants it.
                    "  *get-state*) [[ -e $BM_FAKE_ADB_LOG.gone ]] || echo device ;;\n"
                    "esac\n");
        ::chmod((contents + "/Resources/adb").c_str(), 0755);
        d->_script = QString::fromStdString(script);

        setenv("BM_SUPPORT_DIR", sup.c_str(), 1);
        setenv("BM_LOG", FMPaths::logFile().c_str(), 1);
        setenv("TESSVIEW_STUB_RECORD", (root + "/stub.jsonl").c_str(), 1);
        setenv("TESSVIEW_STUB_CONTROL", (root + "/control").c_str(), 1);
        setenv("TESSVIEW_STUB_NO_DEVICE", "1", 1);  // the fake adb has no device to watch
        fs::create_directories(root + "/control");
        setenv("BM_FAKE_ADB_LOG", (root + "/adb.log").c_str(), 1);
        d->exportScriptStrings();
    }

    void TearDown() override {
        // Whatever a test left running ends here: scripts first, then their engines.
        for (auto it = d->_sessions.cbegin(); it != d->_sessions.cend(); ++it)
            if (FMIsSessionScript(it.value()))
                ::kill(it.value(), SIGKILL);
        for (const QString &serial : started)
            killEngine(serial);
        FMPumpUntil([&] { return d->_sessions.isEmpty(); }, 10000);
        d.reset();
        FMPaths::setBundleDir("");
        FMTestEnv::TearDown();
    }

    std::string dev(const QString &serial, const std::string &name = "") const {
        return sup + "/dev/" + serial.toStdString() + (name.empty() ? "" : "/" + name);
    }
    void put(const QString &serial, const std::string &name, const std::string &value) {
        std::filesystem::create_directories(std::filesystem::path(dev(serial, name)).parent_path());
        FMWriteFile(dev(serial, name), value);
    }
    std::string get(const QString &serial, const std::string &name) const {
        std::string s = FMReadFile(dev(serial, name));
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    pid_t pidIn(const QString &serial, const std::string &name) const {
        return static_cast<pid_t>(std::atol(get(serial, name).c_str()));
    }

    // Ends the engine of the serial with this status, as a closed window or a disconnect would.
    void endEngine(const QString &serial, const std::string &status) {
        FMWriteFile(root + "/control/" + serial.toStdString(), status);
    }

    // Starts a session and waits until its engine runs (its pid file names a recorded engine).
    bool start(const QString &serial, const QString &wifi = QString()) {
        std::filesystem::create_directories(dev(serial));
        started << serial;
        const std::size_t before = records().size();
        d->startSession(serial, wifi);
        return FMPumpUntil([&] {
            return records().size() > before && pidIn(serial, "tessview.pid") == records().back()["pid"];
        });
    }
    void killEngine(const QString &serial) {
        const pid_t e = pidIn(serial, "tessview.pid");
        if (e > 0 && FMIsEngine(e))
            ::kill(e, SIGKILL);
        for (const auto &r : records()) {
            const pid_t p = r["pid"].get<pid_t>();
            if (r["env"].value("BRISKO_SERIAL", "") == serial.toStdString() && FMIsEngine(p))
                ::kill(p, SIGKILL);
        }
    }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        // The stub engine may be writing its last line: only whole lines count.
        std::string text = FMReadFile(root + "/stub.jsonl");
        const std::size_t whole = text.rfind('\n');
        text.resize(whole == std::string::npos ? 0 : whole + 1);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) {
                auto j = nlohmann::json::parse(line);
                if (j.value("event", "") == "start")
                    out.push_back(std::move(j));
            }
        return out;
    }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }

    FMManualClock clock;
    std::unique_ptr<SessionDelegate> d;
    std::string sup;
    std::string script;
    std::string engine;  // the stub, as the test bundle's "tessview"
    QStringList started;
};
