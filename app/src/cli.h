// The engine's command line: the option table, its getopt form, parsing and validation into the
// options, and the help and version printers.
#pragma once
#include <cstddef>
#include <getopt.h>

#include "options.h"

struct tessview_args {
    struct tessview_options opts;
    bool help;
    bool version;
    enum tessview_pause_on_exit pause_on_exit;
};

// One row of the option table; the help walks the rows in order.
struct tv_option {
    char shortopt;         // 0 = none
    int longopt_id;        // identity of a long-only option (1000..), 0 when shortopt is set
    const char *longopt;   // without "--"; none for -G, -K and -M
    const char *argdesc;   // the argument's name in the help; none = takes no argument
    bool optional_arg;
    const char *text;      // help paragraph
};

// The option table and its number of rows.
const struct tv_option *tessview_get_option_table(size_t *count);

// The getopt form of an option table: "s:dep:..." and the long options with a zeroed terminator.
struct tv_getopt_adapter {
    char *optstring;
    struct option *longopts;
};

// Builds the long-option array; nullptr (logged) when it cannot be allocated.
struct option *tv_getopt_adapter_create_longopts(const struct tv_option *options, size_t count);
bool tv_getopt_adapter_init(struct tv_getopt_adapter *adapter, const struct tv_option *options,
                            size_t count);
void tv_getopt_adapter_destroy(struct tv_getopt_adapter *adapter);

// Parses and validates into args (already holding the defaults); false with one error logged
// (or getopt's own complaint printed). Resets getopt's index first.
bool parse_args_with_getopt(struct tessview_args *args, int argc, char *argv[],
                            const char *optstring, const struct option *longopts);

// The above with the engine's option table. When the getopt adapter cannot be built it logs
// "Could not create getopt adapter" and sets pause_on_exit to false, so that the program ends
// at once.
bool tessview_parse_args(struct tessview_args *args, int argc, char *argv[]);

// The help on standard output, wrapped to the terminal width.
void tessview_print_usage(const char *arg0);
// The compiled and linked versions of SDL and FFmpeg's libraries on standard output.
void tessview_print_version(void);
