#include "console/whole_number.hpp"
#include "tests/memory_streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view input;
    std::optional<std::int32_t> number;
    int next; // what the following read sees
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class ReadWholeNumber : public testing::TestWithParam<Case> {};

TEST_P(ReadWholeNumber, ReadsAsFormattedExtractionInTheClassicLocale) {
    const Case& c = GetParam();
    InputStream in(c.input);
    EXPECT_EQ(read_whole_number(in.file.get()), c.number);
    EXPECT_EQ(std::getc(in.file.get()), c.next);
}

constexpr std::optional<std::int32_t> none;

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReadWholeNumber,
    testing::Values(
        // The two boundaries and one past each; the digits are consumed anyway.
        Case{"2147483647 ", INT32_MAX, ' '},
        Case{"2147483648 ", none, ' '},
        Case{"-2147483648 ", INT32_MIN, ' '},
        Case{"-2147483649 ", none, ' '},
        Case{"99999999999999999999999x", none, 'x'},
        // Signs and leading zeros.
        Case{"+15", 15, EOF},
        Case{"-0", 0, EOF},
        Case{"-007", -7, EOF},
        Case{"00000000000000000000000000002147483647", INT32_MAX, EOF},
        Case{"+", none, EOF},
        Case{"- 5", none, ' '},
        Case{"+-5", none, '-'},
        // Every blank of the C locale, and nothing else, is skipped.
        Case{" \t\n\v\f\r42\n", 42, '\n'},
        Case{"\24042", none, 0240},   // a no-break space (Latin-1), then 42
        Case{"\00042"sv, none, '\0'}, // a NUL, then 42
        // Reading stops at the first byte that is not a digit.
        Case{"15/03/1970", 15, '/'},
        Case{"1e5", 1, 'e'},
        Case{"0x10", 0, 'x'},
        Case{"7\0008"sv, 7, '\0'}, // 7, a NUL, then 8
        Case{"oggi", none, 'o'},
        Case{"\x80", none, 0x80},
        // The end of the input.
        Case{"", none, EOF},
        Case{"   \n", none, EOF}));

// A stream of `size` bytes of `fill` and then `tail`, made as it is read, so
// that the test itself holds no more of it than the reader does.
struct Generated {
    std::size_t size;
    char fill;
    std::string tail;
    std::size_t position = 0;
};

ssize_t generate(void* cookie, char* buffer, std::size_t wanted) {
    auto& stream = *static_cast<Generated*>(cookie);
    std::size_t given = 0;
    if (stream.position < stream.size) {
        given = std::min(wanted, stream.size - stream.position);
        std::fill_n(buffer, given, stream.fill);
    } else {
        const std::string_view rest =
            std::string_view(stream.tail).substr(stream.position - stream.size);
        given = rest.copy(buffer, wanted);
    }
    stream.position += given;
    return static_cast<ssize_t>(given);
}

TEST(ReadWholeNumber, ReadsLongRunsOfDigitsZerosAndBlanks) {
    constexpr std::size_t run = std::size_t{64} << 20;
    struct Long {
        char fill = ' ';
        const char* tail = "";
        std::optional<std::int32_t> number;
    };
    for (const Long& c : {Long{'0', "1 ", 1}, Long{'9', " ", none}, Long{' ', "5 ", 5}}) {
        Generated stream{run, c.fill, c.tail};
        const File in =
            opened(fopencookie(&stream, "r", {generate, nullptr, nullptr, nullptr}), "fopencookie");
        EXPECT_EQ(read_whole_number(in.get()), c.number) << "64 MiB of '" << c.fill << "'";
        EXPECT_EQ(std::getc(in.get()), ' ');
    }
}

} // namespace
