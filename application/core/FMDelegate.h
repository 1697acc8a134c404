// The application delegate: all state of the application lives in its members, changed on the
// main thread only (the object lock and `_quitting` are the two exceptions). Its methods are
// defined in the folders of the subsystems that own them.
#pragma once

#include "platform/FMClock.h"
#include "platform/FMDispatch.h"
#include "platform/FMTerminator.h"
#include "FMDeviceTracker.h"
#include "platform/FMProcess.h"
#include "platform/FMWindows.h"
#include "FMMenu.h"
#include "platform/FMWifiNetwork.h"
#include "wireless/FMHeadsetWifi.h"
#include "wireless/FMLanWatch.h"
#include "wireless/FMVuzixLinks.h"

#include <QDateTime>
#include <QPair>
#include <QVariantMap>

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class FMAlert;
class FMInstanceRegistry;
class FMSleepWatch;
class FMActivationWatch;
class FMInstallEnvironment;
class FMWifiFinder;

class FMBLEFinder;
class FMVuzixBLE;
struct FMPollRound;
class FMNotifier;
struct FMNoteRequest;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QDBusServiceWatcher;
class QPushButton;
class QVBoxLayout;
class QWidget;

// A record of one attached Android device: "serial", "target", "name", "details", "kind",
// "voice", all text, and "fm", the number 1 unless the device is a Vuzix (0).
using HeadsetInfo = QVariantMap;

// Sorts serials by the names `name` gives them in a file browser's order: locale-aware, numbers
// by value.
void FMSortByName(QStringList &serials, const std::function<QString(const QString &)> &name);

class FMDelegate : public QObject {
    Q_OBJECT

public:
    explicit FMDelegate(QObject *parent = nullptr, FMClock &clock = FMClockNow());
    ~FMDelegate() override;

    // ---- State store and support folder -----------------------------------------------------
    // A key is a path relative to the support folder ("dev/<serial>/target"). Keys that would
    // leave the folder (absolute, empty parts, or parts that begin with ".", which covers "..")
    // are refused: path() gives "", read() "", exists() false, and write() and remove() do
    // nothing.
    QString path(const QString &key) const;
    // The file's UTF-8 text, trimmed; "" when missing, unreadable or not valid UTF-8.
    QString read(const QString &key) const;
    // Writes atomically (a temporary file in the same folder replaces the old one). Creates no
    // folder; a null value writes nothing; errors are not reported.
    void write(const QString &value, const QString &key) const;
    // Deletes the file, or the folder with all it holds; a missing entry is no error.
    void remove(const QString &key) const;
    bool exists(const QString &key) const;
    // "dev/<serial>" for each device folder whose serial has a running session, sorted by name.
    // Main thread.
    QStringList devDirs() const;
    // First step of start-up: `_sup` is set; a missing support folder takes over the former
    // "FieldMirror" folder; the `dev` folder is created.
    void setUpSupportFolder();
    // The key of a device folder, or of a file in it; "" for a serial that is not a valid folder
    // name (FMIsValidSerial).
    static QString devKey(const QString &serial, const QString &name = QString());

    // ---- Application log and localisation lookup --------------------------------------------
    // Takes the time stamp now and appends "<stamp> [app] <message>\n" to the log on the log
    // queue, in call order; returns at once. Any thread.
    void appLog(const QString &message) const;
    // The language the application runs in.
    QString uiLang() const;
    // The text for uiLang out of a language -> text dictionary, else its "en" text.
    std::optional<QString> pick(const nlohmann::json &dict) const;

    // ---- adb server and runner (FMDelegate+ADB.cpp) -----------------------------------------
    // All of them: any thread, blocking; never on the main thread.
    // Returns once the application's adb server accepts connections on FMAdbPort, or after one
    // attempt to start it (at most about 20 s). Concurrent callers start at most one server.
    void ensureAdbServer();
    // Standard output of the bundle's adb run with the arguments (separate words, no shell);
    // empty when adb cannot be started. Starts the server first unless the first argument is
    // "kill-server", "start-server" or "version". At the time-out: a system-log line, SIGTERM,
    // and SIGKILL 2 s later; the output written until then is returned. The exit status is not
    // looked at: callers judge the output.
    virtual QByteArray runADBData(const QStringList &args, double seconds);
    // The same with standard error after standard output when `withErrors` (adb reports install
    // failures there).
    virtual QByteArray runADBOutput(const QStringList &args, double seconds, bool withErrors);
    // runADBData with 8 s, as UTF-8 text (bytes that are not UTF-8 become U+FFFD).
    // Virtual so that tests can stand in for devices.
    virtual QString runADB(const QStringList &args);
    // The application's own adb server: the adb "fork-server" whose executable is the bundle's
    // adb and which listens on FMAdbPort. 0 when there is none; never recognised by name.
    pid_t ourAdbServer() const;
    // The arguments joined by single spaces for a log line, the word after the first "key"
    // and the code of "pair HOST:PORT CODE" shown as "<redacted>".
    static QString adbArgsForLog(const QStringList &args);
    // The bundle's adb program, set at start-up.
    QString _adb;

    // ---- Members ------------------------------------------------------------------------------
    // State store: the support folder, set first thing at start-up and never changed after.
    QString _sup;
    // Sessions: serial -> process id of the running session script.
    QHash<QString, pid_t> _sessions;
    // Termination: set when quitting has begun; read by the device tracker's thread too.
    std::atomic<bool> _quitting{false};
    // The object lock: guards the window data cache and the table of per-device queues.
    mutable std::recursive_mutex _lock;
    // Time for every decision and time stamp.
    FMClock *_clock;

    // ==== Alerts, UI builders, notes (and the later subsystems' operations they call) ==============
    // ---- Alerts and deferred work ----
    // Runs the alert modally and returns its response; -1001 at once, with a beep and the open
    // modal window brought to the front, when another modal window is up. Main thread.
    int runAlert(FMAlert &alert);
    // Runs the callback on the main thread once no modal window, alert or menu of ours is up;
    // drops it when quitting has begun by then. Main thread.
    void afterModal(std::function<void()> callback);
    // Activates the application and brings the window in front of all others.
    void front(QWidget *window);
    void runDeferredBlock(std::function<void()> callback);
    void raiseAlertWindow(QWidget *window);

    // ---- UI builders (main thread; none keeps what it made) ----
    QLabel *label(const QString &text);
    QLabel *secondary(const QString &text);
    QPushButton *button(const QString &title, FMAction action);
    QWidget *row(const QList<QWidget *> &views);
    QWidget *column(const QList<QWidget *> &views, int spacing);
    FMMenuItem *add(const QString &title, FMAction action, FMMenu *menu);
    static void on(FMMenuItem *item, bool flag);
    static void subtitle(FMMenuItem *item, const QString &text);
    static void showImage(FMMenuItem *item, const QString &symbol);

