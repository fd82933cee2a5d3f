#pragma once

// The command line that starts the program under test. CONFRONTO_PROGRAM is
// the build's own, behind its emulator when the program is for another
// processor; CONFRONTO_COMMAND, when set, replaces it (for instance a Windows
// build behind its loader). Words are separated by blanks.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> program_command() {
    const char* command = std::getenv("CONFRONTO_COMMAND");
    std::istringstream words(command != nullptr ? command : CONFRONTO_PROGRAM);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    return argv;
}
