// A delegate whose adb runner answers from tables instead of devices, and whose operations of
// other subsystems record that they were called, in order.
#pragma once

#include "FMDelegate.h"
#include "FMIdentity.h"

#include <QStringList>

#include <functional>
#include <mutex>

// Only the outermost calls are replaced: the polling logic inherited from the base runs as it is,
// asks these tables through runADB(), and leaves its effects in calls, usb and adbCalls for the
// test to compare.
class FMFakeDevices : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    // Waits for background work before the members below are destroyed. A round still inside
    // runADB() uses the lock and the tables, and the base destructor would run only after they are
    // gone.
    ~FMFakeDevices() override { _pollWork->wait(); }

    // Answers, set by the test before a round (read under the lock by the background half).
    std::mutex lock;
    // The bare header is an answer with no devices, which differs from an empty output.
    QString devices = QStringLiteral("List of devices attached\n");
    QHash<QString, QString> identity;   // serial -> probe output
    QHash<QString, QString> names;      // serial -> name command output
    QHash<QString, QString> btnames;    // serial -> bluetooth_name output
    std::function<void()> duringDevices;  // runs inside `adb devices` (background)
    QStringList adbCalls;               // "devices", "probe SERIAL", "names SERIAL", "bt SERIAL"
    ProcessScan scan;

    // Main-thread calls of the other subsystems' operations.
    QStringList calls;
    bool dashboard = false;
    bool gettingStarted = false;
    // One map for each handleUSB() call, in the same order as the "handleUSB" entries in calls.
    QList<QHash<QString, QString>> usb;

    // Answers are copied under the lock, and the hook runs after it is released. The hook may
    // therefore take the lock itself, for example to change a table, without deadlock. Since the
    // output was already copied, such a change shows only in later calls. A command that matches
    // no branch returns a null string and is not recorded.
    QString runADB(const QStringList &args) override {
        std::function<void()> hook;
        QString out;
        {
            std::lock_guard g(lock);
            if (args == QStringList{"devices"}) {
                adbCalls << "devices";
                out = devices;
                hook = duringDevices;
            } else if (args.size() == 4 && args[0] == "-s" && args[2] == "shell") {
                const QString &serial = args[1];
                if (args[3] == FMIdentityProbeCommand) {
                    adbCalls << "probe " + serial;
                    // A serial missing from the table gives a null string, like a device that
                    // printed nothing.
                    out = identity.value(serial);
                } else if (args[3] == FMAndroidNameCommand) {
                    adbCalls << "names " + serial;
                    out = names.value(serial);
                } else if (args[3] == "settings get secure bluetooth_name") {
                    adbCalls << "bt " + serial;
                    out = btnames.value(serial);
                }
            }
        }
        if (hook)
            hook();
        return out;
    }
    // Copies and clears in one locked step, so no call is lost or reported twice. Sorting removes
    // the order in which calls were made: "probe B", "devices", "probe A" comes back as "devices",
    // "probe A", "probe B".
    QStringList takeAdbCalls() {
        std::lock_guard g(lock);
        QStringList taken = adbCalls;
        adbCalls.clear();
        taken.sort();
        return taken;
    }

    ProcessScan scanProcesses() override { return scan; }
    void updateIdleCheck() override { calls << "updateIdleCheck"; }
    void releaseWindowData() override { calls << "releaseWindowData"; }
    void reconcileHeadsetIdentities() override { calls << "reconcileHeadsetIdentities"; }
    void updateWifiFinder() override { calls << "updateWifiFinder"; }
    void checkPrepNet() override { calls << "checkPrepNet"; }
    void checkWifiJoin() override { calls << "checkWifiJoin"; }
    void checkHelpers() override { calls << "checkHelpers"; }
    void helperKeepAlive() override { calls << "helperKeepAlive"; }
    void checkAnnouncements() override { calls << "checkAnnouncements"; }
    void checkUSBWithoutADB() override { calls << "checkUSBWithoutADB"; }
    std::function<void()> onHandleUSB;  // runs when the merge starts the due sessions (main)
    // The call and its states are recorded before the hook runs, so the hook already finds them in
    // calls and usb.
    void handleUSB(const QHash<QString, QString> &states) override {
        calls << "handleUSB";
        usb << states;
        if (onHandleUSB)
            onHandleUSB();
    }
    void raiseNewWindows() override { calls << "raiseNewWindows"; }
    void updateEscKey() override { calls << "updateEscKey"; }
    void updateAwake() override { calls << "updateAwake"; }
    bool dashScreen() override { return dashboard; }
    void updateTilesRestarting(bool restart) override {
        // The flag is written as a number: true gives "updateTilesRestarting 1".
        calls << QString("updateTilesRestarting %1").arg(restart);
    }
    bool gettingStartedVisible() override { return gettingStarted; }
    void refreshHeadsetsWindow() override { calls << "refreshHeadsetsWindow"; }
    void updateStatusIcon() override { calls << "updateStatusIcon"; }
    void checkIPads() override { calls << "checkIPads"; }
    void checkAndroidRotation() override { calls << "checkAndroidRotation"; }
    void updateVysor(const QList<pid_t> &ids) override {
        // Only the number of processes is kept, so two ids give "updateVysor 2" whatever their
        // values.
        calls << QString("updateVysor %1").arg(ids.size());
    }
    void updateOtherAdb(const QList<pid_t> &ids) override {
        calls << QString("updateOtherAdb %1").arg(ids.size());
    }
    void adbAnswered(bool answered) override { calls << QString("adbAnswered %1").arg(answered); }
};

// Probe outputs as a device's shell prints them.
inline QString FMProbeOutput(const QString &maker, const QString &model, const QString &sdk,
                             const QString &booted, const QString &size) {
    // An empty maker still prints its "M=" line, but an empty size leaves out the whole size line.
    // With size 1280x720 the last line is "Physical size: 1280x720".
    return "M=" + maker + "\nD=" + model + "\nS=" + sdk + "\nB=" + booted + "\n" +
           (size.isEmpty() ? QString() : "Physical size: " + size + "\n");
}