    // ---- Notifications and recent messages ----
    void note(const QString &text);
    // Any thread. A null or empty action is none.
    void noteAction(const QString &text, const QString &action);
    // The outcome of something the user started: a notification when they are allowed, else an
    // alert once no modal window is up. Main thread.
    void result(const QString &text);
    // Any thread.
    void keepMessage(const QString &text, const QString &action);
    void messageClicked(QObject *sender);
    void performNoteAction(const QString &action);
    void deliverSpooledNotes();
    void refreshNotifStatus();
    bool notificationsOn() const;
    // A click on one of our notifications (the notification service's response).
    void notificationResponse(const FMNoteRequest &request);
    // Makes the notifier the delegate's (start-up: the D-Bus one; tests: a fake) and answers
    // its clicks. The delegate takes ownership.
    void setNotifier(std::unique_ptr<FMNotifier> notifier);
    FMNotifier *notifier() const { return _notifier.get(); }

    // ---- Operations of later subsystems, with the least behaviour until those land ----
    // Status item badge: shown while `_unreadMsg` is set and notifications are not allowed.
    virtual void updateBadge();
    virtual void refreshHeadsetsWindow();
    virtual void showHeadsets(QObject *sender);
    virtual void showSetup(QObject *sender);
    // Menu actions whose payload is their item's represented object; each hands it by value to
    // the operation after it, which note actions call directly (no item that dies under them).
    void showGuide(QObject *sender);
    virtual void showGuideFor(const QString &serial);
    virtual void showGuideKind(const QString &kind, const QString &serial);
    virtual void showHelperSettings(QObject *sender);
    void toggleAri(QObject *sender);
    virtual void toggleAriFor(const HeadsetInfo &info);
    virtual void showPresetEditor(QObject *sender);
    virtual void showSupportConversation(const QString &conversation);
    virtual void showUpdate(QObject *sender);
    virtual void restartApp(QObject *sender);
    void installHelperMenu(QObject *sender);
    // Without a record: every headset that lacks the companion app (the install-all button).
    virtual void installHelperFor(const std::optional<HeadsetInfo> &record);
    virtual QList<HeadsetInfo> headsetInfos();

    // Members of these subsystems.
    struct Message {
        QString text;
        QDateTime date;
        QString action;  // "" when there is none
    };
    // Recent messages, newest first, at most 5.
    QList<Message> _messages;
    // A message was kept while notifications were not allowed.
    bool _unreadMsg = false;
    int _notifStatus = 0;
    bool _notifAsked = false;
    // [text, action] of support notes held back during Presentation Mode.
    QList<QPair<QString, QString>> _heldNotes;
    // Notes still show until then after Presentation Mode started (seconds since 2001-01-01 UTC).
    double _noteOpenUntil = 0;
    // serial -> last read state of the Ari launcher.
    QHash<QString, int> _ari;
    // Termination: the user quit while a modal window was up.
    bool _quitAfterModal = false;
    // The status item's badge (stand-in until the status item exists).
    bool _badge = false;
    std::unique_ptr<FMNotifier> _notifier;
    // ==== end of alerts, UI builders and notes ================================================

    // ==== Termination and the application's life (core/FMDelegate+Termination.cpp) ====
    // The menu action Quit: asks for termination.
    void quit(QObject *sender);
    // Opens the application log with the desktop's default application.
    void openLog(QObject *sender);
    // The platform's question: cancel, now, or later (answered by replyTerminate).
    FMTerminateReply applicationShouldTerminate();
    // Answers the platform's question once (the exit watch calls it when the last session ended).
    virtual void replyTerminate();
    // Ends viewers and sessions, then answers (at once, when the last session ended, or 10 s
    // after the SIGTERMs).
    void finishTermination();
    // Stops the adb server that runs from the bundle's adb (and no other), whatever its port.
    virtual void stopOurAdbServer();
    // The very end: SIGTERM to every session script still listed.
    void applicationWillTerminate();
    // The termination machinery of this delegate (quit requests, Qt's quit, quit signals).
    FMTerminator &terminator() { return *_terminator; }
    // Timers on the delegate's clock (the process-wide ones when it is the process clock).
    FMTimers &timers();
    // A process id read from the tables is signalled only while it runs what it was.
    FMSignalResult signalSession(pid_t pid, int sig);
    FMSignalResult signalViewer(pid_t pid, int sig);

    bool _quitRestoreStarted = false;
    bool _termReplied = false;
    // The 2-second poll timer (0 while none runs).
    FMTimers::Id _timer = 0;
    // iPhones and iPads: uid -> entry; an entry whose "pid" is a number has a running viewer.
    QHash<QString, QVariantMap> _ipads;
    // The verified staged update, and the running update download (null while none runs).
    QString _updStaged;
    QObject *_updTask = nullptr;
    std::unique_ptr<FMTerminator> _terminator;
    std::unique_ptr<FMTimers> _ownTimers;
    // Operations of later subsystems that termination calls, with the least behaviour until they land.
    virtual void installStagedUpdate(QObject *sender);
    virtual bool presetDevice(const HeadsetInfo &info);
    virtual void restorePresetOn(const HeadsetInfo &info);
    // ==== end of termination ==================================================================

    // ==== Start-up (core/FMDelegate+Launch.cpp) ===============================================
    // From the empty delegate to the running application; main thread, once.
    void applicationDidFinishLaunching();
    // The observers of displays, sleep and wake and other applications' activation (the engines'
    // Dock requests come through the Dock-menu bridge, APK drops through BMInstallAPK).
    void installObservers();
    // What the observers do.
    virtual void machineWillSleep();
    virtual void machineDidWake();
    void displaysChanged();
    std::unique_ptr<FMSleepWatch> _sleepWatch;
    std::unique_ptr<FMActivationWatch> _activationWatch;
    FMTimers::Id _supTimer = 0, _updTimer = 0, _usageTimer = 0;
    int _sleepGen = 0;
    int _screenChanges = 0;
    // Operations of later subsystems that start-up calls, with the least behaviour until they land.
    virtual void removeUpdateLeftover();
    virtual void registerShortcuts();
    virtual void buildMainMenu();
    virtual void watchWindowsForDock();
    virtual void enableIPadCapture();
    virtual nlohmann::json whatsNewVersionsSince(const QString &seen);
    virtual void showWhatsNew(const nlohmann::json &items);
    // True when no device of any kind has shown up since the start (the connect reminder).
    virtual bool nothingSeenYet();
    virtual void checkForUpdates(bool manual);
    virtual void supportPoll();
    virtual void sendHeartbeatIfDue();
    virtual void trackUsage();
    virtual void screensChanged();
    // ==== end of start-up =====================================================================

