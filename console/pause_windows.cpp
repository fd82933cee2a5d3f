#include "console/pause.hpp"

#include <cstdlib>

void pause_console() {
    // The command interpreter's own PAUSE: its prompt, its key handling. If
    // it cannot run, there is nothing better to do than go on and exit.
    [[maybe_unused]] const int ignored = std::system("PAUSE");
}
