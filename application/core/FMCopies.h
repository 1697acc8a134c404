// Where copies of the application live: the Applications folders of this platform, the user's
// protected folders, and the bundles that may hold other copies.
#pragma once

#include <QString>
#include <QStringList>

// ~/Applications and /opt/brisko-mirror.
QStringList FMApplicationsFolders();
// True for a path inside one of them.
bool FMInApplicationsFolder(const QString &path);
// True for a path inside ~/Downloads, ~/Desktop or ~/Documents.
bool FMInProtectedFolder(const QString &path);
// The CFBundleShortVersionString of the bundle at the path, "" when it has none.
QString FMBundleVersionAt(const QString &bundle);
// The bundles where other copies may be: "Brisko Mirror.app" in each Applications folder and
// the bundles that our desktop entries name.
QStringList FMKnownBundles();
