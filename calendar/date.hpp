#pragma once

#include <cstdint>

// A calendar date as the user typed it. Fields are never range-checked: every
// combination of values is a valid Date and has a day number.
struct Date {
    std::int8_t day;
    std::int8_t month;
    std::int16_t year;
};

// Days in the whole years from 1 January 1970 up to 1 January of `year`;
// negative for years before 1970.
std::int32_t days_before_year(std::int16_t year);

// Days in the months of `year` before `month`. Months of 1 or less add
// nothing; months past 12 add a whole year and nothing more.
std::int32_t days_before_month(std::int16_t month, std::int16_t year);

// Position of `date` on a scale where 1 January 1970 is day 1. Only the
// difference of two day numbers means anything to the user.
std::int32_t day_number(Date date);
