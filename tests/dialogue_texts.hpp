#pragma once

// The dialogue as the person at the console reads it, written out here
// rather than taken from the program, so that the tests check its texts.

#include <string>

namespace texts {

inline const std::string banner = "Programma che effettua un confronto tra date.\n";
inline const std::string first_prompt = "Dai la prima data:  ";
inline const std::string second_prompt = "Dai la seconda data:  ";
inline const std::string result_text = "Le due date proposte differiscono per giorni:  ";
// The error line for a text that could not be written, e.g. "la versione".
inline std::string unwritten_error(const std::string& what) {
    return "Errore: non riesco a scrivere " + what + " sull'uscita standard.\n";
}
inline const std::string write_error = unwritten_error("il risultato");

inline const std::string version_text =
    "confronto_date " CONFRONTO_VERSION
    "\nCopyright (c) 2026 gli autori di confronto_date. Licenza MIT.\n";

// The whole output of a run that read both dates.
inline std::string success_output(const std::string& difference) {
    return banner + first_prompt + second_prompt + result_text + difference + "\n";
}

// The error line for an unreadable part, e.g. "il mese della prima".
inline std::string unread_error(const std::string& part_of_date) {
    return "Errore: non riesco a leggere " + part_of_date +
           " data. Scrivi tre numeri interi separati da spazi, giorno mese anno, per esempio: "
           "15 3 1970\n";
}

} // namespace texts
