#pragma once

#include <cstdio>
#include <string_view>

// Writes `text` as it stands. A failure shows in the stream's error flag,
// which stays set: the caller looks once, after its last write.
inline void write_text(std::FILE* out, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

// Sends what is buffered on its way and returns the exit status: 0, or 1
// with a line on `err` naming `what` when any write to `out` so far has
// failed, so that a text nobody received is never taken for a success.
inline int finish_writing(std::FILE* out, std::FILE* err, std::string_view what) {
    if (std::fflush(out) == 0 && std::ferror(out) == 0) {
        return 0;
    }
    write_text(err, "Errore: non riesco a scrivere ");
    write_text(err, what);
    write_text(err, " sull'uscita standard.\n");
    (void)std::fflush(err);
    return 1;
}
