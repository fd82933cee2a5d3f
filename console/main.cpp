#include "console/platform.hpp"
#include "console/program.hpp"

#include <cstddef>
#include <cstdio>
#include <span>

int main(int argc, char* argv[]) {
    const std::span<const char* const> command_line(argv, static_cast<std::size_t>(argc));
    const ConsoleStreams console = console_streams();
    return run_program(
        command_line, help_switches(), console.in, console.out, console.err, pause_console);
}
