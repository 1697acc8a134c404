/*
 * Reads the simple top-level values of an XML property list into a string table. The parser walks
 * the elements once, remembering the last key until its value arrives, and the bundle lookup keeps
 * one parsed table for the whole process.
 */
#include "FMBundle.h"

#include "FMPaths.h"

#include <QFile>
#include <QXmlStreamReader>

#include <mutex>

QHash<QString, QString> FMReadInfoPlist(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return FMParseInfoPlist(f.readAll());
}

QHash<QString, QString> FMParseInfoPlist(const QByteArray &data) {
    QHash<QString, QString> values;
    QXmlStreamReader xml(data);
    int depth = 0;  // dict nesting: only the top-level dictionary's entries count
    QString key;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == u"dict" || name == u"array") {
                ++depth;
                // A nested container is the pending key's value, so the key is dropped and the
                // container's contents are skipped.
                if (depth > 1)
                    key.clear();
            } else if (depth == 1 && name == u"key") {
                // Reading the text also consumes the closing tag, so only dict and array tags
                // affect the depth.
                key = xml.readElementText();
            } else if (depth == 1 && !key.isEmpty()) {
                if (name == u"string" || name == u"integer" || name == u"real")
                    values.insert(key, xml.readElementText());
                else if (name == u"true" || name == u"false")
                    values.insert(key, name.toString());
                key.clear();
            }
        } else if (xml.isEndElement()) {
            if (xml.name() == u"dict" || xml.name() == u"array")
                --depth;
        }
    }
    // Malformed or truncated input discards even the values already collected.
    if (xml.hasError())
        return {};
    return values;
}

QString FMBundleValue(const QString &key) {
    static std::once_flag once;
    static QHash<QString, QString> *info;
    // Concurrent first callers wait here until the table is filled. It is never deleted, so
    // lookups during process exit still work.
    std::call_once(once, [] {
        info = new QHash<QString, QString>;
        const std::string contents = FMPaths::contentsDir();
        if (!contents.empty())
            *info = FMReadInfoPlist(QString::fromStdString(contents + "/Info.plist"));
    });
    return info->value(key);
}
