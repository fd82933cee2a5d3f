#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

// What a command line asks of the program. Only its first argument is looked
// at, and anything but a known option runs the comparison as if there were
// no arguments at all, so that every way of starting the program keeps
// working.
enum class Request : std::uint8_t { compare_dates, show_help, show_version };

// `command_line` is what main got: the program's name, then its arguments.
Request read_request(std::span<const char* const> command_line,
                     std::span<const std::string_view> help_switches);

// Each writes its text to `out` and returns the exit status: 0, or 1 with a
// line on `err` when the text could not be written.
int write_help(std::FILE* out, std::FILE* err, std::span<const std::string_view> help_switches);
int write_version(std::FILE* out, std::FILE* err);

// The whole program behind main: the usage, the version or the comparison.
int run_program(std::span<const char* const> command_line,
                std::span<const std::string_view> help_switches,
                std::FILE* in,
                std::FILE* out,
                std::FILE* err,
                void (*pause)());
