// Runs the built program as a person's shell would, through pipes.
// CONFRONTO_COMMAND, when set, replaces the program with another command line
// (tests/program_command.hpp); with CONFRONTO_CRLF set, the program's line
// ends are expected as CR LF, and with CONFRONTO_INTERPRETER_PAUSE set, the
// command interpreter's PAUSE is expected to write its own text after
// everything the program writes.

#include "tests/dialogue_texts.hpp"
#include "tests/program_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace texts;

bool crlf_line_ends() { return std::getenv("CONFRONTO_CRLF") != nullptr; }
bool interpreter_pauses() { return std::getenv("CONFRONTO_INTERPRETER_PAUSE") != nullptr; }

// Hands `input` to the program on `in_fd` while collecting what it writes on
// `out_fd` and `err_fd`, until it ends; then whatever is left in the pipes.
// EOF alone would not do: a program may leave helpers behind (Wine's
// services) that hold the pipes open. Input still unwritten when the program
// ends, or refused because it closed its input, is simply dropped: what is
// checked is what the program wrote and how it ended.
struct Collected {
    std::string out;
    std::string err;
    int wait_status = 0;
};

Collected exchange(pid_t pid, std::string_view input, int in_fd, int out_fd, int err_fd) {
    Collected collected;
    for (int fd : {in_fd, out_fd, err_fd}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto drain = [](int fd, std::string& text) {
        std::array<char, 4096> buffer{};
        for (ssize_t n = 0; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
    };
    auto stop_writing = [&] {
        if (in_fd >= 0) {
            close(in_fd);
            in_fd = -1;
        }
    };
    for (bool ended = false; !ended;) {
        if (in_fd >= 0 && !input.empty()) {
            const ssize_t n = write(in_fd, input.data(), input.size());
            if (n > 0) {
                input.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                stop_writing(); // EPIPE: the program has closed its input
            }
        }
        if (input.empty()) {
            stop_writing(); // the program sees the end of its input
        }
        ended = waitpid(pid, &collected.wait_status, WNOHANG) == pid;
        std::array<pollfd, 3> fds = {
            {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}}};
        if (!ended) {
            poll(fds.data(), in_fd >= 0 ? 3 : 2, 20);
        }
        drain(out_fd, collected.out);
        drain(err_fd, collected.err);
    }
    stop_writing();
    close(out_fd);
    close(err_fd);
    return collected;
}

// Line ends written as CR LF become LF; any other CR is kept so that a
// comparison still shows it.
std::string fold_line_ends(const std::string& text) {
    std::string folded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            ADD_FAILURE() << "bare LF where the platform writes CR LF, at byte " << i;
        }
        folded += text[i];
    }
    return folded;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run_program(const std::string& input,
                    const std::vector<std::string>& arguments = {},
                    bool stdout_to_full_device = false) {
    std::array<int, 2> in_pipe{};
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe(in_pipe.data()) != 0 || pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {-1, "", ""};
    }
    // A write into a pipe the program has closed must come back as EPIPE
    // rather than end this process; the program itself starts with the
    // default action, as it would from a shell.
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    EXPECT_TRUE(sigpipe_ignored);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    if (stdout_to_full_device) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }

    std::vector<std::string> command = program_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    std::transform(command.begin(), command.end(), std::back_inserter(argv), [](std::string& word) {
        return word.data();
    });
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
            close(fd);
        }
        ADD_FAILURE() << "cannot start " << argv[0];
        return {-1, "", ""};
    }

    const Collected collected = exchange(pid, input, in_pipe[1], out_pipe[0], err_pipe[0]);
    EXPECT_TRUE(WIFEXITED(collected.wait_status)) << "the program ended by a signal";
    Outcome result{WIFEXITED(collected.wait_status) ? WEXITSTATUS(collected.wait_status) : -1,
                   collected.out,
                   collected.err};
    if (crlf_line_ends()) {
        result.out = fold_line_ends(result.out);
        result.err = fold_line_ends(result.err);
    }
    return result;
}

