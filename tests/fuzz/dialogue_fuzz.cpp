// Runs the whole dialogue on arbitrary bytes and checks what it did against
// an independent reading of the same bytes: either the two dates were read
// and exactly their difference was written, or the run stopped at the first
// part that could not be read and said which one.

#include "console/dialogue.hpp"
#include "tests/dialogue_texts.hpp"
#include "tests/memory_streams.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace texts;

int pauses = 0;
void record_pause() { ++pauses; }

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// One whole number as formatted extraction reads it in the classic locale:
// blanks skipped, an optional sign, decimal digits up to the first character
// that cannot continue them; nothing if there are no digits or the value does
// not fit in 32 bits.
std::optional<std::int32_t> next_number(std::string_view& text) {
    const auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    bool any_digit = false;
    bool too_large = false;
    std::int64_t magnitude = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        any_digit = true;
        magnitude = magnitude * 10 + (text.front() - '0');
        if (magnitude > std::int64_t{INT_MAX} + 1) {
            too_large = true;
            magnitude = std::int64_t{INT_MAX} + 1; // keep counting digits without overflow
        }
        text.remove_prefix(1);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (!any_digit || too_large || value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

constexpr std::array<std::string_view, 3> part_names = {"il giorno", "il mese", "l'anno"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libFuzzer hands over bytes
    const std::string input(reinterpret_cast<const char*>(data), size);
    InputStream in(input);
    OutputStream out_stream;
    OutputStream err_stream;
    pauses = 0;
    const int status =
        compare_dates(in.file.get(), out_stream.file.get(), err_stream.file.get(), record_pause);
    const std::string out = out_stream.text();
    const std::string err = err_stream.text();
    require(pauses == 1);
    require(out.starts_with(banner + first_prompt));

    std::string_view text = input;
    std::array<std::int32_t, 6> numbers{};
    std::size_t read = 0;
    for (; read < numbers.size(); ++read) {
        const std::optional<std::int32_t> number = next_number(text);
        if (!number) {
            break;
        }
        numbers[read] = *number;
    }

    if (read == numbers.size()) {
        const auto date = [&](std::size_t first) {
            return Date{static_cast<std::int8_t>(numbers[first]),
                        static_cast<std::int8_t>(numbers[first + 1]),
                        static_cast<std::int16_t>(numbers[first + 2])};
        };
        const std::int32_t difference = day_number(date(3)) - day_number(date(0));
        require(status == 0);
        require(err.empty());
        require(out == success_output(std::to_string(difference)));
    } else {
        const bool second_date = read >= 3;
        const std::string which = std::string(part_names[read % 3]) +
                                  (second_date ? " della seconda data" : " della prima data");
        require(status == 1);
        require(out == banner + first_prompt + (second_date ? second_prompt : ""));
        require(err.find(which) != std::string::npos);
        require(err.find('\n') == err.size() - 1); // one line
    }
    return 0;
}
