// Save folders for recordings ("rec") and screenshots ("shot"), and output files
// that never replace one that is there.
#pragma once

#include <QByteArray>
#include <QString>

// The default folder of a kind: the user's videos folder + "/Brisko Mirror" for "rec", the
// pictures folder for "shot".
QString FMDefaultSaveDir(const QString &kind);
// The folder for the kind: the one chosen in the settings ("<kind>dir" in the support folder)
// when it is an existing, writable folder, else the default. `unusable` gets a chosen folder that
// could not be used. Any thread.
QString FMSaveDir(const QString &supportDir, const QString &kind, QString *unusable = nullptr);
// FMSafeName (a file-name-safe device name) is in FMIdentity.h.
// Writes the bytes to "<base>.png", or to "<base> (n).png" with the first free n from 2 while
// that is taken. The file appears whole (a temporary file is linked to the name, which fails
// rather than replace another file). The path written, or "" when the folder cannot be written.
QString FMWriteNewFile(const QString &base, const QString &extension, const QByteArray &bytes);
