// Drops files onto an X window the way a file manager does (the XDND protocol), so that SDL
// reports them as dropped files: xdotool cannot drag and drop.
#pragma once
#include <string>
#include <vector>

namespace tvtest {

// Drops the files (absolute paths) onto the window at its point (x, y), on the display; false with
// *error set when the window does not take them.
bool xdnd_drop(const std::string &display, unsigned long window, int x, int y,
               const std::vector<std::string> &files, std::string *error);

}  // namespace tvtest
