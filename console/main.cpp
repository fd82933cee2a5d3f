#include "console/dialogue.hpp"
#include "console/pause.hpp"

#include <iostream>

int main() { return compare_dates(std::cin, std::cout, std::cerr, pause_console); }