    // ==== Single instance and older copies (core/FMDelegate+Copies.cpp) =======================
    // Decides which running copy stays (may end this process with 0) and offers older copies on
    // the disk for removal.
    virtual void quitOtherCopies();
    // Runs a start-up alert directly (nothing else can be modal yet).
    virtual int runCopyAlert(FMAlert &alert);
    // Shows the path selected in the desktop's file manager.
    virtual void showInFileManager(const QString &path);
    // The registry of running copies; this copy answers on it once quitOtherCopies ran.
    FMInstanceRegistry &instances();
    // Ends the process at once (std::exit; tests put their own in _exitProcess).
    void exitProcess(int status);
    std::function<void(int)> _exitProcess;
    std::unique_ptr<FMInstanceRegistry> _instances;
    // ==== end of single instance ===============================================================

    // ==== Application language and relaunch (core/FMDelegate+Language.cpp) ===================
    // The language's own name for itself, first letter upper-cased.
    static QString nativeNameOf(const QString &code);
    virtual QStringList appLocalizations() const;
    // Appends the language item with its submenu (the system's language, then each one).
    void addLanguageMenuTo(FMMenu *menu);
    void chooseLanguage(QObject *sender);
    // Starts the application again once this process has ended, then quits.
    virtual void relaunchSelf();
    // Operations of later subsystems that these call, with the least behaviour until they land.
    virtual bool settingsVisible();
    virtual void showSettings(QObject *sender);
    // ==== end of language ======================================================================

    // ==== Moving to Applications (core/FMDelegate+Move.cpp) ====================================
    // Offers the move (or the installed copy); true when the process relaunches (it has then
    // ended, or tests' _exitProcess was called).
    bool offerMoveToApplications();
    // Opens the bundle about a second later and ends this process.
    void relaunchFrom(const QString &bundle, const QString &mount);
    void moveFailed(const QString &key);
    FMInstallEnvironment &installEnvironment();
    std::unique_ptr<FMInstallEnvironment> _installEnv;
    // ==== end of moving to Applications ========================================================

    // ==== Status item (core/FMDelegate+StatusItem.cpp) =========================================
    // The status item where the desktop offers a tray (StatusNotifierItem through Qt); without one
    // the application runs on without it.
    void makeStatusItem();
    // Waits for a panel with a tray to appear on the session bus, then makes the item.
    void awaitTray();
    std::unique_ptr<QDBusServiceWatcher> _trayWatch;
public Q_SLOTS:
    void trayHostRegistered();
public:
    // Fills the status menu each time it opens (the shell's part); empty until it lands.
    virtual void fillStatusMenu(FMMenu *menu);
    // What the tray does as its menu opens: a fresh menu tree, rendered into `into`.
    void rebuildStatusQMenu(QMenu *into);
    std::unique_ptr<QSystemTrayIcon> _item;
    std::unique_ptr<QMenu> _itemMenu;
    std::unique_ptr<FMMenu> _statusMenu;
    // ==== end of status item ===================================================================

    // ==== USB: autostart and reopening, detection without adb, other computers (core/usb) =======
    // checkUSBWithoutADB (once per poll round: sorts the headsets on the USB bus that adb does
    // not list) and handleUSB (starts the sessions that are due) are declared with the poll round.
    // A display name for a headset seen only on USB.
    static QString usbHeadsetName(const QString &product, const QString &kind);
    void restartStuckAdb(const QString &serial);
    // Watches for 7.75 s whether the device of a window just closed leaves the bus.
    virtual void watchUnplugAfterClose(const QString &serial);
    QStringList closedOnCable() const;
    QStringList androidOffers();
    void mirrorAgain(QObject *sender);
    void toggleAutostart(QObject *sender);
    bool onOtherComputer(const QString &serial) const;
    QStringList otherComputerRows();
    void mirrorHereToo(QObject *sender);

    struct FMNoAdbEntry {
        QString name;
        QString kind;
        FMSteady::time_point since;
    };
    // Headsets on USB without an adb interface for at least 8 s.
    QHash<QString, FMNoAdbEntry> _noAdb;
    // Headsets on USB that show only one mass-storage interface: serial -> name.
    QHash<QString, QString> _usbOff;
    QHash<QString, FMSteady::time_point> _noAdbSince;
    QSet<QString> _noAdbNotified;
    QSet<QString> _b24Tried;
    QSet<QString> _b24GaveUp;
    // The stuck-adb recovery: last restart of the server, and whether the log already says that
    // USB or Wi-Fi sessions hold it back.
    std::optional<FMSteady::time_point> _b24LastRestart;
    bool _b24UsbTold = false;
    bool _b24WifiMark = false;
    // serial -> adb state of the USB devices of the last round, and when each was last seen.
    QHash<QString, QString> _lastUSB;
    QHash<QString, FMSteady::time_point> _usbSeenAt;
    QHash<QString, int> _unauthPolls;
    QSet<QString> _unauthNotified;
    bool _sawHeadset = false;
    // The running unplug watches after a close (their timers).
    QList<std::shared_ptr<void>> _usbWatches;

    // ---- Pending: operations and tables of other subsystems, with the least behaviour until they
    // land (core/usb/FMDelegate+Pending.cpp) ----
    virtual void askLocalNetwork(QObject *sender);
    virtual void askNotifications(QObject *sender);
    virtual bool setupVisible() const;
    // ==== end of USB ================================================================================

    // ==== Window data cache, save folders and screenshots, APK installation (core/usb) =========
    // A JSON object resource of the bundle ("<dir>/<name>.json"), parsed once and cached by name;
    // an empty object when it is missing or not an object. Any thread.
    nlohmann::json windowJSON(const QString &name, const QString &dir = QString());
    // releaseWindowData (with the poll round): empties the cache and drops the windows' content
    // once none of them is on screen.
    // The save folder of a kind; tells the user once about a chosen folder that cannot be used.
    // Any thread.
    QString saveDirFor(const QString &kind);
    void checkSaveDirSoon(const QString &kind);
    static QString saveDirName(const QString &folder);
    QString savedNote(const QString &kind) const;
    void noteSaved(const QString &kind, bool feedback);
    void openRecordings(QObject *sender);
    // Screenshots of the mirrored devices: the serial of a menu item, else every device.
    void screenshot(QObject *sender);
    bool desktopWritable() const;
    void explainDesktop(const QString &text);
    void chooseAPK(QObject *sender);
    void installAPK(const QString &file);
    void installCheckChanged(QObject *checkbox);
    static QString installReason(const QString &failure);

