// Paths beside the running executable and the search of PATH.
#pragma once

// "<folder of the executable>/<name>", malloc'ed, or nullptr (logged).
char *tv_file_get_local_path(const char *name);
// True when some PATH entry holds a file of that name with the owner-execute bit.
bool tv_file_executable_exists(const char *name);
