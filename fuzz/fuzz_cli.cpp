// The command line and the validation of every option: the input is the arguments, separated
// by NUL bytes.
#include <cstddef>
#include <getopt.h>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "fuzz_quiet.h"
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    opterr = 0;  // getopt's own complaints, printed for every refused option
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return -1;
    }
    std::vector<std::string> words = {"tessview"};
    std::string current;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back((char) data[i]);
        }
    }
    words.push_back(current);
    if (words.size() > 64) {
        return -1;
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    struct tessview_args args = {
        .opts = tessview_options_default,
        .help = false,
        .version = false,
        .pause_on_exit = TV_PAUSE_ON_EXIT_UNSET,
    };
    tessview_parse_args(&args, (int) words.size(), argv.data());
    return 0;
}
