#pragma once

#include <span>
#include <string_view>

// What differs between the platforms the program runs on. Each platform has
// its own definitions in platform_<platform>.cpp.

// Keeps the console open until the person at it presses a key, so that a
// window opened just for this program does not vanish with the result.
void pause_console();

// The arguments that ask for the usage text, as the platform's own programs
// spell them.
std::span<const std::string_view> help_switches();
