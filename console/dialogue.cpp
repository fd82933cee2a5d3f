#include "console/dialogue.hpp"

#include <istream>
#include <ostream>
#include <string_view>

namespace {

constexpr std::string_view banner = "Programma che effettua un confronto tra date.";
constexpr std::string_view first_prompt = "Dai la prima data:  ";
constexpr std::string_view second_prompt = "Dai la seconda data:  ";
constexpr std::string_view result_text = "Le due date proposte differiscono per giorni:  ";

constexpr int success = 0;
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
int stop_at_unread(std::ostream& err, DatePart part, std::string_view which_date, void (*pause)()) {
    err << "Errore: non riesco a leggere " << part_name(part) << " della " << which_date
        << " data. Scrivi tre numeri interi separati da spazi, giorno mese anno,"
           " per esempio: 15 3 1970\n"
        << std::flush;
    pause();
    return failure;
}

} // namespace

DateEntry read_date(std::istream& in) {
    std::int32_t day = 0;
    std::int32_t month = 0;
    std::int32_t year = 0;
    std::optional<DatePart> unread_part;
    if (!(in >> day)) {
        unread_part = DatePart::day;
    } else if (!(in >> month)) {
        unread_part = DatePart::month;
    } else if (!(in >> year)) {
        unread_part = DatePart::year;
    }
    // Narrowing keeps the low-order bits as two's complement: a day typed as
    // 200 is held as -56, a year of 65536 + 1970 as 1970.
    return {{static_cast<std::int8_t>(day),
             static_cast<std::int8_t>(month),
             static_cast<std::int16_t>(year)},
            unread_part};
}

int compare_dates(std::istream& in, std::ostream& out, std::ostream& err, void (*pause)()) {
    // Whatever has been written is shown before the program waits for input.
    in.tie(&out);

    out << banner << '\n' << std::flush;
    out << first_prompt;
    const DateEntry first = read_date(in);
    if (first.unread_part) {
        return stop_at_unread(err, *first.unread_part, "prima", pause);
    }
    out << second_prompt;
    const DateEntry second = read_date(in);
    if (second.unread_part) {
        return stop_at_unread(err, *second.unread_part, "seconda", pause);
    }

    const std::int32_t difference = day_number(second.date) - day_number(first.date);
    out << result_text << difference << '\n' << std::flush;
    // A result that never reached its reader is not a success.
    const bool written = !out.fail();
    if (!written) {
        err << "Errore: non riesco a scrivere il risultato sull'uscita standard.\n" << std::flush;
    }
    pause();
    return written ? success : failure;
}
