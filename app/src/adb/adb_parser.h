// Parsers of adb command outputs.
#pragma once

#include "adb/adb_device.h"

// Parses the output of "adb devices -l" (modified in place) into list; false when the output
// has no "List of devices attached" line.
bool tv_adb_parse_devices(char *str, struct tv_adb_device_list *list);

// The address of the first "wlan" interface in the output of "ip route" (modified in place),
// malloc'ed, or nullptr.
char *tv_adb_parse_device_ip(char *str);

// Cuts the text at its first blank, carriage return or line feed (a property value).
void tv_adb_cut_at_first_word(char *str);
// Cuts the text at its first carriage return or line feed.
void tv_adb_cut_at_first_line(char *str);
