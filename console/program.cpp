#include "console/program.hpp"

#include "console/dialogue.hpp"
#include "console/output.hpp"

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::string_view version_switch = "--version";

// One line of the usage's option list, the options in a column 11 wide.
void write_option(std::FILE* out, std::string_view option, std::string_view meaning) {
    constexpr std::string_view column = "           ";
    write_text(out, "  ");
    write_text(out, option);
    write_text(out, column.substr(std::min(option.size(), column.size())));
    write_text(out, meaning);
}

} // namespace

Request read_request(std::span<const char* const> command_line,
                     std::span<const std::string_view> help_switches) {
    if (command_line.size() < 2 || command_line[1] == nullptr) {
        return Request::compare_dates;
    }
    const std::string_view first = command_line[1];
    // std::find, not std::ranges::find: libc++ before version 15 lacks the latter.
    if (std::find(help_switches.begin(), help_switches.end(), first) != help_switches.end()) {
        return Request::show_help;
    }
    return first == version_switch ? Request::show_version : Request::compare_dates;
}

int write_help(std::FILE* out, std::FILE* err, std::span<const std::string_view> help_switches) {
    // Plain ASCII, like the dialogue: a Windows console shows nothing else
    // the same way in every code page.
    write_text(out,
               "Uso: confronto_date [opzione]\n"
               "\n"
               "Chiede due date e scrive il numero di giorni dalla prima alla seconda:\n"
               "positivo se la seconda viene dopo la prima, negativo se viene prima.\n"
               "Poi aspetta che si prema un tasto, perche' la finestra resti aperta.\n"
               "\n"
               "Ogni data si scrive come tre numeri interi separati da spazi, nell'ordine\n"
               "giorno mese anno, per esempio 15 3 1970 (non 15/03/1970); i sei numeri\n"
               "possono stare anche su una sola riga. Ogni anno divisibile per 4 e'\n"
               "bisestile. Giorno e mese valgono da -128 a 127, l'anno da -32768 a 32767:\n"
               "fuori da questi limiti un numero conserva i suoi bit bassi (200 vale -56).\n"
               "\n"
               "Opzioni, lette solo come primo argomento (ogni altro argomento e' ignorato):\n");
    for (const std::string_view help_switch : help_switches) {
        write_option(out, help_switch, " mostra questo aiuto ed esce\n");
    }
    write_option(out, version_switch, " mostra la versione e la licenza ed esce\n");
    write_text(out,
               "\n"
               "Stato di uscita: 0 se il risultato e' stato scritto; 1 se una data non si\n"
               "puo' leggere o il risultato non si puo' scrivere (un messaggio dice perche').\n");
    return finish_writing(out, err, "l'aiuto");
}

int write_version(std::FILE* out, std::FILE* err) {
    write_text(out, "confronto_date " CONFRONTO_VERSION "\n" CONFRONTO_COPYRIGHT "\n");
    return finish_writing(out, err, "la versione");
}

int run_program(std::span<const char* const> command_line,
                std::span<const std::string_view> help_switches,
                std::FILE* in,
                std::FILE* out,
                std::FILE* err,
                void (*pause)()) {
    switch (read_request(command_line, help_switches)) {
    case Request::show_help:
        return write_help(out, err, help_switches);
    case Request::show_version:
        return write_version(out, err);
    case Request::compare_dates:
        break;
    }
    return compare_dates(in, out, err, pause);
}
