// Device names and kinds: the names of generic Android devices, the name shown for any device,
// the kind and voice family of a serial, the short label of a session, and the one-time backfill
// of models into folders made before models were written.
#include "FMDelegate.h"

#include "FMIdentity.h"
#include "FMLocalize.h"
#include "platform/FMPaths.h"

#include <QDir>
#include <QFile>
#include <QPointer>

// Works out what to call a device and which family it belongs to, from names stored under its
// serial, values held in memory, the serial itself or an adb query. The display name and the short
// label try their sources in a fixed order and end in a fallback, so they are never empty. The
// backfill adds models to older device folders in three stages: it picks the folders on the
// calling thread, searches the log on a background queue, and writes on the main queue.
std::optional<QVariantMap> FMDelegate::androidNameFor(const QString &serial) {
    return FMAndroidNameFromOutput(
        runADB({QStringLiteral("-s"), serial, QStringLiteral("shell"), FMAndroidNameCommand}));
}

// The table goes first, so "RealWear Navigator 520" gives "N520" and not the "RW Navigator 520" of
// the prefix rule. An empty result means that no short form is known.
QString FMDelegate::shortFromModel(const QString &model) {
    static const QHash<QString, QString> table = {
        {QStringLiteral("RealWear Arc 3"), QStringLiteral("Arc 3")},
        {QStringLiteral("RealWear HMT-1"), QStringLiteral("HMT-1")},
        {QStringLiteral("RealWear HMT-1Z1"), QStringLiteral("HMT-1Z1")},
        {QStringLiteral("RealWear Navigator 500"), QStringLiteral("N500")},
        {QStringLiteral("RealWear Navigator 520"), QStringLiteral("N520")},
        {QStringLiteral("m\u014Dziware c\u0131m\u014D"), QStringLiteral("c\u0131m\u014D")},
    };
    const auto known = table.constFind(model);
    if (known != table.cend())
        return *known;
    // The prefix with its space is six characters long, so "Vuzix M400" becomes "M400".
    if (model.startsWith(QLatin1String("Vuzix ")))
        return model.mid(6);
    if (model.startsWith(QLatin1String("RealWear ")))
        return QStringLiteral("RW ") + model.mid(9);
    return QString();
}

QString FMDelegate::customName(const QString &serial) const {
    return read(devKey(serial, QStringLiteral("name")));
}

// The first source that isn't empty wins, so a custom name hides the model and the model hides
// both short names.
QString FMDelegate::headsetName(const QString &serial) const {
    for (const QString &name :
         {customName(serial), read(devKey(serial, QStringLiteral("model"))),
          read(devKey(serial, QStringLiteral("short"))), _short.value(serial),
          _adbModel.value(serial)})
        if (!name.isEmpty())
            return name;
    if (serial.startsWith(QLatin1String("MPA")))
        return QStringLiteral("RealWear Navigator");
    // A serial of up to four characters is shown whole, a longer one by its last four: ABC12345
    // gives 2345.
    return L("wifi.unnamed", {serial.size() < 5 ? serial : serial.right(4)});
}

QString FMDelegate::kindOf(const QString &serial) const {
    return kindFor(_generic.contains(serial), _vuzix.contains(serial), _mozi.contains(serial));
}

// The order decides when more than one flag is set: generic beats vuzix, and vuzix beats mozi. A
// serial in none of the sets counts as realwear.
QString FMDelegate::kindFor(bool generic, bool vuzix, bool mozi) {
    if (generic)
        return QStringLiteral("android");
    if (vuzix)
        return QStringLiteral("vuzix");
    if (mozi)
        return QStringLiteral("moziware");
    return QStringLiteral("realwear");
}

// HMT-1 and HMT-1Z1 share a voice family of their own, which takes precedence over the kind.
QString FMDelegate::voiceOf(const QString &serial) const {
    return _short.value(serial).startsWith(QLatin1String("HMT-")) ? QStringLiteral("realwear-hmt")
                                                                   : kindOf(serial);
}

QString FMDelegate::shortLabel(const QString &serial) const {
    if (const QString s = _short.value(serial); !s.isEmpty())
        return s;
    if (const QString s = read(devKey(serial, QStringLiteral("short"))); !s.isEmpty())
        return s;
    return QStringLiteral("RW");
}

namespace {

// The model in the last engine start line of the serial ("tessview -> SERIAL (...) MODEL · ..."
// with an optional "[label] " before the model); "" when there is none or it is malformed.
QString modelFromLog(const QString &log, const QString &serial) {
    const QString mark = QStringLiteral("tessview -> ") + serial + QStringLiteral(" (");
    // The search runs from the end, so the latest start of this serial counts.
    const qsizetype at = log.lastIndexOf(mark);
    if (at < 0)
        return QString();
    const QString after = log.mid(at + mark.size());
    const qsizetype dot = after.indexOf(QStringLiteral(" \u00B7 "));
    const qsizetype newline = after.indexOf(u'\n');
    // Gives up when the separator is missing, starts more than 60 characters in, or belongs to a
    // later line.
    if (dot < 0 || dot > 60 || (newline >= 0 && dot > newline))
        return QString();
    QString model = after.left(dot);
    if (model.startsWith(u'[')) {
        const qsizetype close = model.indexOf(QStringLiteral("] "));
        if (close >= 0)
            model = model.mid(close + 2);
    }
    return model;
}

}  // namespace

void FMDelegate::backfillModels() {
    QStringList serials;
    const QStringList entries =
        QDir(path(QStringLiteral("dev"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &serial : entries) {
        // Hidden folders, names with a colon and names for which devKey() gives no key are passed
        // over.
        if (serial.startsWith(u'.') || serial.contains(u':') || devKey(serial).isEmpty())
            continue;
        // A folder with a custom name needs no model, since headsetName() prefers that name
        // anyway.
        if (read(devKey(serial, QStringLiteral("model"))).isEmpty() && customName(serial).isEmpty())
            serials << serial;
    }
    if (serials.isEmpty())
        return;

    QPointer<FMDelegate> self(this);
    // The whole log is read into memory here, away from the main thread. Without a readable log
    // nothing is written, and the same folders qualify again at the next start.
    _pollWork->async(FMGlobalQueue(FMQoS::Utility), [self, serials] {
        QFile file(QString::fromStdString(FMPaths::logFile()));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QString log = QString::fromUtf8(file.readAll());
        QHash<QString, QString> found;
        for (const QString &serial : serials)
            if (const QString model = modelFromLog(log, serial); !model.isEmpty())
                found.insert(serial, model);
        if (found.isEmpty())
            return;
        // The delegate is touched only back on the main queue, and may be gone by then.
        FMMainQueue()->async([self, found] {
            if (!self)
                return;
            for (auto it = found.cbegin(); it != found.cend(); ++it) {
                const QString key = devKey(it.key(), QStringLiteral("model"));
                // Read again, because a model may have been stored while the log was searched;
                // that one stays.
                if (!self->read(key).isEmpty())
                    continue;
                self->write(it.value(), key);
                self->appLog(FMFormat(QStringLiteral("%@\u2026: model \u201C%@\u201D taken from the log "
                                               "(folder from before 2.7)"),
                                {it.key().left(4), it.value()}));
            }
        });
    });
}
