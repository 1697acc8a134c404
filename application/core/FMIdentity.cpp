#include "FMIdentity.h"

#include "FMDelegate.h"

#include <QStringList>
#include <QTextBoundaryFinder>

const QString FMIdentityProbeCommand = QStringLiteral(
    "echo M=$(getprop ro.product.manufacturer); echo D=$(getprop ro.product.model); "
    "echo S=$(getprop ro.build.version.sdk); echo B=$(getprop sys.boot_completed); wm size");

const QString FMAndroidNameCommand = QStringLiteral(
    "for p in ro.product.brand ro.product.manufacturer ro.product.marketname "
    "ro.product.vendor.marketname ro.config.marketing_name ro.vendor.oplus.market.name "
    "ro.product.model; do echo \"$p=$(getprop $p)\"; done; "
    "echo \"dn=$(settings get global device_name)\"");

namespace {

// The first and the last blank-separated field of a line; false unless it has two or more.
// Runs of ASCII white space separate fields; Unicode spaces are trimmed only at either end.
bool outerFields(const QString &raw, QString &first, QString &last) {
    const QString line = raw.trimmed();
    auto blank = [&](qsizetype i) {
        const char16_t c = line[i].unicode();
        return c == u' ' || (c >= u'\t' && c <= u'\r');
    };
    // Trimmed, the line neither begins nor ends with white space.
    qsizetype firstEnd = 0;
    while (firstEnd < line.size() && !blank(firstEnd))
        ++firstEnd;
    if (firstEnd == line.size())
        return false;
    qsizetype lastStart = line.size();
    while (!blank(lastStart - 1))
        --lastStart;
    first = line.left(firstEnd);
    last = line.mid(lastStart);
    return true;
}

}  // namespace

QHash<QString, QString> FMParseAdbDevices(const QString &output) {
    QHash<QString, QString> states;
    for (const QString &raw : output.split(u'\n')) {
        QString serial, state;
        if (!outerFields(raw, serial, state))
            continue;
        // Network devices (host:port) and devices named by multicast DNS are reached over Wi-Fi;
        // a serial becomes a folder name, so only plain names count.
        if (serial.startsWith(QLatin1String("List")) || serial.contains(u':') ||
            serial.contains(QLatin1String("._adb-tls")) || serial.contains(QLatin1String("._tcp")) ||
            !FMIsValidSerial(serial))
            continue;
        states.insert(serial, state);
    }
    return states;
}

QHash<QChar, QString> FMParseIdentity(const QString &output) {
    QHash<QChar, QString> fields;
    for (const QString &raw : output.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.size() > 2 && line.at(1) == u'=')
            fields.insert(line.at(0), line.mid(2));
        else if (line.startsWith(QLatin1String("Physical size:")))
            fields.insert(u'W', line);
    }
    return fields;
}

QString FMHeadsetShortName(const QString &manufacturer, const QString &model,
                           const QString &physicalSize) {
    if (manufacturer.contains(QLatin1String("vuzix"))) {
        QString rest = model;
        rest.remove(QStringLiteral("Vuzix"), Qt::CaseInsensitive);
        rest = rest.trimmed();
        return rest.isEmpty() ? QStringLiteral("Vuzix") : rest;
    }
    if (manufacturer.contains(QLatin1String("moziware")))
        return QStringLiteral("c\u0131m\u014D");
    if (!manufacturer.contains(QLatin1String("realwear")))
        return QString();
    if (model == QLatin1String("A31G"))
        return QStringLiteral("Arc 3");
    if (model == QLatin1String("T1100S"))
        return QStringLiteral("HMT-1Z1");
    if (model == QLatin1String("T1200G") || model == QLatin1String("T1100G"))
        return QStringLiteral("HMT-1");
    if (model == QLatin1String("T21G"))
        return physicalSize.contains(QLatin1String("1280x720")) ? QStringLiteral("N520")
                                                                 : QStringLiteral("N500");
    return QStringLiteral("RW ") + model;
}

namespace {

// Every blank-separated word with its first letter in upper case.
QString capitalised(const QString &text) {
    QString out = text;
    bool start = true;
    for (QChar &c : out) {
        if (c.isSpace()) {
            start = true;
        } else {
            if (start)
                c = c.toUpper();
            start = false;
        }
    }
    return out;
}

}  // namespace

std::optional<QVariantMap> FMAndroidNameFromOutput(const QString &output) {
    if (!output.contains(QLatin1String("ro.product.model=")))
        return std::nullopt;
    QHash<QString, QString> props;
    for (const QString &line : output.split(u'\n')) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString value = line.mid(eq + 1).trimmed();
        if (!value.isEmpty() && value != QLatin1String("null"))
            props.insert(line.left(eq).trimmed(), value);
    }
    auto prop = [&](const char *key) { return props.value(QString::fromLatin1(key)); };

    QString brand = prop("ro.product.brand");
    if (brand.isEmpty())
        brand = prop("ro.product.manufacturer");
    if (brand.isEmpty())
        brand = QStringLiteral("Android");
    if (brand == brand.toLower())
        brand = capitalised(brand);
    const QString model = prop("ro.product.model");

    QString market;
    for (const char *key : {"ro.product.marketname", "ro.product.vendor.marketname",
                            "ro.config.marketing_name", "ro.vendor.oplus.market.name"}) {
        market = prop(key);
        if (!market.isEmpty())
            break;
    }
    if (market.isEmpty() && prop("dn").startsWith(QLatin1String("Galaxy ")))
        market = prop("dn");
    if (market.isEmpty())
        market = model.isEmpty() ? QStringLiteral("Android") : model;

    QString display, shortName;
    if (!market.startsWith(brand, Qt::CaseInsensitive)) {
        display = brand + u' ' + market;
        shortName = market;
    } else {
        display = market;
        shortName = market.mid(brand.size()).trimmed();
    }
    if (shortName.startsWith(QLatin1String("Galaxy ")))
        shortName = shortName.mid(7);
    if (shortName.isEmpty() || shortName.size() > 12)
        shortName = model.size() >= 1 && model.size() <= 12 ? model : FMCutName(shortName, 12);

    return QVariantMap{{QStringLiteral("name"), FMSafeName(FMCutName(display, 40))},
                       {QStringLiteral("short"), shortName}};
}

QString FMCutName(const QString &text, int limit) {
    if (text.size() <= limit)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype cut = 0;
    for (qsizetype at = finder.toNextBoundary(); at != -1 && at <= limit;
         at = finder.toNextBoundary())
        cut = at;
    return text.left(cut);
}

QString FMSafeName(const QString &name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const bool control =
            c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        out += control || c == u'/' || c == u':' || c == u'\\' ? QChar(u'-') : c;
    }
    qsizetype begin = 0, end = out.size();
    auto trimmed = [](QChar c) { return c == u' ' || c == u'.' || c == u'-'; };
    while (begin < end && trimmed(out.at(begin)))
        ++begin;
    while (end > begin && trimmed(out.at(end - 1)))
        --end;
    out = out.mid(begin, end - begin);
    return out.isEmpty() ? QStringLiteral("Headset") : out;
}
