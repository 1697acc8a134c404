/*
 * Turns a symbol name into an icon by way of a fixed table of freedesktop names. A lookup first
 * settles the theme, then walks the symbol's names in order and takes the first that the theme
 * has. Symbols in the table end at the built-in image, while other names are tried directly as
 * theme icons and may give a null icon.
 */
#include "FMSymbols.h"

#include <QFile>
#include <QHash>

#include <mutex>

namespace {

// Every symbol name the application uses, with icon names of the freedesktop naming scheme
// (legacy names first: they exist as bitmaps in Adwaita, which needs no SVG support).
const QHash<QString, QStringList> &table() {
    // Built on the first call and constant afterwards, so callers can share the reference. The
    // order within a list is the order of the attempts: for "ipad" the tablet icon is tried before
    // "phone".
    static const QHash<QString, QStringList> t = {
        {"exclamationmark.triangle", {"dialog-warning", "dialog-warning-symbolic"}},
        {"bubble.left.and.bubble.right.fill", {"mail-message-new", "user-available-symbolic"}},
        {"arrow.down.circle", {"software-update-available", "go-down"}},
        {"arrow.up.circle.fill", {"go-up", "mail-send"}},
        {"bell.slash", {"notifications-disabled-symbolic", "notification-disabled"}},
        {"power", {"system-shutdown", "system-shutdown-symbolic"}},
        {"cable.connector", {"network-wired", "network-wired-symbolic"}},
        {"smartphone", {"phone", "phone-symbolic"}},
        {"iphone", {"phone", "phone-symbolic"}},
        {"ipad", {"input-tablet", "phone"}},
        {"wifi", {"network-wireless", "network-wireless-symbolic"}},
        {"wifi.exclamationmark", {"network-wireless-offline", "network-error", "dialog-warning"}},
        {"gearshape", {"preferences-system", "preferences-system-symbolic"}},
        {"gearshape.2", {"applications-system", "preferences-other", "preferences-system"}},
        {"keyboard", {"input-keyboard", "input-keyboard-symbolic"}},
        {"folder", {"folder", "folder-symbolic"}},
        {"checkmark.circle.fill", {"emblem-default", "emblem-ok-symbolic", "object-select-symbolic"}},
        {"circle", {"radio-symbolic", "media-record"}},
        {"sparkles", {"starred", "starred-symbolic"}},
        {"arrow.uturn.backward.circle.fill", {"edit-undo", "go-previous"}},
        {"arrow.uturn.backward", {"edit-undo", "go-previous"}},
        {"cursorarrow.rays", {"input-mouse", "input-mouse-symbolic"}},
        {"house", {"go-home", "user-home"}},
        {"house.circle.fill", {"go-home", "user-home"}},
        {"rectangle.split.3x1", {"view-grid-symbolic", "view-dual-symbolic"}},
        {"rectangle.on.rectangle", {"view-dual-symbolic", "window-new"}},
        {"play.rectangle", {"media-playback-start", "video-x-generic"}},
        {"arrow.triangle.swap", {"media-playlist-repeat", "view-refresh"}},
        {"gauge.with.dots.needle.33percent", {"utilities-system-monitor", "preferences-system"}},
        {"photo", {"image-x-generic", "insert-image"}},
        {"photo.badge.plus", {"insert-image", "image-x-generic"}},
        {"ellipsis.circle", {"view-more-symbolic", "open-menu-symbolic"}},
        {"plus", {"list-add", "list-add-symbolic"}},
        {"plus.circle.fill", {"list-add", "list-add-symbolic"}},
        {"minus", {"list-remove", "list-remove-symbolic"}},
        {"person.2", {"system-users", "avatar-default"}},
        {"paperclip", {"mail-attachment", "mail-attachment-symbolic"}},
        {"square.and.pencil", {"document-edit", "accessories-text-editor", "document-new"}},
        {"sun.max", {"display-brightness-symbolic", "weather-clear"}},
        {"sun.max.fill", {"display-brightness-symbolic", "weather-clear"}},
        {"globe", {"preferences-desktop-locale", "web-browser"}},
        {"laptopcomputer", {"computer-laptop", "computer"}},
        {"hifispeaker", {"audio-speakers", "audio-speakers-symbolic"}},
        {"headphones", {"audio-headphones", "audio-headset"}},
        {"car", {"audio-speakers", "multimedia-player"}},
        {"tv", {"video-display", "computer"}},
        {"computermouse", {"input-mouse", "input-mouse-symbolic"}},
        {"applewatch", {"multimedia-player", "phone"}},
        {"dot.radiowaves.left.and.right", {"network-transmit-receive", "bluetooth"}},
        {"flashlight.on.fill", {"dialog-information", "weather-clear"}},
        {"speaker.wave.2", {"audio-speakers", "audio-volume-high"}},
    };
    return t;
}

void useAdwaitaWhenNoThemeIsNamed() {
    // The check runs with the first icon request and is not repeated. Qt learns the desktop's
    // theme from its platform integration, so that first request has to come after the GUI
    // application object was made.
    static std::once_flag once;
    std::call_once(once, [] {
        const QString theme = QIcon::themeName();
        // "hicolor" is the base theme that other themes fall back to, so it is treated here like
        // no theme at all.
        if (theme.isEmpty() || theme == u"hicolor")
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        // Set even when the desktop names a theme of its own, so that icons which that theme lacks
        // can still be found in Adwaita.
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    });
}

}  // namespace

// An unknown symbol gives an empty list, and FMSymbolIcon() tells unknown symbols by just that. An
// entry of the table therefore needs at least one name, or its symbol would miss the built-in
// image.
QStringList FMSymbolIconNames(const QString &symbol) { return table().value(symbol); }

bool FMKnowsSymbol(const QString &symbol) { return table().contains(symbol); }

QString FMSymbolFallbackPath() { return QStringLiteral(":/symbols/fallback.png"); }

QIcon FMSymbolIcon(const QString &symbol) {
    useAdwaitaWhenNoThemeIsNamed();
    const QStringList names = FMSymbolIconNames(symbol);
    if (names.isEmpty())
        return !symbol.isEmpty() && QIcon::hasThemeIcon(symbol) ? QIcon::fromTheme(symbol) : QIcon();
    // The theme is asked before fromTheme(), which would give a null icon for a missing name and
    // end the search there. "arrow.down.circle" thus tries "software-update-available", then
    // "go-down", then the built-in image.
    for (const QString &name : names)
        if (QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    return QIcon(FMSymbolFallbackPath());
}
