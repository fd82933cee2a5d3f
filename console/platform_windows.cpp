#include "console/platform.hpp"

#include <array>
#include <cstdlib>

void pause_console() {
    // The command interpreter's own PAUSE: its prompt, its key handling. If
    // it cannot run, there is nothing better to do than go on and exit.
    // NOLINTNEXTLINE(cert-env33-c): the interpreter's PAUSE is the point; the command is a constant
    [[maybe_unused]] const int ignored = std::system("PAUSE");
}

ConsoleStreams console_streams() { return {stdin, stdout, stderr}; }

std::span<const std::string_view> help_switches() {
    // Windows console programs answer /? with their usage.
    static constexpr std::array<std::string_view, 2> switches = {"--help", "/?"};
    return switches;
}
