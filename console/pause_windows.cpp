#include "console/pause.hpp"

#include <cstdlib>

void pause_console() {
    // The command interpreter's own PAUSE: its prompt, its key handling. If
    // it cannot run, there is nothing better to do than go on and exit.
    // NOLINTNEXTLINE(cert-env33-c): the interpreter's PAUSE is the point; the command is a constant
    [[maybe_unused]] const int ignored = std::system("PAUSE");
}
