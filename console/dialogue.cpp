#include "console/dialogue.hpp"

#include "console/output.hpp"
#include "console/whole_number.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view banner = "Programma che effettua un confronto tra date.\n";
constexpr std::string_view first_prompt = "Dai la prima data:  ";
constexpr std::string_view second_prompt = "Dai la seconda data:  ";
constexpr std::string_view result_text = "Le due date proposte differiscono per giorni:  ";

constexpr int failure = 1;

std::string_view part_name(DatePart part) {
    switch (part) {
    case DatePart::day:
        return "il giorno";
    case DatePart::month:
        return "il mese";
    case DatePart::year:
        return "l'anno";
    }
    return "una parte";
}

// Ends the run at a date that could not be read: there is no result to give,
// but the console still stays open long enough to read why.
int stop_at_unread(std::FILE* err, DatePart part, std::string_view which_date, void (*pause)()) {
    write_text(err, "Errore: non riesco a leggere ");
    write_text(err, part_name(part));
    write_text(err, " della ");
    write_text(err, which_date);
    write_text(err,
               " data. Scrivi tre numeri interi separati da spazi, giorno mese anno,"
               " per esempio: 15 3 1970\n");
    (void)std::fflush(err);
    pause();
    return failure;
}

// A prompt must be on the screen before the program waits for the answer.
void ask(std::FILE* out, std::string_view prompt) {
    write_text(out, prompt);
    (void)std::fflush(out);
}

} // namespace

DateEntry read_date(std::FILE* in) {
    constexpr std::array<DatePart, 3> order = {DatePart::day, DatePart::month, DatePart::year};
    std::array<std::int32_t, 3> numbers{};
    std::optional<DatePart> unread_part;
    for (std::size_t i = 0; i < order.size() && !unread_part; ++i) {
        const std::optional<std::int32_t> number = read_whole_number(in);
        if (number) {
            numbers[i] = *number;
        } else {
            unread_part = order[i];
        }
    }
    // Narrowing keeps the low-order bits as two's complement: a day typed as
    // 200 is held as -56, a year of 65536 + 1970 as 1970.
    return {{static_cast<std::int8_t>(numbers[0]),
             static_cast<std::int8_t>(numbers[1]),
             static_cast<std::int16_t>(numbers[2])},
            unread_part};
}

int compare_dates(std::FILE* in, std::FILE* out, std::FILE* err, void (*pause)()) {
    write_text(out, banner);
    (void)std::fflush(out);
    ask(out, first_prompt);
    const DateEntry first = read_date(in);
    if (first.unread_part) {
        return stop_at_unread(err, *first.unread_part, "prima", pause);
    }
    ask(out, second_prompt);
    const DateEntry second = read_date(in);
    if (second.unread_part) {
        return stop_at_unread(err, *second.unread_part, "seconda", pause);
    }

    const std::int32_t difference = day_number(second.date) - day_number(first.date);
    std::array<char, 12> digits{}; // room for "-2147483648"
    const char* const digits_end =
        std::to_chars(digits.data(), std::to_address(digits.end()), difference).ptr;
    write_text(out, result_text);
    const auto digit_count = static_cast<std::size_t>(digits_end - digits.data());
    // (pointer, size): libc++ 13, the WebAssembly build's, has no (first, last).
    write_text(out, std::string_view(digits.data(), digit_count));
    write_text(out, "\n");
    const int status = finish_writing(out, err, "il risultato");
    pause();
    return status;
}
