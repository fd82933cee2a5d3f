#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

// Reads one whole number as a person types it: blanks first (space, tab, line
// feed, vertical tab, form feed, carriage return), then an optional + or -,
// then decimal digits, with any number of leading zeros. The first byte that
// cannot continue the number is left in `in` for the next read.
//
// Gives nothing when there is no digit, or when the value lies outside
// -2147483648..2147483647; the digits are still consumed to their end.
// Reads byte by byte and keeps no more than the value, whatever the input.
std::optional<std::int32_t> read_whole_number(std::FILE* in);
