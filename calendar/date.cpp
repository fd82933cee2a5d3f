#include "calendar/date.hpp"

#include <algorithm>

namespace {

// Every fourth year is a leap year, with no century exception. The remainder
// takes the sign of the dividend, so -4 and 0 are leap years and -1 is not.
bool is_leap_year(std::int32_t year) { return year % 4 == 0; }

// Multiples of 4 strictly below `year`, counted from an arbitrary origin.
// C++20 defines >> on a negative value as an arithmetic shift, which is
// division by 4 rounded towards minus infinity: floor((year - 1) / 4).
std::int32_t leap_years_below(std::int32_t year) { return (year - 1) >> 2; }

} // namespace

std::int32_t days_before_year(std::int16_t year) {
    // 365 days a year plus one for every multiple of 4 in [1970, year), or
    // minus the same count in [year, 1970) when year is earlier: both are
    // the difference of the leap-year counts below `year` and below 1970.
    constexpr std::int32_t epoch = 1970;
    return 365 * (year - epoch) + leap_years_below(year) - leap_years_below(epoch);
}

std::int32_t days_before_month(std::int16_t month, std::int16_t year) {
    // Month 13 stands for every month past December: the whole year counts.
    const std::int32_t m = std::clamp<std::int32_t>(month, 1, 13);
    if (m <= 2) {
        return 31 * (m - 1);
    }
    // From March on the lengths run 31 30 31 30 31, 31 30 31 30 31, 31: a
    // 153-day cycle of five months, so 1 March to the first of month m is
    // (153 * (m - 3) + 2) / 5 days (306 for m = 13, March to December).
    const std::int32_t january_and_february = is_leap_year(year) ? 60 : 59;
    return january_and_february + (153 * (m - 3) + 2) / 5;
}

std::int32_t day_number(Date date) {
    return days_before_year(date.year) + days_before_month(date.month, date.year) + date.day;
}
