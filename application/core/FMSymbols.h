// Images for the symbol names that menus, buttons and windows use (the names of the platform's
// symbol set): each maps to freedesktop icon names, tried in order in the desktop's icon theme,
// with an image of the bundle where the theme has none of them.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

// The freedesktop names for a symbol, most fitting first; empty for a symbol we do not know.
QStringList FMSymbolIconNames(const QString &symbol);
// True for a symbol of the table.
bool FMKnowsSymbol(const QString &symbol);
// The symbol's image: the first of its names that the icon theme has (Adwaita when the desktop
// names no theme), else the program's own fallback image. A name outside the table is taken as
// an icon name of the theme; a null icon when the theme has no such icon either.
QIcon FMSymbolIcon(const QString &symbol);
// The image, built into the program, for symbols that the theme lacks.
QString FMSymbolFallbackPath();
