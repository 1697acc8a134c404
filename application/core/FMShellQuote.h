// One helper for every value that goes into a shell command line on a device: adb joins the
// words after "shell" with spaces and the device's shell parses them again.
#pragma once

#include <QString>

// The word as the device's shell must see it: plain words (letters, digits and _ . , : / = + @ % -)
// stay as they are, anything else is single-quoted with embedded quotes escaped.
QString FMShellQuote(const QString &word);
// A package name as Android allows it: letters, digits, "_" and ".", not empty.
bool FMIsPackageName(const QString &name);
