// The records of the devices being mirrored, with the facts that note actions need; names,
// details, kinds and relaunch come with their own parts.
#include "FMDelegate.h"

QList<HeadsetInfo> FMDelegate::headsetInfos() {
    QList<HeadsetInfo> infos;
    for (const QString &dir : devDirs()) {
        const QString target = read(dir + QStringLiteral("/target"));
        if (read(dir + QStringLiteral("/status")).isEmpty() || target.isEmpty())
            continue;
        infos.append(HeadsetInfo{{QStringLiteral("serial"), dir.mid(4)}, {QStringLiteral("target"), target}});
    }
    return infos;
}

