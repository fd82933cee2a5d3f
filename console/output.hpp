#pragma once

#include <cstdio>
#include <string_view>

// Writes `text` as it stands. A failure shows in the stream's error flag,
// which stays set: the caller looks once, after its last write.
inline void write_text(std::FILE* out, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

// Sends what is buffered on its way; false when any write to `out` so far
// has failed, so that a text nobody received is never taken for a success.
inline bool flush_written(std::FILE* out) { return std::fflush(out) == 0 && std::ferror(out) == 0; }
