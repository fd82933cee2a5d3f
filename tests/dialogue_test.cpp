#include "console/dialogue.hpp"
#include "tests/dialogue_texts.hpp"
#include "tests/memory_streams.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace texts;

int pauses = 0;
void count_pause() { ++pauses; }

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(const std::string& input, std::FILE* out_override = nullptr) {
    InputStream in(input);
    OutputStream out;
    OutputStream err;
    pauses = 0;
    const int status = compare_dates(in.file.get(),
                                     out_override != nullptr ? out_override : out.file.get(),
                                     err.file.get(),
                                     count_pause);
    EXPECT_EQ(pauses, 1) << "the console is paused exactly once, whatever happened";
    return {status, out.text(), err.text()};
}

TEST(CompareDates, WritesTheDialogueByteForByte) {
    EXPECT_EQ(run("1 1 1970\n1 3 1970\n").out, success_output("59"));
    EXPECT_EQ(run("1 3 1970\n1 1 1970\n").out, success_output("-59"));
    EXPECT_EQ(run("15 6 2026 15 6 2026").out, success_output("0"));
    // Fields outside their ranges wrap: day 200 is -56, month 256 is 0 and
    // year 67506 is 1970, so the first date is 57 days before 1 1 1970.
    EXPECT_EQ(run("200 256 67506 1 1 1970").out, success_output("57"));
}

TEST(CompareDates, SucceedsWithNothingOnTheErrorStream) {
    const Outcome result = run("1 1 1970 1 3 1970");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(CompareDates, ReadsNumbersInAnyLayoutOfBlanksTabsAndLineEnds) {
    for (const char* input : {"1 1 1970 1 3 1970",
                              "1 1 1970 1 3 1970\n\n",
                              "  1\t1   1970\n1\n3\n1970",
                              "1 1 1970\r\n1 3 1970\r\n",
                              "\n\n1 1\n1970\t\t1 3 1970 7 7 7",
                              "+1 01 1970 1 +3 001970"}) {
        const Outcome result = run(input);
        EXPECT_EQ(result.status, 0) << input;
        EXPECT_EQ(result.out, success_output("59")) << input;
    }
}

struct BadInput {
    const char* input;
    bool second_date;
    const char* message;
};

void PrintTo(const BadInput& bad, std::ostream* os) { *os << '"' << bad.input << '"'; }

class UnreadableDate : public testing::TestWithParam<BadInput> {};

TEST_P(UnreadableDate, StopsThereAndNamesThePartThatCouldNotBeRead) {
    const BadInput& bad = GetParam();
    const Outcome result = run(bad.input);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, banner + first_prompt + (bad.second_date ? second_prompt : ""));
    EXPECT_EQ(result.err, unread_error(bad.message));
}

INSTANTIATE_TEST_SUITE_P(
    CompareDates,
    UnreadableDate,
    testing::Values(BadInput{"", false, "il giorno della prima"},
                    BadInput{"  \n\t", false, "il giorno della prima"},
                    BadInput{"oggi", false, "il giorno della prima"},
                    BadInput{"15/03/1970 1 1 1970", false, "il mese della prima"},
                    BadInput{"15 3", false, "l'anno della prima"},
                    BadInput{"15 3 -2147483649 1 1 1970", false, "l'anno della prima"},
                    BadInput{"1 1 1970\n", true, "il giorno della seconda"},
                    BadInput{"1 1 1970 1 2147483648 1970", true, "il mese della seconda"},
                    BadInput{"1 1 1970 1 3 - 1970", true, "l'anno della seconda"},
                    BadInput{"1 1 1970 1 3", true, "l'anno della seconda"}));

// Output lost anywhere fails the run: on a full device every write fails; on
// a flaky one only the first, and the last flush succeeds.
TEST(CompareDates, FailsWhenAnyOfItsOutputIsLost) {
    FullDevice full;
    FlakyDevice flaky;
    for (std::FILE* device : {full.file.get(), flaky.file.get()}) {
        const Outcome result = run("1 1 1970 1 3 1970", device);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, write_error);
    }
    EXPECT_GT(flaky.taken, 0U) << "the writes after the refused one reached the device";
}

TEST(ReadDate, KeepsTheLowBitsOfEachNumberAsTwosComplement) {
    struct Case {
        const char* input;
        int day, month, year;
    };
    for (const Case& c : {Case{"15 3 1970", 15, 3, 1970},
                          Case{"200 256 67506", -56, 0, 1970},
                          Case{"127 128 32768", 127, -128, -32768},
                          Case{"-129 -1 -32769", 127, -1, 32767},
                          Case{"2147483647 -2147483648 65535", -1, 0, -1}}) {
        InputStream in(c.input);
        const DateEntry entry = read_date(in.file.get());
        EXPECT_FALSE(entry.unread_part) << c.input;
        EXPECT_EQ(entry.date.day, c.day) << c.input;
        EXPECT_EQ(entry.date.month, c.month) << c.input;
        EXPECT_EQ(entry.date.year, c.year) << c.input;
    }
}

TEST(ReadDate, LeavesTheRestOfTheInputForTheNextRead) {
    InputStream in("1 2 3 4 5 6");
    read_date(in.file.get());
    const DateEntry second = read_date(in.file.get());
    EXPECT_EQ(second.date.day, 4);
    EXPECT_EQ(second.date.year, 6);
}

} // namespace