    nlohmann::json _windowData = nlohmann::json::object();
    // The serial the running open panel is limited to; "" for every device.
    QString _installOnly;

    // ---- Pending: operations and fields of other subsystems (core/usb/FMDelegate+Pending.cpp) ----
    // False when the same key was asked for less than 0.5 s ago.
    virtual bool screenshotIPadTo(QList<QImage> &images, const QString &uid);
    virtual void openSettingsGuide(const QString &guide);
    bool _quiet = false;
    QHash<QString, FMSteady::time_point> _debounced;
    QPointer<QWidget> _guideWin;
    QPointer<QWidget> _whatsNewWin;
    QPointer<QWidget> _headsetsWin;
    QPointer<QWidget> _settingsWin;
    QHash<QString, QPointer<QWidget>> _voiceWins;
Q_SIGNALS:
    // The in-process notice of a package file dropped on the dashboard: installed as if chosen
    // from the menu (connected to installAPK on the main thread).
    void BMInstallAPK(const QString &file);

public:
    // ==== end of window data, save folders and APK installation =================================
    // ==== Wireless: announcement probe, network watch, silent restart (application/wireless) ==
    // ---- Announcement probe ----
    // checkAnnouncements (declared with the poll round): asks each headset mirrored over Wi-Fi,
    // at most every 20 s, whether it still announces its wireless-debugging endpoint.
    // serial -> Wi-Fi target of each running Wi-Fi session (entered by the session start).
    QHash<QString, QString> _annTarget;
    // serial -> last probe; serial -> first probe without an answer since the last answered one.
    QHash<QString, FMSteady::time_point> _annProbeAt;
    QHash<QString, FMSteady::time_point> _annMiss;
    bool _annBusy = false;

    // ---- Network change watch ----
    // checkPrepNet (declared with the poll round): on a change of the computer's addresses, the
    // cabled sessions that are not ready re-check their Wi-Fi fallback.
    // Writes `wifinow` for each cabled device on USB without `wifiready` (a null serial: all).
    void wakeWifiPrep(const QString &serial, const QString &why);
    std::optional<QString> _prepNet;
    int _netGen = 0;

    // ---- Silent restart of wireless debugging ----
    // Returns at once; the work runs on the headset's queue.
    // Called by the exit watch. Virtual so that tests can stand in.
    virtual void restartSilentWirelessDebugging(const QString &serial, const QString &target, int silentFor, bool strict);

    // Timers on the delegate's clock for the wireless rules (made on first use).
    FMTimers &wirelessTimers();
    std::unique_ptr<FMTimers> _wirelessTimers;

    // ---- Operations of other subsystems used here, with the least behaviour until those land ----

    // ---- Finder loop and Wi-Fi session starts (wireless/FMDelegate+Finder.cpp) ----
    // updateWifiFinder (declared with the poll round) is one step of the loop, in every poll
    // round while Wi-Fi start is on. finderSoon pulls the next refresh forward.
    virtual void finderSoon();
    // Starts mirroring one headset over Wi-Fi from its card (the sender's represented object is
    // the serial).
    virtual void startWifiSession(QObject *sender);
    void startWifiSessionFor(const QString &serial);
    // The result of a refresh: cards, `wifi_tls`, takeovers, the interval.
    void handleFinderResult(const QStringList &list, const QHash<QString, QString> &last,
                            const QHash<QString, QString> &aliases, const QHash<QString, QString> &result);
    // Whether the new address is on the network the headset was on before (takeovers).
    bool sameNetwork(const QString &serial, const QString &address);
    // Before a Wi-Fi session mirrors an address that an announcement or a probe named, adb is
    // asked which device answers there: its ro.serialno must be the folder's serial or its
    // `hwserial` (any sender on the network can claim a serial). `done` runs on the main thread;
    // a refusal is logged once per address.
    void confirmWifiIdentity(const QString &serial, const QString &address, std::function<void(bool)> done);
    std::shared_ptr<FMWifiFinder> _finder;
    std::optional<FMSteady::time_point> _finderSince;
    int _finderTick = 0;
    int _finderEvery = 10;
    std::optional<QString> _finderNet;
    QSet<QString> _lostSeen;
    // serial -> address text of the headsets offered for a Wi-Fi start (the menu's cards).
    QHash<QString, QString> _wifiAvail;
    // serial -> [address text, when it was last found].
    QHash<QString, QPair<QString, FMSteady::time_point>> _wifiSeen;
    // serial -> address to take a lost session over to when its script ends.
    QHash<QString, QString> _takeover;
    // serial -> the last new host for which an automatic takeover was refused.
    QHash<QString, QString> _takeoverRefused;
    // address -> the identity it answered with when it was refused (logged once each).
    QHash<QString, QString> _identityRefused;
    bool _bleWaitsForLan = false;
    // Makes the finder (tests give one of their own).
    virtual std::shared_ptr<FMWifiFinder> makeFinder();

    // Operations of other subsystems the loop calls, with the least behaviour until they land.
    virtual bool setupWindowVisible();
    virtual bool bleFinderRunning();
    virtual void startBleFinder();
    virtual void stopBleFinder();

    // ---- Moving headsets onto the computer's Wi-Fi (wireless/FMDelegate+WifiJoin.cpp) ----
    // The computer's Wi-Fi network name, read at most every 10 s; none when unknown.
    std::optional<QString> macSSID();
    bool locationAllowed();
    // Once per poll round (declared with the poll round as checkWifiJoin).
    void toggleWifiJoin(bool on);
    void locationManagerDidChangeAuthorization();
    void wifiJoinAllowed();
    void wifiJoinDenied();
    void openLocationSettings(QObject *sender);
    // The address lies in the network of an up, non-loopback IPv4 interface of the computer.
    bool macSubnetContains(const QString &address);
    // Runs the headset tool `HeadsetWifi` with the arguments: push, then run; its output as
    // UTF-8 ("" when it is not). Blocking.
    QString runHeadsetWifi(const QString &target, const QString &arguments, double pushTimeout, double runTimeout);
    // The tool's "status" report, none without the tool, output or with an "ERR" answer. Blocking.
    std::optional<FMHeadsetWifi> headsetWifiStatus(const QString &target);
    // The check of one cabled headset, in the background.
    void wifiJoinCheck(const QString &target, const QString &serial, const QString &macNet, const QString &name,
                       const QString &key);
    void joinNoAnswer(const QString &serial);
    void joinSwitchFailed(const QString &serial, const QString &name, const QString &network);
    void joinWait(const QString &serial);
    std::unique_ptr<FMWifiNetwork> _wifiNet;         // made on first use (NetworkManager)
    std::unique_ptr<FMLocationPermission> _loc;      // made on first use (Linux: allowed)
    bool _wifiJoinAsking = false;
    bool _joinNoLocTold = false;
    bool _joinNoSSIDLogged = false;
    bool _wifiJoinBoxOn = false, _setupJoinSwitchOn = false;  // the two switches' states
    QHash<QString, QString> _joinChecked;
    QSet<QString> _joinRechecked;
    QHash<QString, int> _joinTries;
    QString _joinTriesSSID;
    QHash<QString, int> _joinWaits;
    std::optional<QString> _macSSIDCache;
    std::optional<FMSteady::time_point> _macSSIDAt;
    // Companion app (version code on the headset, 0 when none) and guides, until they land.
    virtual void rebuildSettings();
    virtual bool settingsWindowVisible();

