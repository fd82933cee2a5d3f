// Drives the built program through a pseudo-terminal, as a person at a
// console would: what shows before each wait, the one-key pause, and the
// terminal's modes after the run.

#include "tests/dialogue_texts.hpp"
#include "tests/program_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The terminal shows each line end the program writes as CR LF.
std::string on_screen(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        shown += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return shown;
}

const std::string first_prompt = on_screen(texts::banner) + texts::first_prompt;
const std::string& second_prompt = texts::second_prompt;
const std::string pause_prompt = "Premere un tasto per continuare . . . ";

class Terminal : public testing::Test {
protected:
    // Starts the program on the terminal, its controlling one, with one
    // argument or none; `prepare` runs in the new process just before it.
    void start(const char* argument = nullptr, void (*prepare)() = nullptr) {
        make_command_line(argument);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0) << "forkpty failed";
        if (pid_ == 0) {
            exec_program(prepare);
        }
        ASSERT_EQ(tcgetattr(master_, &modes_before_), 0);
    }

    // Starts the program with the terminal as its standard input, output and
    // error output, in a session of its own that has no controlling terminal:
    // the terminal's going away is then no hangup signal, only a failed read.
    void start_without_controlling_terminal() {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0) << "openpty failed";
        make_command_line(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0) << "fork failed";
        if (pid_ == 0) {
            if (setsid() < 0 || dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0 ||
                dup2(slave, STDERR_FILENO) < 0) {
                _exit(127);
            }
            close(master_);
            close(slave);
            exec_program(nullptr);
        }
        close(slave);
        ASSERT_EQ(tcgetattr(master_, &modes_before_), 0);
    }

    // Runs in the new process: the program's command line was made before
    // it, so that nothing here but `prepare` and exec remains to be done.
    // The program starts as a shell starts a job at a terminal, whatever the
    // test runner ignores or blocks (autopkgtest runs the tests with SIGINT
    // ignored): the signals the tests send, at their default, none blocked.
    [[noreturn]] void exec_program(void (*prepare)()) {
        for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
            (void)std::signal(signal, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        if (prepare != nullptr) {
            prepare();
        }
        execvp(argv_[0], argv_.data());
        _exit(127);
    }

    void make_command_line(const char* argument) {
        command_ = program_command();
        if (argument != nullptr) {
            command_.emplace_back(argument);
        }
        argv_.clear();
        std::transform(command_.begin(),
                       command_.end(),
                       std::back_inserter(argv_),
                       [](std::string& word) { return word.data(); });
        argv_.push_back(nullptr);
    }

    void TearDown() override {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    // Everything the terminal shows, read until `expected` has appeared at the
    // end of it or five seconds have passed.
    void expect_screen_to_end_with(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!screen_.ends_with(expected) && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                std::array<char, 512> buffer{};
                const ssize_t n = read(master_, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                screen_.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
        ASSERT_TRUE(screen_.ends_with(expected)) << "screen so far:\n" << screen_;
    }

    void type(const std::string& keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool still_running() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
        }
        return !status_;
    }

    int wait_for_end() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (still_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return status_.value_or(-1);
    }

    void expect_modes_as_before() {
        termios after{};
        ASSERT_EQ(tcgetattr(master_, &after), 0);
        constexpr tcflag_t console_modes = ICANON | ECHO | ISIG;
        EXPECT_EQ(after.c_lflag & console_modes, modes_before_.c_lflag & console_modes);
        EXPECT_EQ(after.c_lflag, modes_before_.c_lflag);
        EXPECT_EQ(after.c_iflag, modes_before_.c_iflag);
        EXPECT_EQ(after.c_cc[VMIN], modes_before_.c_cc[VMIN]);
    }

    // The pause holds for a while, then one key ends the run with
    // `exit_status` and gives the terminal back as it was.
    void expect_pause_until_key(int exit_status) {
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(still_running()) << "the pause did not wait for a key";
        type("x"); // no Enter
        const int status = wait_for_end();
        ASSERT_TRUE(WIFEXITED(status)) << "still waiting; screen so far:\n" << screen_;
        EXPECT_EQ(WEXITSTATUS(status), exit_status);
        expect_modes_as_before();
    }

    // Answers two dates and waits at the pause, which must hold for a while.
    void reach_the_pause(void (*prepare)() = nullptr) {
        start(nullptr, prepare);
        expect_screen_to_end_with(first_prompt);
        EXPECT_TRUE(still_running());
        type("1 1 1970\n");
        expect_screen_to_end_with("1 1 1970\r\n" + second_prompt);
        type("1 3 1970\n");
        expect_screen_to_end_with("1 3 1970\r\n" + texts::result_text + "59\r\n" + pause_prompt);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(still_running()) << "the pause did not wait for a key";
    }

    pid_t pid_ = -1;
    int master_ = -1;
    termios modes_before_{};
    std::string screen_;
    std::optional<int> status_;
    std::vector<std::string> command_;
    std::vector<char*> argv_;
};

TEST_F(Terminal, ShowsEachPromptBeforeWaitingAndPausesForOneKey) {
    reach_the_pause();
    type("x"); // no Enter
    const int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_screen_to_end_with(pause_prompt + "\r\n"); // the key is not echoed
    expect_modes_as_before();
}

TEST_F(Terminal, RestoresTheModesWhenThePauseIsEndedByCtrlC) {
    reach_the_pause();
    type("\x03");
    const int status = wait_for_end();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    expect_modes_as_before();
}

TEST_F(Terminal, RestoresTheModesWhenThePauseIsEndedBySigterm) {
    reach_the_pause();
    kill(pid_, SIGTERM);
    const int status = wait_for_end();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    expect_modes_as_before();
}

// A shell that runs the program with `trap '' INT`, or nohup for SIGHUP,
// has chosen that the signal does nothing: Ctrl-C must not end the wait.
TEST_F(Terminal, KeepsASignalIgnoredThatItsParentIgnores) {
    reach_the_pause([] { (void)std::signal(SIGINT, SIG_IGN); });
    type("\x03");
    SCOPED_TRACE("Ctrl-C typed with SIGINT ignored");
    expect_pause_until_key(0);
}

// With standard output on a full device the pause cannot show its prompt,
// but it must still wait for the key and then end.
TEST_F(Terminal, PausesForOneKeyWhenItsPromptCannotBeWritten) {
    start(nullptr, [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
            _exit(127);
        }
    });
    type("1 1 1970 1 3 1970\n");
    expect_screen_to_end_with(on_screen(texts::write_error));
    expect_pause_until_key(1);
}

