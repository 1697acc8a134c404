// Where the application keeps its files on Linux, and where its bundle is.
//
//   support folder  $XDG_DATA_HOME/BriskoMirror        (~/.local/share/BriskoMirror)
//   former folder   $XDG_DATA_HOME/FieldMirror
//   log             $XDG_STATE_HOME/BriskoMirror/BriskoMirror.log (~/.local/state/...)
//   temporary       $XDG_RUNTIME_DIR/BriskoMirror, else $XDG_CACHE_HOME/BriskoMirror/tmp
//                   (~/.cache/...), mode 0700, private to the user
//   bundle          the folder "<name>.app" whose Contents/MacOS holds the running executable
//
// XDG variables count only when they hold an absolute path. Everything is read from the
// environment at each call, so a process (or a test) that changes HOME sees the change.
#pragma once

#include <string>

class FMPaths {
public:
    static std::string home();
    static std::string supportDir();
    static std::string formerSupportDir();
    static std::string logFile();
    // Creates the folder when missing; "" when no private folder can be had.
    static std::string tempDir();

    // The bundle of an executable path: ".../X.app" for ".../X.app/Contents/MacOS/exe", else "".
    static std::string bundleDirFor(const std::string &executable);
    // The running program's bundle (or the one set with setBundleDir); "" outside a bundle.
    static std::string bundleDir();
    static void setBundleDir(const std::string &dir);
    static std::string contentsDir();   // bundle + "/Contents"
    static std::string resourcesDir();  // bundle + "/Contents/Resources"
    static std::string resource(const std::string &name);  // a file of the resources folder
    static std::string executable();    // /proc/self/exe
};