    // ---- iOS app offer and iPad pairing (wireless/FMDelegate+IPadPair.cpp) ----
    // The iOS app's link: `ios_app_url`, else the bundle's BMiOSAppURL; only an https link.
    std::optional<QString> iosAppURL();
    // True when the user has the iOS app (said so before, or now in the offer's alert).
    bool offerIOSApp();
    virtual void pairIPadMenu(QObject *sender);
    // Prepares the headset's developer options for pairing with the iPad app.
    virtual void pairWithIPad(const HeadsetInfo &info);
    // The guide of a kind for a device ({"steps": [...]}); empty until the guides land.
    virtual nlohmann::json guideSpec(const QString &kind, const QString &serial);

    // ---- Why-no-Wi-Fi explanations (wireless/FMDelegate+WifiWhy.cpp) ----
    // wifiWhyShort (declared with the sessions): the short text of a reason token.
    std::optional<QString> headsetSSID(const QString &serial);
    bool wifiNamesDiffer(const QString &serial);
    // The reason of a cable session without a ready Wi-Fi fallback; none otherwise.
    std::optional<QString> wifiWhyFor(const QString &serial);
    void showWifiWhy(QObject *sender);
    void showWifiWhyAlert(const HeadsetInfo &info, const QString &why);
    void popHeadsetWifiMenu(const QString &serial);
    // The headset controls' state per serial ("wifi": the status report, "wifiAt": when read),
    // and its menus, until the headset controls land.
    QHash<QString, QVariantMap> _ctl;
    QVariantMap &ctlOf(const QString &serial);
    virtual void fillCtlMenu(FMMenu *menu);
    virtual void openLocalNetworkSettings(QObject *sender);
    // Shows the menu at the pointer and returns whether an item was chosen (tests stand in).
    virtual bool popUpMenu(FMMenu *menu);

    // ---- Local-network permission watch (wireless/FMLanWatch.h) ----
    // The running watch of the setup's end; its completion drops it, clears `_bleWaitsForLan`
    // and updates the Wi-Fi finder.
    std::unique_ptr<FMLanWatch> _lanWatch;
    void startLanWatch(std::unique_ptr<FMLanWatch> watch);
    // ==== end of wireless ======================================================================
    // ==== Bluetooth wake and click start of RealWear headsets (wireless/FMDelegate+BLEWake.cpp)
    // The flag `ble` is there and `ble_off` is not.
    bool bleAllowed() const;
    // Seconds a headset read over Bluetooth waits before the next round looks for it.
    double bleCooldownFor(const QString &serial) const;
    using FMBLEAugmentDone = std::function<void(std::optional<QString> found, bool forcedAnswered)>;
    // One Bluetooth round over the known headsets that the Wi-Fi finder does not see; done runs
    // once on the main thread. Main thread.
    void bleAugment(const QStringList &known, const QHash<QString, QString> &avail,
                    const QHash<QString, QString> &last, const QHash<QString, QString> &alias,
                    const QString &force = QString(), FMBLEAugmentDone done = nullptr);
    void bleBusyDone();
    // A click on a RealWear card: the card's address, else a Bluetooth wake first. Main thread.
    void fmClickStart(const QString &serial, const QString &target);
    // The Ari finder (made and dropped by the finder loop).
    std::shared_ptr<FMBLEFinder> _ble;
    bool _bleBusy = false;
    // Clicks waiting for the running Bluetooth round, with their card target.
    QHash<QString, QString> _fmStarting;
    // Clicks whose address check or wake runs.
    QSet<QString> _fmClicking;

    // ---- Operations and fields of other subsystems that the wakes use, until those land
    // (wireless/FMDelegate+Pending.cpp) ----
    // ==== end of Bluetooth wake and click start ===============================================

