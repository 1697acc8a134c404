// The help and version output of the real program, on terminals of given sizes and in files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "help.h"
#include "test_support.h"

// POSIX leaves the declaration of environ to the program.
extern char **environ;

namespace {

// A status of -1 means the program could not be run; the helper has then already recorded a test
// failure.
struct Output {
    int status = -1;
    std::string terminal;  // what reached the terminal
    std::string file;      // what reached the file, when standard output went to one
};

// Runs tessview with standard error on a pseudo-terminal of the given width and standard output
// on the same terminal, or in a file when out_file is given.
Output run_on_terminal(const std::vector<std::string> &args, unsigned short columns,
                       const std::string &out_file = "") {
    Output result;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave side can be opened only after grantpt and unlockpt.
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        return result;
    }
    std::string slave_name = ptsname(master);
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_CLOEXEC closes
    // this descriptor in the child, but the copies made by dup2 as its outputs stay open.
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ADD_FAILURE() << "cannot open " << slave_name;
        close(master);
        return result;
    }
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);  // no "\r\n" translation
    tcsetattr(slave, TCSANOW, &tio);
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    // Set before the program starts, so it finds the width on its first query.
    ioctl(slave, TIOCSWINSZ, &ws);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_file.empty()) {
        posix_spawn_file_actions_adddup2(&actions, slave, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    // The strings are all in place before pointers to them are taken: a later growth of the vector
    // could move them and leave argv dangling.
    std::vector<std::string> argv_texts{TV_TESSVIEW_PATH};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_texts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    int err = posix_spawn(&pid, TV_TESSVIEW_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own slave descriptor, or the read below would never see the end
    // of the output.
    close(slave);
    // posix_spawn returns the error number and does not report it through errno.
    if (err) {
        ADD_FAILURE() << "spawn: " << strerror(err);
        close(master);
        return result;
    }
    char buf[4096];
    // Reading goes on until the child is done, before waitpid: a child with more output than the
    // terminal buffers would otherwise block, and both would wait forever.
    for (;;) {
        ssize_t r = read(master, buf, sizeof(buf));
        if (r > 0) {
            result.terminal.append(buf, (size_t) r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    close(master);
    int wstatus;
    waitpid(pid, &wstatus, 0);
    // A death by signal is reported the way shells do it: signal 9 gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!out_file.empty()) {
        result.file = tvtest::read_file(out_file);
    }
    return result;
}

// Runs the help writer inside the test with a given width, so the tests check which width the
// program chose, not the wording of the help.
std::string expected_help(unsigned columns) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    size_t count;
    const tv_option *table = tessview_get_option_table(&count);
    tv_help_write(out, TV_TESSVIEW_PATH, table, count, columns);
    // The buffer and its length are final only once the stream is closed; the buffer is then the
    // caller's to free.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The version line, and the rest of the output after it.
std::pair<std::string, std::string> split_version_line(const std::string &out) {
    size_t nl = out.find('\n');
    if (nl == std::string::npos) {
        // Without a newline everything counts as the version line, and the rest is empty.
        return {out, ""};
    }
    return {out.substr(0, nl + 1), out.substr(nl + 1)};
}

void expect_version_line(const std::string &line) {
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(line.rfind("tessview 5.0.1 <", 0), 0u) << line;
    EXPECT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), ">\n") << line;
}

TEST(CliOutput, HelpOnATenColumnTerminalWrapsAtTwenty) {
    Output r = run_on_terminal({"--help", "--no-terminal-title"}, 10);
    EXPECT_EQ(r.status, 0);
    auto [version, help] = split_version_line(r.terminal);
    expect_version_line(version);
    // The terminal has 10 columns, but 20 is the narrowest layout.
    EXPECT_EQ(help, expected_help(20));
}

TEST(CliOutput, HelpFollowsTheTerminalWidth) {
    Output r = run_on_terminal({"-h", "--no-terminal-title"}, 120);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_version_line(r.terminal).second, expected_help(120));
}

TEST(CliOutput, HelpPipedToAFileWrapsAtEighty) {
    tvtest::TempDir dir;
    // Standard error stays on a wide terminal; standard output's size cannot be read.
    Output r = run_on_terminal({"--help"}, 132, dir.file("help.txt"));
    // The terminal is 132 columns wide, but 80 is expected: the width is that of standard output,
    // with 80 as the fallback when it has none.
    EXPECT_EQ(r.status, 0);
    auto [version, help] = split_version_line(r.file);
    expect_version_line(version);
    EXPECT_EQ(help, expected_help(80));
    // Standard error is the only output on the terminal in this run, so it must have stayed empty.
    EXPECT_EQ(r.terminal, "");

    // With no terminal at all.
    tvtest::ProcessResult piped = tvtest::run_process({TV_TESSVIEW_PATH, "--help"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(split_version_line(piped.out).second, expected_help(80));
}

// The command's status is not looked at; the caller checks for an empty result instead.
std::string pkg_config_version(const char *package) {
    tvtest::ProcessResult r = tvtest::run_process({"pkg-config", "--modversion", package});
    std::string v = r.out;
    // The output ends with a newline, which would break the comparison with a line of the
    // program's output.
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) {
        v.pop_back();
    }
    return v;
}

TEST(CliOutput, VersionPrintsTheVersionLineAndTheDependenciesOnly) {
    // The installed development packages are what the engine was built and linked with.
    std::string sdl = pkg_config_version("sdl2");
    std::string avcodec = pkg_config_version("libavcodec");
    std::string avformat = pkg_config_version("libavformat");
    std::string avutil = pkg_config_version("libavutil");
    // An empty version would turn the expected text below into nonsense, so the test ends here
    // when a package is unknown.
    ASSERT_FALSE(sdl.empty() || avcodec.empty() || avformat.empty() || avutil.empty());

    for (const char *option : {"-v", "--version"}) {
        tvtest::ProcessResult r = tvtest::run_process({TV_TESSVIEW_PATH, option});
        EXPECT_EQ(r.status, 0);
        auto [version, rest] = split_version_line(r.out);
        expect_version_line(version);
        // Each version stands twice, as compiled and as linked, and the whole remainder is
        // compared: the help text after it would fail the test.
        EXPECT_EQ(rest, "\nDependencies (compiled / linked):\n"
                        " - SDL: " + sdl + " / " + sdl + "\n"
                        " - libavcodec: " + avcodec + " / " + avcodec + "\n"
                        " - libavformat: " + avformat + " / " + avformat + "\n"
                        " - libavutil: " + avutil + " / " + avutil + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// In the first two cases help is asked for, once before and once after the conflicting options,
// and the error must win in both.
TEST(CliOutput, ParseErrorsEndWithStatusOneBeforeAnyHelp) {
    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"-h", "-n", "-S"}, "ERROR: Cannot request to turn screen off if control is disabled\n"},
        {{"--no-window", "--no-audio", "-n", "--help"},
         "ERROR: No video, no audio, no control, no OTG: nothing to do\n"},
        {{"--hwdec=vaapi"}, "ERROR: VA-API support is disabled on this platform.\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{TV_TESSVIEW_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tvtest::ProcessResult r = tvtest::run_process(argv);
        EXPECT_EQ(r.status, 1);
        // The error may stand among other lines on standard error, so it is searched for, not
        // compared.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
    }
}

}  // namespace
