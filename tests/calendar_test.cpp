#include "calendar/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int32_t first_year = std::numeric_limits<std::int16_t>::min();
constexpr std::int32_t last_year = std::numeric_limits<std::int16_t>::max();
constexpr std::int32_t first_month = INT8_MIN;
constexpr std::int32_t last_month = INT8_MAX;

std::int32_t year_length(std::int32_t year) { return year % 4 == 0 ? 366 : 365; }

std::int32_t month_length(std::int32_t month, std::int32_t year) {
    switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
        return 31;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return year % 4 == 0 ? 29 : 28;
    default:
        return 0;
    }
}

// The count by definition, one year at a time: forwards from 1970, and
// backwards for the years before it.
std::int32_t days_before_year_by_loop(std::int32_t year) {
    std::int32_t total = 0;
    for (std::int32_t counter = 1970; year > counter; ++counter) {
        total += year_length(counter);
    }
    for (std::int32_t counter = 1970; year < counter;) {
        --counter;
        total -= year_length(counter);
    }
    return total;
}

std::int32_t days_before_month_by_loop(std::int32_t month, std::int32_t year) {
    std::int32_t total = 0;
    for (std::int32_t counter = 1; month > counter; ++counter) {
        total += month_length(counter, year);
    }
    return total;
}

std::int16_t year16(std::int32_t year) { return static_cast<std::int16_t>(year); }
std::int16_t month16(std::int32_t month) { return static_cast<std::int16_t>(month); }

Date date(int day, int month, int year) {
    return {static_cast<std::int8_t>(day),
            static_cast<std::int8_t>(month),
            static_cast<std::int16_t>(year)};
}

TEST(DaysBeforeYear, StartsAtTheEpochAndGrowsByEachYearsLengthOverTheWholeRange) {
    // With the value at 1970 fixed, the step between consecutive years pins
    // down every value: together they equal the loop for all 65536 years.
    EXPECT_EQ(days_before_year(1970), 0);
    for (std::int32_t year = first_year; year < last_year; ++year) {
        ASSERT_EQ(days_before_year(year16(year + 1)) - days_before_year(year16(year)),
                  year_length(year))
            << "year " << year;
    }
}

TEST(DaysBeforeYear, MatchesTheLoopAtSampledYears) {
    for (std::int32_t year = first_year; year <= last_year; year += 97) {
        ASSERT_EQ(days_before_year(year16(year)), days_before_year_by_loop(year)) << year;
    }
    for (std::int32_t year : {first_year, -4, -1, 0, 1, 1968, 1969, 1971, 1972, 2100, last_year}) {
        EXPECT_EQ(days_before_year(year16(year)), days_before_year_by_loop(year)) << year;
    }
}

TEST(DaysBeforeMonth, MatchesTheLoopForEveryMonthOfEveryYear) {
    for (std::int32_t year = first_year; year <= last_year; ++year) {
        ASSERT_EQ(days_before_month(month16(first_month), year16(year)), 0);
        for (std::int32_t month = first_month; month < last_month; ++month) {
            ASSERT_EQ(days_before_month(month16(month + 1), year16(year)) -
                          days_before_month(month16(month), year16(year)),
                      month_length(month, year))
                << "month " << month << " of " << year;
        }
    }
    for (std::int32_t month : {-128, 0, 1, 2, 3, 12, 13, 14, 127}) {
        for (std::int32_t year : {1970, 1972}) {
            EXPECT_EQ(days_before_month(month16(month), year16(year)),
                      days_before_month_by_loop(month, year))
                << "month " << month << " of " << year;
        }
    }
}

TEST(DayNumber, FirstOfJanuary1970IsDayOne) { EXPECT_EQ(day_number(date(1, 1, 1970)), 1); }

TEST(DayNumber, MonthThirteenIsJanuaryOfTheNextYear) {
    for (std::int32_t year = first_year; year < last_year; ++year) {
        ASSERT_EQ(day_number(date(5, 13, year)), day_number(date(5, 1, year + 1))) << year;
    }
}

struct Span {
    Date from;
    Date to;
    std::int32_t days;
};

void PrintTo(const Span& span, std::ostream* os) {
    for (const Date& d : {span.from, span.to}) {
        *os << int{d.day} << '/' << int{d.month} << '/' << d.year << ' ';
    }
}

class DaysBetween : public testing::TestWithParam<Span> {};

TEST_P(DaysBetween, IsTheDifferenceOfDayNumbers) {
    const Span& span = GetParam();
    EXPECT_EQ(day_number(span.to) - day_number(span.from), span.days);
}

INSTANTIATE_TEST_SUITE_P(
    Calendar,
    DaysBetween,
    testing::Values(Span{date(17, 6, 2026), date(17, 6, 2026), 0},
                    Span{date(1, 1, 1970), date(1, 3, 1970), 59},
                    Span{date(1, 3, 1970), date(1, 1, 1970), -59},
                    Span{date(1, 1, 1972), date(1, 3, 1972), 60},
                    Span{date(1, 1, 2100), date(1, 3, 2100), 60}, // no century exception
                    Span{date(28, 2, 2100), date(1, 3, 2100), 2},
                    Span{date(31, 12, 1969), date(1, 1, 1970), 1},
                    Span{date(1, 1, 1960), date(1, 1, 1969), 3288},
                    Span{date(1, 1, 1), date(1, 1, 1970), 719177},
                    Span{date(1, 1, -4), date(1, 1, -3), 366},
                    Span{date(1, 1, -1), date(1, 1, 0), 365},
                    Span{date(1, 1, 0), date(1, 1, 1), 366},
                    Span{date(1, 1, 1970), date(1, 1, 2026), 20454},
                    Span{date(28, 2, 2026), date(0, 3, 2026), 0}, // day 0 is the day before the 1st
                    Span{date(29, 2, 2028), date(0, 3, 2028), 0},
                    Span{date(1, 5, 2026), date(-3, 5, 2026), -4},
                    Span{date(1, 5, 2026), date(200, 5, 2026), -57}, // 200 is held as -56
                    Span{date(1, 0, 2026), date(1, 1, 2026), 0},     // months up to 1 add nothing
                    Span{date(1, -7, 2026), date(1, 1, 2026), 0},
                    Span{date(1, 14, 2026), date(1, 13, 2026), 0}, // nor do months past 13
                    Span{date(1, 1, 1970), date(1, 1, 32767), 11248604},
                    Span{date(1, 1, -32768), date(1, 1, 32767), 23936659}));

} // namespace
