#pragma once

#include "calendar/date.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

enum class DatePart : std::uint8_t { day, month, year };

// What reading one date from the user gave: the date, or the first of its
// parts that could not be read (the parts after it are then left unread).
struct DateEntry {
    Date date{};
    std::optional<DatePart> unread_part;
};

// Reads day, month and year as three whole numbers in any layout of blanks,
// tabs and line ends, keeping the low 8, 8 and 16 bits of each.
DateEntry read_date(std::FILE* in);

// The whole comparison: banner, two dates, the signed number of days from the
// first to the second, then `pause`. Returns the process exit status: 0, or 1
// when a date could not be read or the result could not be written.
int compare_dates(std::FILE* in, std::FILE* out, std::FILE* err, void (*pause)());