// The program's standard output is exactly `expected`, followed by the
// interpreter's pause text where the platform pauses through one.
void expect_output(const Outcome& result, const std::string& expected) {
    if (!interpreter_pauses()) {
        EXPECT_EQ(result.out, expected);
        return;
    }
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    const std::string pause_text = result.out.substr(std::min(expected.size(), result.out.size()));
    EXPECT_NE(pause_text, "") << "the interpreter's PAUSE wrote nothing after the program";
    EXPECT_EQ(pause_text.find("Dai la"), std::string::npos) << pause_text;
    EXPECT_EQ(pause_text.find("Le due date"), std::string::npos) << pause_text;
}

TEST(Program, ComparesTwoDatesAndEndsWithoutPausingOnPipedInput) {
    struct Case {
        const char* input;
        const char* difference;
    };
    for (const Case& c : {Case{"1 1 1970\n1 3 1970\n", "59"},
                          Case{"1 3 1970 1 1 1970", "-59"},
                          Case{"1 1 1970\r\n1 3 1970\r\n", "59"},
                          Case{"1 1 1960\n\t1  1 1969\n", "3288"},
                          Case{"28 2 2100 1 3 2100", "2"},
                          Case{"200 256 67506 1 1 1970", "57"},
                          Case{"1 1 -32768 1 1 32767", "23936659"}}) {
        SCOPED_TRACE(c.input);
        const Outcome result = run_program(c.input);
        EXPECT_EQ(result.status, 0);
        expect_output(result, success_output(c.difference));
        EXPECT_EQ(result.err, "");
    }
}

TEST(Program, StopsWithStatusOneOnADateItCannotRead) {
    const Outcome slashes = run_program("15/03/1970\n1 1 1970\n");
    EXPECT_EQ(slashes.status, 1);
    expect_output(slashes, banner + first_prompt);
    EXPECT_EQ(slashes.err, unread_error("il mese della prima"));

    const Outcome cut_short = run_program("1 1 1970\n1 3");
    EXPECT_EQ(cut_short.status, 1);
    expect_output(cut_short, banner + first_prompt + second_prompt);
    EXPECT_EQ(cut_short.err, unread_error("l'anno della seconda"));
}

TEST(Program, FailsWhenItsOutputGoesToAFullDevice) {
    const Outcome result = run_program("1 1 1970 1 3 1970\n", {}, true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, write_error);
}

// The options answer without reading a date or pausing (under Windows' own
// interpreter a pause would write its text after the answer).
TEST(Program, AnswersItsOptionsWithoutTheDialogueOrThePause) {
    const std::string dates = "1 1 1970 1 3 1970\n";
    const Outcome version = run_program(dates, {"--version", "1"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, version_text);
    EXPECT_EQ(version.err, "");

    // Windows programs also take /? for their usage; elsewhere it is just
    // another argument, and the dates are compared.
    for (const char* help_switch : {"--help", "/?"}) {
        SCOPED_TRACE(help_switch);
        const Outcome help = run_program(dates, {help_switch});
        EXPECT_EQ(help.status, 0);
        if (std::string_view(help_switch) == "/?" && !interpreter_pauses()) {
            expect_output(help, success_output("59"));
            continue;
        }
        EXPECT_TRUE(help.out.starts_with("Uso: confronto_date")) << help.out;
        EXPECT_TRUE(help.out.ends_with(".\n")) << help.out;
        EXPECT_EQ(help.out.find(first_prompt), std::string::npos);
        EXPECT_EQ(help.err, "");
    }

    const Outcome other = run_program(dates, {"--colore"});
    EXPECT_EQ(other.status, 0);
    expect_output(other, success_output("59"));
}

// Input the program never reads, or reads only in part, is no fault of the
// program's: more of it than a pipe holds makes the harness meet a closed
// pipe on every run, however the two processes are scheduled.
TEST(Program, EndsWithoutReadingAllItsInput) {
    const std::string unread(std::size_t{1} << 20, '7');
    const Outcome version = run_program(unread, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, version_text);

    const Outcome dialogue = run_program("1 1 1970 1 3 1970 x" + unread);
    EXPECT_EQ(dialogue.status, 0);
    expect_output(dialogue, success_output("59"));
    EXPECT_EQ(dialogue.err, "");
}

TEST(Program, FailsWhenItsVersionGoesToAFullDevice) {
    const Outcome result = run_program("", {"--version"}, true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, unwritten_error("la versione"));
}

} // namespace
