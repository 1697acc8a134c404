// The application delegate: all state of the application lives in its members, changed on the
// main thread only (the object lock and `_quitting` are the two exceptions). Its methods are
// defined in the folders of the subsystems that own them.
#pragma once

#include "platform/FMClock.h"
#include "FMMenu.h"
#include "wireless/FMVuzixLinks.h"

#include <QDateTime>
#include <QVariantMap>

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class FMAlert;
class FMBLEFinder;
class FMVuzixBLE;
class FMWifiFinder;
class FMNotifier;
struct FMNoteRequest;
class QLabel;
class QPushButton;
class QWidget;

// A record of one attached Android device: "serial", "target", "name", "details", "kind",
// "voice", all text.
using HeadsetInfo = QVariantMap;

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
    QByteArray runADBData(const QStringList &args, double seconds);
    // runADBData with 8 s, as UTF-8 text (bytes that are not UTF-8 become U+FFFD).
    QString runADB(const QStringList &args);
    // The application's own adb server: the adb "fork-server" whose executable is the bundle's
    // adb and which listens on FMAdbPort. 0 when there is none; never recognised by name.
    pid_t ourAdbServer() const;
    // The arguments joined by single spaces for a log line, the word after the first "key"
    // shown as "<redacted>".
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

    // ==== Alerts, UI builders, notes (and the later Parts' operations they call) ==============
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

    // ---- Operations of later Parts, with the least behaviour until those land ----
    // Status item badge: shown while `_unreadMsg` is set and notifications are not allowed.
    virtual void updateBadge();
    virtual void refreshHeadsetsWindow();
    virtual void showHeadsets(QObject *sender);
    virtual void showSetup(QObject *sender);
    virtual void showGuide(QObject *sender);
    virtual void showGuideKind(const QString &kind, const QString &serial);
    virtual void showHelperSettings(QObject *sender);
    virtual void toggleAri(QObject *sender);
    virtual void showPresetEditor(QObject *sender);
    virtual void showSupportConversation(const QString &conversation);
    virtual void showUpdate(QObject *sender);
    virtual void restartApp(QObject *sender);
    virtual void installHelperMenu(QObject *sender);
    virtual QList<HeadsetInfo> headsetInfos();

    // Members of these Parts.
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
    QHash<QString, FMSteady::time_point> _bleCooldown;
    QHash<QString, int> _bleMisses;
    // Clicks waiting for the running Bluetooth round, with their card target.
    QHash<QString, QString> _fmStarting;
    // Clicks whose address check or wake runs.
    QSet<QString> _fmClicking;

    // ---- Operations and fields of other Parts that the wakes use, until those land
    // (wireless/FMDelegate+Pending.cpp) ----
    virtual void startSession(const QString &serial, const QString &wifi);
    virtual void finderSoon();
    virtual int helperCodeFor(const QString &serial);
    virtual bool helperOnDemand();
    // serial -> adb state of the USB devices of the last poll round.
    QHash<QString, QString> _lastUSB;
    // serial -> address offered for a Wi-Fi start.
    QHash<QString, QString> _wifiAvail;
    std::shared_ptr<FMWifiFinder> _finder;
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
    QHash<QString, FMSteady::time_point> _vzxCooldown;
    QHash<QString, int> _vzxMisses;
    QSet<QString> _vzxStarting;
    // ---- pending until the companion app and the Wi-Fi finder land ----
    virtual QStringList helperArgs(const QString &target, const QString &cmd, const QString &mode);
    // Whether the Wi-Fi finder sees the headset announce itself (FMWifiFinder's announces).
    virtual bool finderAnnounces(const QString &serial, const QHash<QString, QString> &alias);
    // ==== end of Vuzix link store, wake and click start =======================================
};

// A serial usable as a device-folder name: only A-Z, a-z, 0-9, ".", "_" and "-", no "..", and
// not beginning with "." (which also rules out "." and "..").
bool FMIsValidSerial(const QString &serial);
