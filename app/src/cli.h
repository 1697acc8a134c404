// The engine's command line: parsing into the options, help and version texts.
#pragma once
#include "options.h"

struct tessview_args {
    struct tessview_options opts;
    bool help;
    bool version;
    enum tessview_pause_on_exit pause_on_exit;
};

// Fills args (already holding the defaults); false with the error logged.
bool tessview_parse_args(struct tessview_args *args, int argc, char *argv[]);
void tessview_print_usage(const char *arg0);
void tessview_print_version(void);
