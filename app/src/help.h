// Help and version texts of the engine, written to any stream so that tests can read them.
#pragma once
#include <cstddef>
#include <cstdio>

struct tv_option;

// The help's width: the column count of standard output's terminal (at least 20) when standard
// error is a terminal too, else 80.
unsigned tv_help_get_columns(void);
// The width rule with its two inputs: columns < 0 when standard output's size is unknown.
unsigned tv_help_columns_for(bool stderr_is_terminal, int columns);

// "-b, --video-bit-rate=value", "--pause-on-exit[=mode]", "-G"; malloc'ed, nullptr on OOM.
char *tv_help_option_label(const struct tv_option *option);

void tv_help_write(FILE *out, const char *arg0, const struct tv_option *options, size_t count,
                   unsigned columns);
void tv_version_write(FILE *out);
