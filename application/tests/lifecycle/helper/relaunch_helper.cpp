// Arranges its own relaunch, as the application does before it quits, and ends at once. The
// program relaunched appends to the file argv[1] what this process was when it started: its
// state letter from /proc ("Z" for a zombie), or "gone".
#include "platform/FMProcess.h"

#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *script =
        "s=$(sed 's/.*) //' /proc/$2/stat 2>/dev/null | cut -c1); [ -n \"$s\" ] || s=gone; "
        "echo \"$s\" >> \"$1\"";
    return FMRelaunchAfterExit({"/bin/sh", "-c", script, "sh", argv[1], std::to_string(::getpid())}) ? 0 : 1;
}
