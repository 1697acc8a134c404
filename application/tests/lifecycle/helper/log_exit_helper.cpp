// Logs many lines and ends at once, the way the application ends after a quit: by returning
// from main ("return") or through exit() ("exit").
#include "FMDelegate.h"
#include "FMLog.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    FMDrainLogAtExit();
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    FMDelegate delegate;
    for (int i = 0; i < count; ++i)
        delegate.appLog(QStringLiteral("line %1 of the last moments").arg(i));
    if (argc > 2 && std::strcmp(argv[2], "exit") == 0)
        std::exit(0);
    return 0;
}
