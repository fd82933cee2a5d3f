#pragma once

#include <cstdio>
#include <span>
#include <string_view>

// What differs between the platforms the program runs on. Each platform has
// its own definitions in platform_<platform>.cpp.

// Where the dialogue reads and writes: the process's standard streams at a
// console, the page's screen and text field in a browser.
struct ConsoleStreams {
    std::FILE* in;
    std::FILE* out;
    std::FILE* err;
};
ConsoleStreams console_streams();

// What the pause writes where no command interpreter writes its own: the
// words of the Windows console's PAUSE, which the program's users know.
constexpr std::string_view pause_prompt = "Premere un tasto per continuare . . . ";

// Keeps the console open until the person at it presses a key, so that a
// window opened just for this program does not vanish with the result.
void pause_console();

// The arguments that ask for the usage text, as the platform's own programs
// spell them.
std::span<const std::string_view> help_switches();