// A terminal that goes away while the pause waits (its other side closed)
// leaves nothing to wait for: the program ends rather than read in a loop.
TEST_F(Terminal, EndsThePauseWhenTheTerminalGoesAway) {
    start_without_controlling_terminal();
    expect_screen_to_end_with(first_prompt);
    type("1 1 1970 1 3 1970\n");
    expect_screen_to_end_with(on_screen(texts::result_text + "59\n") + pause_prompt);
    close(master_);
    master_ = -1;
    const int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "the program did not end when its terminal went away";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs the program in a background process group of its terminal, with
// SIGTTIN and SIGTTOU ignored, as a shell may leave it: every read of the
// terminal then fails with EIO, however often it is tried. The process that
// forkpty made waits for it and ends as it ends.
void in_background() {
    const pid_t program = fork();
    if (program < 0) {
        _exit(127);
    }
    if (program > 0) {
        int status = 0;
        while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (setpgid(0, 0) != 0) {
        _exit(127);
    }
    (void)std::signal(SIGTTIN, SIG_IGN);
    (void)std::signal(SIGTTOU, SIG_IGN);
}

// A read that fails for good, not because a signal interrupted it, ends the
// pause: nothing is left to wait for.
TEST_F(Terminal, EndsThePauseWhenTheTerminalCannotBeRead) {
    start(nullptr, in_background);
    expect_screen_to_end_with(on_screen(texts::unread_error("il giorno della prima")) +
                              pause_prompt + "\r\n");
    const int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "still waiting; screen so far:\n" << screen_;
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Terminal, PausesAfterABadDateThenEndsWithStatusOne) {
    start();
    expect_screen_to_end_with(first_prompt);
    type("15/03/1970\n");
    expect_screen_to_end_with("15/03/1970\r\n" +
                              on_screen(texts::unread_error("il mese della prima")) + pause_prompt);
    EXPECT_EQ(screen_.find(second_prompt), std::string::npos);
    expect_pause_until_key(1);
}

// Asked for its usage or version, the program answers and ends at once: no
// dialogue, and no key to press on the way out.
class TerminalOption : public Terminal, public testing::WithParamInterface<const char*> {};

TEST_P(TerminalOption, AnswersAndEndsWithoutPausing) {
    start(GetParam());
    const int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "still waiting; screen so far:\n" << screen_;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_screen_to_end_with(".\r\n");
    EXPECT_EQ(screen_.find(pause_prompt), std::string::npos) << screen_;
    EXPECT_EQ(screen_.find(texts::first_prompt), std::string::npos) << screen_;
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalOption, testing::Values("--help", "--version"));

} // namespace
