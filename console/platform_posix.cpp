#include "console/platform.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <termios.h>
#include <unistd.h>

// POSIX shells have no PAUSE command, so the wait is done here: the same
// prompt, one key without Enter and without echo. When standard input is not
// a terminal nobody can press a key, and nothing is written or awaited.

namespace {

// The signal handler can reach only what lives at namespace scope.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the handler reads it
termios modes_to_restore;

struct EndingSignal {
    int number;
    struct sigaction previous_action;
};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): saved, then put back
std::array<EndingSignal, 3> ending_signals = {{{SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}}};

extern "C" void restore_modes_and_end(int signal_number) {
    // Only async-signal-safe calls: put the terminal back, then let the
    // signal do what it would have done without us.
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &modes_to_restore);
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

void write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) {
            return; // the pause is best effort: an unwritable prompt must not hang
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void catch_ending_signals() {
    struct sigaction action = {};
    action.sa_handler = restore_modes_and_end;
    sigemptyset(&action.sa_mask);
    for (EndingSignal& ending : ending_signals) {
        sigaction(ending.number, nullptr, &ending.previous_action);
        if (ending.previous_action.sa_handler != SIG_IGN) { // keep what the parent chose to ignore
            sigaction(ending.number, &action, nullptr);
        }
    }
}

void release_ending_signals() {
    for (const EndingSignal& ending : ending_signals) {
        sigaction(ending.number, &ending.previous_action, nullptr);
    }
}

} // namespace

void pause_console() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &modes_to_restore) != 0) {
        return;
    }
    write_all(pause_prompt);

    termios one_key = modes_to_restore;
    one_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    one_key.c_cc[VMIN] = 1;
    one_key.c_cc[VTIME] = 0;

    catch_ending_signals();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &one_key) == 0) {
        char key = 0;
        while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
        }
        // A key such as an arrow sends several bytes: drop the rest of it
        // rather than hand it to whatever reads the terminal next.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &modes_to_restore);
    }
    release_ending_signals();
    write_all("\n");
}

ConsoleStreams console_streams() { return {stdin, stdout, stderr}; }

std::span<const std::string_view> help_switches() {
    static constexpr std::array<std::string_view, 1> switches = {"--help"};
    return switches;
}