    // ==== Vuzix link store, Bluetooth wake and click start (wireless/FMDelegate+Vuzix.cpp) =====
    bool vzxLinked(const QString &serial) const;
    // The cached link, else the keychain's (cached when found). Blocking on the keychain.
    std::optional<FMVzxLink> vzxLink(const QString &serial);
    // The helper app's answer to a link command: nullopt for no answer, an empty link for
    // "none". Blocking on adb (10 s); off the main thread.
    std::optional<std::optional<FMVzxLink>> vzxHelper(const QString &target, const QString &cmd,
                                                      const std::optional<FMVzxLink> &link);
    // Reconciles this computer's link with the helper app's. Blocking; a background queue.
    void vzxSync(const HeadsetInfo &info);
    std::shared_ptr<FMVuzixBLE> vzxCentral();
    double vzxCooldownFor(const QString &serial);
    void vuzixAugment(const QStringList &list, const QHash<QString, QString> &last,
                      const QHash<QString, QString> &alias);
    using FMVzxWakeDone = std::function<void(std::optional<QString> address, bool woken)>;
    void vzxWake(const QString &serial, const QByteArray &key, const QString &uid, const QString &last,
                 FMVzxWakeDone done);
    void vzxCableCheck(const HeadsetInfo &info);
    void vzxClickStart(const QString &serial, const QString &target);
    void vzxBusyDone();
    QHash<QString, FMVzxLink> _vzxLinks;
    std::shared_ptr<FMVuzixBLE> _vzx;
    bool _vzxBusy = false;
    bool _vzxProtoBad = false;
    QSet<QString> _vzxStarting;
    // Link set-up and removal from a Vuzix headset's submenu (wireless/FMDelegate+VuzixSetup.cpp).
    void addVuzixItems(const HeadsetInfo &info, FMMenu *menu);
    void setupVuzixBle(QObject *sender);
    void removeVuzixBle(QObject *sender);
    // Set-up after the helper app's answer: its shared link, or a new one through the QR code.
    void vzxSetupWith(const HeadsetInfo &info, const std::optional<FMVzxLink> &shared);
    // Serials whose QR set-up runs.
    QSet<QString> _vzxSetup;
    // Wireless-debugging pairing of a cabled Vuzix headset (wireless/FMDelegate+VuzixPair.cpp).
    // One attempt 6 s from now, unless one is scheduled or running for the serial, or the last
    // one failed or backed off less than a day ago (`vzx_pair_fail`). Main thread.
    virtual void vzxAutoPairSoon(const QString &serial);
    // One attempt through adb and the headset's Settings screens; its result text ("trusted",
    // "paired", "skipped ...", "backoff ...", "failed ..."). Blocks for up to about a minute:
    // a background queue only.
    virtual QString vzxAutoPair(const QString &serial);
    // Serials with an attempt scheduled or running.
    QSet<QString> _vzxPairing;
    // ---- pending until the settings and the Wi-Fi finder land ----
    virtual void setFeature(const QString &flag, bool on);
    // Whether the Wi-Fi finder sees the headset announce itself (FMWifiFinder's announces).
    virtual bool finderAnnounces(const QString &serial, const QHash<QString, QString> &alias);
    // ==== end of Vuzix link store, wake and click start =======================================
    // ==== Poll round, identity probe, device names and kinds (FMDelegate+Poll.cpp, +Names.cpp) ==
    // Starts a round (main thread): the per-round checks, then, unless a round is outstanding or
    // the application quits, `adb devices` and the identity probes of new devices in the
    // background, then the merge back on the main thread.
    void poll();
    // A first round now and one every 2 s on `timers` (start-up). Main thread.
    void startPollTimer(FMTimers &timers);
    // The round's main-thread end: merges what the background half learned.
    void mergePoll(FMPollRound &round);
    // The names of a generic Android device ({"name", "short"}), none when it cannot be read
    // yet. Blocks on adb: background only.
    std::optional<QVariantMap> androidNameFor(const QString &serial);
    // The short name for a marketing model name ("RealWear Navigator 500" -> "N500"); null when
    // no rule knows it.
    static QString shortFromModel(const QString &model);
    // The custom name the user gave the device, "" when none.
    QString customName(const QString &serial) const;
    // The name shown for a device, never empty. wifiName and nameOfSerial are the same.
    QString headsetName(const QString &serial) const;
    QString wifiName(const QString &serial) const { return headsetName(serial); }
    QString nameOfSerial(const QString &serial) const { return headsetName(serial); }
    // Once at launch: device folders without a model learn it from the engine start lines of the
    // log.
    void backfillModels();
    // "android", "vuzix", "moziware" or "realwear" (anything not known as the first three).
    QString kindOf(const QString &serial) const;
    // The kind of a device from the identity sets it is in (kindOf's rule, for a round's own sets).
    static QString kindFor(bool generic, bool vuzix, bool mozi);
    // The voice-command family: "realwear-hmt" for HMT models, else the kind.
    QString voiceOf(const QString &serial) const;
    // The short model name for a session label; "RW" when none is known.
    QString shortLabel(const QString &serial) const;

    // A round's background half or merge is outstanding / a round was asked for meanwhile.
    bool _polling = false;
    bool _pollAgain = false;
    // Identified devices (headsets and generic Android devices); never pruned during a run.
    QSet<QString> _isFM;
    QHash<QString, QString> _short;     // serial -> short model name
    QHash<QString, QString> _adbModel;  // serial -> model property as the probe read it
    QSet<QString> _vuzix, _mozi, _generic;
    QHash<QString, int> _sdk;
    // Failed identity probes: their count (1 to 6) and the time before which the serial is not
    // probed again.
    struct ProbeRetry {
        int n = 0;
        FMSteady::time_point at;
    };
    QHash<QString, ProbeRetry> _probeRetry;
    // Before this time no `adb devices` runs (the adb diagnosis sets it).
    std::optional<FMSteady::time_point> _adbRetryAt;
    // The background work of rounds, Bluetooth-name probes and the backfill, to be waited for
    // before the delegate goes (tests make and drop delegates).
    FMGroupRef _pollWork = FMGroup::create();

    // Operations of other subsystems that the round calls, with the least behaviour until they
    // land.
    virtual void updateIdleCheck();
    virtual void releaseWindowData();
    virtual void reconcileHeadsetIdentities();
    virtual void updateWifiFinder();
    virtual void checkPrepNet();
    virtual void checkWifiJoin();
    virtual void checkHelpers();
    virtual void helperKeepAlive();
    virtual void checkAnnouncements();
    virtual void checkUSBWithoutADB();
    // serial -> adb state of this round's device list.
    virtual void handleUSB(const QHash<QString, QString> &states);
    virtual void raiseNewWindows();
    virtual void updateEscKey();
    virtual void updateAwake();
    // The display the dashboard tiles, none without a dashboard.
    virtual bool dashScreen();
    virtual void updateTilesRestarting(bool restart);
    virtual bool gettingStartedVisible();
    virtual void updateStatusIcon();
    virtual void checkIPads();
    virtual void checkAndroidRotation();
    // Other adb servers and Vysor (FMDelegate+OtherAdb.cpp). scanProcesses: any thread.
    struct ProcessScan {
        QList<pid_t> vysor;
        QList<pid_t> adb;              // foreign adb programs
        QHash<pid_t, QString> exe;     // the executable each was found running
    };
    virtual ProcessScan scanProcesses();
    virtual void updateVysor(const QList<pid_t> &ids);
    virtual void updateOtherAdb(const QList<pid_t> &ids);
    // Counts rounds without an answer; the third diagnoses the port, and from then on
    // `adb devices` waits 4, 8, 16, then 30 s between tries.
    virtual void adbAnswered(bool answered);
    // From the third round in a row without an answer until the next answer.
    bool adbDown() const;
    // Status-menu actions: SIGTERM to the foreign adb programs / to Vysor (SIGKILL 3 s later
    // to what is left), each pid checked again in /proc first.
    void quitOtherAdb(QObject *sender);
    void closeVysor(QObject *sender);
    void signalChecked(pid_t pid, int signal);
    // Foreign adb programs, reported once seen in two rounds in a row.
    QList<pid_t> _otherAdb;
    int _otherAdbSeen = 0;
    QList<pid_t> _vysor;
    // The executables of the last scan's pids, checked again before a signal.
    QHash<pid_t, QString> _procExe;
    // Rounds in a row in which `adb devices` ran and did not answer.
    int _adbFails = 0;
    // Unset: nothing foreign holds the adb port; else the program holding it ("" unnamed).
    std::optional<QString> _adbBlocker;

    // Device tracker (FMDelegate+Tracker.cpp): started once by start-up, main thread.
    void startDeviceTracker();
    // The tracker saw the USB device list change ("serial<TAB>state" lines). Main thread.
    void usbDevicesChanged(const QStringList &lines);
    std::unique_ptr<FMDeviceTracker> _tracker;
    // ==== end of poll round, names and kinds ==================================================

