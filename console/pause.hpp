#pragma once

// Keeps the console open until the person at it presses a key, so that a
// window opened just for this program does not vanish with the result. Each
// platform has its own definition in pause_<platform>.cpp.
void pause_console();
