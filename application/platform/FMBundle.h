// The bundle's Info.plist: the version and the other keys the application reads.
#pragma once

#include <QHash>
#include <QString>

// The string (and integer or boolean, as text) values of the top-level dictionary of an XML
// property list; empty when the file is missing or not a property list.
QHash<QString, QString> FMReadInfoPlist(const QString &path);
// The same from the file's bytes.
QHash<QString, QString> FMParseInfoPlist(const QByteArray &data);

// A value of the running bundle's Info.plist, read once; "" when missing.
QString FMBundleValue(const QString &key);