    // ==== Custom names, session labels, window icons; the Dock-menu bridge (core/usb) ========
    // Asks for a custom name (the represented object or "serial" property is the serial).
    void renameHeadset(QObject *sender);
    // The custom name the rename dialog's text gives: one line, trimmed, at most 39 UTF-16
    // units cut on a character boundary when longer than 40, file-name safe; "" for none.
    static QString customNameFrom(const QString &typed);
    // Gives labels to running sessions that have none; restarts an engine whose label changed.
    void updateLabelsRestarting(bool restart);
    // Draws the label pill onto the bundle's icon into "<dir>/icon/tessview.png"; the icon
    // folder's absolute path, or "" for an empty label.
    QString renderIcon(const QString &label, const QString &dir, const QString &kind);
    // The icon image itself (512 x 512).
    static QImage labelIcon(const QString &label, const QString &kind, const QImage &base);
    // Brings new engine windows to the front (see raiseNewWindows with the poll round).
    // The desktop's windows: the X11 backend unless a test set another.
    std::unique_ptr<FMWindows> _windows;
    FMWindows &windows();
    // Serials whose session has its label.
    QSet<QString> _labeled;

    // The Dock-menu bridge: the engine's "open" and "click" messages (its user info).
    void dockMenuEvent(const QVariantMap &userInfo);
    // The record of a serial with a running session and a target; empty otherwise.
    HeadsetInfo dockHeadset(const QString &serial);
    // The menu as dockmenu.json's item objects.
    nlohmann::ordered_json dockItems(FMMenu *menu, int depth);
    // Listens for the engines' messages on the session bus (start-up).
    void startDockBridge();
    // A child of the delegate.
    class FMDockBridge *_dockBridge = nullptr;

    // ---- Pending: operations of other subsystems (core/usb/FMDelegate+Pending.cpp) ----
    // The per-headset menu; the caller owns it.
    virtual FMMenu *headsetMenu(const HeadsetInfo &info);
    // ==== end of names, labels, icons and the Dock-menu bridge ==================================

    // ==== Sessions: start, exit watch, the session script, orphans, restarts, options ==========
    // ---- Session start and exit watch (core/FMDelegate+Session.cpp) ----
    // Starts the session script for a serial that has no session; `wifi` is the adb target of a
    // Wi-Fi session ("a.b.c.d:port" or "[v6]:port"), null for cable. A serial that is not a
    // folder name or a target of another form starts nothing. Main thread.
    // Virtual so that tests can stand in for the session script.
    virtual void startSession(const QString &serial, const QString &wifi = QString());
    // Writes the script's text table `strings.tsv` into the support folder.
    void exportScriptStrings();
    // The exit handling of one session script, with its status (-1: ended by a signal).
    virtual void sessionEnded(const QString &serial, pid_t pid, int status);
    // The lowest slot from 0 that no running session holds.
    int freeSlot() const;
    // Forgets the exit watch of a pid once its callback has returned.
    void dropProcSource(pid_t pid);
    // The session script (a bundle resource), set at start-up.
    QString _script;
    // serial -> session slot of each running session.
    QHash<QString, int> _slots;
    // The exit watch of every running session, by script pid.
    std::map<pid_t, std::unique_ptr<FMExitWatch>> _procSources;
    // Devices whose window the user closed, and those of them that reopen at their next plug-in.
    QSet<QString> _dismissed;
    QSet<QString> _unplugged;
    QHash<QString, FMSteady::time_point> _closedAt;
    bool _statsSessionDone = false;
    // Serials whose failed spawn was logged (once each, until a spawn works again).
    QSet<QString> _spawnFailed;

    // ---- Orphan sessions (core/FMDelegate+Orphans.cpp) ----
    // Ends the session scripts that an earlier run left behind; waits at most 8 s. Main thread.
    void endOrphanSessions();

    // ---- Fields of other subsystems that the session start and exit read or clear ----
    QSet<QString> _takeoverClick;            // takeovers the user asked for
    QHash<QString, pid_t> _lastPid;          // serial -> engine pid of the labels' last look
    QHash<QString, bool> _wasFront;
    QHash<QString, FMSteady::time_point> _vzxCooldown;
    QHash<QString, int> _vzxMisses;
    QHash<QString, FMSteady::time_point> _bleCooldown;
    QHash<QString, int> _bleMisses;
    bool _termPending = false;

    // ---- Operations of other subsystems that sessions call, with their least behaviour until
    // they land (core/FMDelegate+SessionsPending.cpp) ----
    virtual bool dayCounted();
    virtual void checkInIfNeeded(const QString &why);
    virtual void askStatsConsent();
    virtual bool usbOnBus(const QString &serial);
    virtual QString defaultRecordingsDir();

    // ---- Stopping and restarting engines, identity merge, leftover ports
    // (core/FMDelegate+Restart.cpp) ----
    // SIGTERM to an engine; nothing for a pid <= 0 or one that no longer runs an engine.
    virtual void stopTessview(pid_t pid);
    // The restart of one device folder ("dev/<serial>"): the marker first, then the stop.
    void restartDevDir(const QString &dir);
    void restartSessions();
    virtual void restartSerial(const QString &serial);
    void closeLeftoverPorts();

    // ---- HeadsetInfo records and per-device queues (core/FMDelegate+Headsets.cpp) ----
    // The serial queue of one headset ("com.brisko.mirror.headset"), made on first use. Any
    // thread.
    FMQueueRef headsetQueue(const QString &serial);
    // serial -> queue; guarded by _lock.
    QHash<QString, FMQueueRef> _hsQueues;

    // ---- Mirroring options and per-session actions (core/FMDelegate+Options.cpp) ----
    void chooseQuality(QObject *sender);
    void chooseHeadsetQuality(QObject *sender);
    void chooseFullScreen(QObject *sender);
    void toggleOnTop(QObject *sender);
    // Toggles a flag of the support folder between "1" and absent, then restarts all sessions.
    void toggle(const QString &key);
    void toggleHeadsetAudio(QObject *sender);
    void toggleHeadsetRecording(QObject *sender);
    void toggleRecording(QObject *sender);
    // Sends the Android key code to each target in turn, off the main thread. A key code that is
    // not all digits is refused before adb runs.
    void sendKey(QObject *sender);
    bool isFullScreen(const QString &serial);
    bool isRecording(const QString &serial);
    bool anyRecording();
    // " · 85 % ⚡" from a device folder's `battery` file ("dev/<serial>"), "" when unusable.
    QString batteryText(const QString &dir);
    // [target, name, serial] of each running session with a target.
    QList<QStringList> activeTargets();

