// What the companion-app check needs of the wallpapers: whether a RealWear launcher
// configuration carries the wallpaper this application writes (a JPEG in Base64, the same for
// the light and the dark theme), and its fingerprint.
#include "FMDelegate.h"

#include <QCryptographicHash>

bool FMWallpaperIsOurs(const nlohmann::json &config) {
    if (!config.is_object())
        return false;
    auto bg = config.find("backgroundImage");
    if (bg == config.end() || !bg->is_object())
        return false;
    auto light = bg->find("light"), dark = bg->find("dark");
    return light != bg->end() && dark != bg->end() && light->is_string() && dark->is_string() &&
           light->get<std::string>().rfind("/9j/", 0) == 0 && *dark == *light;
}

QString FMWallpaperFingerprint(const nlohmann::json &config) {
    if (!FMWallpaperIsOurs(config))
        return QString();
    const std::string dark = config["backgroundImage"]["dark"].get<std::string>();
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(dark), QCryptographicHash::Sha256).toHex());
}
