// Drives the built program through a pseudo-terminal, as a person at a
// console would: what shows before each wait, the one-key pause, and the
// terminal's modes after the run.

#include "tests/dialogue_texts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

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
    // Starts the program on the terminal, with one argument or none.
    void start(const char* argument = nullptr) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0) << "forkpty failed";
        if (pid_ == 0) {
            execl(CONFRONTO_PROGRAM, CONFRONTO_PROGRAM, argument, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_EQ(tcgetattr(master_, &modes_before_), 0);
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

    // Answers two dates and waits at the pause, which must hold for a while.
    void reach_the_pause() {
        start();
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

TEST_F(Terminal, PausesAfterABadDateThenEndsWithStatusOne) {
    start();
    expect_screen_to_end_with(first_prompt);
    type("15/03/1970\n");
    expect_screen_to_end_with("15/03/1970\r\n" +
                              on_screen(texts::unread_error("il mese della prima")) + pause_prompt);
    EXPECT_EQ(screen_.find(second_prompt), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(still_running()) << "the pause did not wait for a key";
    type(" ");
    const int status = wait_for_end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    expect_modes_as_before();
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
