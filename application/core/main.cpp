// The executable of the application bundle. The process modes and start-up come with the entry;
// this is the ground it stands on: the bundle found from the executable's own path.
#include "FMDelegate.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMBundle.h"
#include "platform/FMPaths.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        // Harmless: reads the bundle's Info.plist and tables, starts nothing.
        const QString line = L("app.versionLine", {FMBundleValue(QStringLiteral("CFBundleName")),
                                                    FMBundleValue(QStringLiteral("CFBundleShortVersionString"))});
        std::printf("%s\n", line.toUtf8().constData());
        return FMPaths::bundleDir().empty() ? 1 : 0;
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    FMDelegate delegate;
    delegate.setUpSupportFolder();
    FMRotateLog(QString::fromStdString(FMPaths::logFile()));
    return app.exec();
}
