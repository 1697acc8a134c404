// The pieces of a session start that need no delegate: the checks of what reaches the session
// script, its environment, its text table, and how a running script or engine is recognised.
#pragma once

#include <QSizeF>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The name the session script has in the bundle; orphan clean-up looks for it in command lines.
inline constexpr const char *FMScriptName = "fieldmirror.sh";

// An adb target of a Wi-Fi session: a numeric IPv4 address with a port ("192.168.1.20:5555") or a
// bracketed IPv6 address with a port ("[fe80::1%wlan0]:40123"). Host names and anything else
// are refused, so that no text of the network reaches adb or the script as an option or a name.
bool FMIsWifiTarget(const QString &target);

// The environment of a session script: `env` without any "BM_SCREENWH=" entry, then
// "BM_SCREENWH=W H" last when there is a screen of positive width (each side rounded to the
// nearest integer, halves away from zero).
std::vector<std::string> FMSessionEnvironment(const std::vector<std::string> &env,
                                              const std::optional<QSizeF> &screen);
// The visible size of the main screen (else the first one), in device-independent pixels;
// nothing when there is no screen. Main thread.
std::optional<QSizeF> FMMainScreenVisibleSize();

// The text of `strings.tsv`: one "key\tvalue\n" line for each key that begins "script.", in
// plain code-unit order, with the value from `text` rewritten for the script ("%n$@" -> "{n}",
// "%%" -> "%", tab -> blank, newline -> backslash n), then the movies-folder line.
QString FMScriptStringsText(QStringList keys, const std::function<QString(const QString &)> &text,
                            const QString &moviesFolder);

// True while the pid runs a session script: bash with a script named fieldmirror.sh as its
// first argument. Checked before a pid read from `lock/pid` or a table is signalled.
bool FMIsSessionScript(pid_t pid);
// True while the pid runs an engine: an executable named "tessview". Checked before a pid read
// from `tessview.pid` is signalled.
bool FMIsEngine(pid_t pid);