    // ---- Operations of other subsystems that restarts, records and options call, with their
    // least behaviour until they land (core/FMDelegate+SessionsPending.cpp) ----
    virtual std::optional<QString> wifiWhyShort(const QString &token, const QString &serial);
    virtual bool debounce(const QString &key);
    virtual void feedback(const QString &text);
    virtual QStringList ipadUids();
    virtual bool ipadRecording(const QString &uid);
    virtual void setIPadRecording(const QString &uid, bool on);
    // ==== end of sessions =======================================================================

    // ==== Companion app: control, check, removal and settings list, install (wireless/) =======
    // ---- Control (FMDelegate+Helper.cpp) ----
    // The user runs the app on demand: the support folder's `helper_ondemand` flag.
    bool helperOnDemand() const;
    // The app's version code on the headset: `_helper`, else the `helper_code` file; 0 for none.
    int helperCodeFor(const QString &serial) const;
    // The adb arguments of a control broadcast (a null or empty mode adds no mode extra).
    static QStringList helperArgs(const QString &target, const QString &cmd, const QString &mode = QString());
    // Sends a control broadcast on `_helperCtlQ` without waiting; a missing "Broadcast
    // completed" is logged. Any thread.
    void helperControl(const QString &target, const QString &cmd, const QString &mode = QString());
    // "ondemand", "always" or none. Blocks up to 10 s: on `_helperCtlQ` only.
    std::optional<QString> helperModeNow(const QString &target);
    // Pushes the mode (with wakes in a Wi-Fi session). Blocks: on `_helperCtlQ` only.
    void helperSetMode(const QString &mode, const QString &target, bool wifiSession);
    // Pushes the chosen mode to every mirrored headset whose app understands it. Main thread.
    void syncHelperMode();
    // The serial queue of control commands (made on first use when start-up has not made it).
    FMQueueRef helperCtlQ();
    // ---- Check (FMDelegate+Helper.cpp) ----
    // The gates: the app can run (SDK unknown or 30 and above); the patch level is too old to
    // install without a warning; automatic install is safe. Main thread.
    bool helperSupported(const QString &serial) const;
    bool patchVulnerable(const QString &serial) const;
    bool patchSafeForAuto(const QString &serial) const;
    // The SDK level: `_sdk`, else the `sdk` file; 0 when unknown.
    int sdkOf(const QString &serial) const;
    // What the reading of one headset found, handed to the main thread.
    struct FMHelperReading {
        bool answered = false;  // adb answered the package query
        int code = 0;
        QString name;
        int ari = -1;
        bool ours = false;
        bool configParsed = false;
    };
    void applyHelperReading(const QString &serial, const QString &target, const HeadsetInfo &info,
                            const FMHelperReading &r);
    FMHelperReading readHelper(const QString &serial, const QString &target, const HeadsetInfo &info);
    // ---- Removal and the settings list (FMDelegate+HelperInstall.cpp) ----
    QString helperStatus(const QString &serial) const;
    void refreshHelperList();
    void removeHelper(QObject *sender);
    // ---- Install (FMDelegate+HelperInstall.cpp) ----
    using FMHelperDone = std::function<void(const QString &error, const QString &versionName,
                                            const QString &wifiEnabled)>;
    void installHelper(const QString &serial, const QString &target, FMHelperDone done);
    void installHelperOn(const QList<HeadsetInfo> &infos);
    QList<HeadsetInfo> helperCandidates(const std::optional<HeadsetInfo> &info);
    QPixmap helperIcon() const;
    // The install's adb arguments: "--no-incremental" only for an adb that knows it (30 and up).
    QStringList helperInstallArgs(const QString &target, const QString &apk);
    // An install's answer: adb's standard output and then its standard error, where adb writes
    // the package manager's "Failure [...]". Blocking; any thread but the main one.
    virtual QByteArray runADBInstall(const QStringList &args, double seconds);
    // adb's major version from `adb version` ("Version 29.0.6-debian": 29), read once; 0 unknown.
    int adbMajorVersion();

    QHash<QString, int> _helper;                      // serial -> the app's version code
    QHash<QString, QString> _wdTarget;                // on-demand Wi-Fi sessions: serial -> target
    QHash<QString, FMSteady::time_point> _wakeAt;     // serial -> the last "wake" sent
    FMQueueRef _helperCtlQ;
    QSet<QString> _helperBusy;                        // an install or removal runs
    QSet<QString> _wpOurs;                            // launcher wallpaper set by this application
    QSet<QString> _btGranted;                         // BLUETOOTH_CONNECT sent in this run
    QPointer<QVBoxLayout> _helperList;                // the settings pane's list; none before it is built
    int _adbMajor = -1;

    // ---- Pending: operations and fields of other parts (wireless/FMDelegate+Pending.cpp) ----
    QHash<QString, QString> _helperTarget;
    QPointer<QWidget> _setupWin;
    virtual bool sharedViewer(const QString &serial) const;
    virtual int readAriState(const QString &target);
    virtual void setAri(int state, const HeadsetInfo &info);
    virtual void presetConnectionCheck(const HeadsetInfo &info);
    virtual QWidget *guidePicture(const QString &guide, const QString &serial, int step);
    // ==== end of companion app =================================================================
};

// Compares two versions numerically by their dot-separated components, a missing component
// counting as 0 (1.10 is newer than 1.9; 1.10 and 1.10.0 are equal): -1, 0 or 1.
int FMCompareVersions(const QString &a, const QString &b);
// A parsed RealWear launcher configuration carries the wallpaper this application writes; the
// fingerprint of that wallpaper (SHA-256 of "dark", lower-case hex), null when not ours.
bool FMWallpaperIsOurs(const nlohmann::json &config);
QString FMWallpaperFingerprint(const nlohmann::json &config);

// The protocol version an adb server on 127.0.0.1:port answers to "host:version"; -1 when none
// answers (about 1 s at most each way).
int FMAdbServerProtocol(int port);
// The protocol version of an adb program of our own ("adb version"), cached per path; -1 when
// it cannot be learned. Never run on programs found in the process table.
int FMAdbClientProtocol(const QString &adbPath);

// The note of a notification spool file's bytes: nullopt (and tooLarge) above 16 KiB, nullopt for
// text that is not UTF-8; a leading byte-order mark is dropped.
std::optional<QString> FMSpoolNote(const QByteArray &data, bool &tooLarge);

// A serial usable as a device-folder name: only A-Z, a-z, 0-9, ".", "_" and "-", no "..", and
// not beginning with "." (which also rules out "." and "..").
bool FMIsValidSerial(const QString &serial);
