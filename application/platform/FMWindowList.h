// The windows on screen, as the local-network permission watch looks at them. Linux has no such
// system permission prompt: its backend lists no window.
#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

struct FMScreenWindow {
    QString owner;  // the owning program's name, "" when unknown
    pid_t pid = 0;
    int layer = 0;
};

class FMWindowList {
public:
    virtual ~FMWindowList() = default;
    // The on-screen windows, desktop elements excluded.
    virtual QList<FMScreenWindow> onScreen() = 0;
};

class FMLinuxWindowList final : public FMWindowList {
public:
    QList<FMScreenWindow> onScreen() override { return {}; }
};
