#include "console/whole_number.hpp"

namespace {

// The blanks of the C locale, whatever locale the process runs in.
bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<std::int32_t> read_whole_number(std::FILE* in) {
    int c = std::getc(in);
    while (is_blank(c)) {
        c = std::getc(in);
    }
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        c = std::getc(in);
    }
    if (!is_digit(c)) {
        (void)std::ungetc(c, in);
        return std::nullopt;
    }
    // The magnitude is unsigned, so nothing overflows: 2147483648 is the
    // magnitude of the most negative value and one past the largest.
    const std::uint32_t largest = negative ? 2147483648U : 2147483647U;
    std::uint32_t magnitude = 0;
    bool too_large = false;
    for (; is_digit(c); c = std::getc(in)) {
        const auto digit = static_cast<std::uint32_t>(c - '0');
        if (magnitude > (largest - digit) / 10) {
            too_large = true; // keep consuming the digits, as one number
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    (void)std::ungetc(c, in);
    if (too_large) {
        return std::nullopt;
    }
    // Two's complement: 0 - 2147483648 wraps to the most negative value.
    return static_cast<std::int32_t>(negative ? 0U - magnitude : magnitude);
}
