#pragma once

// The dialogue's streams for tests: input read from a string, output and
// error output caught in strings, a device that takes nothing.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

struct CloseFile {
    void operator()(std::FILE* file) const {
        (void)std::fclose(file); // NOLINT(cppcoreguidelines-owning-memory): the File owns it
    }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Shared with the fuzz target, which has no test framework: a stream that
// cannot be opened ends the run at once, saying which.
inline File opened(std::FILE* file, const char* what) {
    if (file == nullptr) {
        std::perror(what);
        std::abort();
    }
    return File(file);
}

// Reads `input` (any bytes, NUL included) and then the end of the input.
struct InputStream {
    explicit InputStream(std::string_view input)
        : text(input), file(opened(fmemopen(text.data(), text.size(), "r"), "fmemopen")) {}
    // The stream reads from text's own bytes: it stays where it is.
    InputStream(const InputStream&) = delete;
    InputStream(InputStream&&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    InputStream& operator=(InputStream&&) = delete;
    ~InputStream() = default;

    std::string text;
    File file;
};

// Keeps what is written to it.
struct OutputStream {
    OutputStream() : file(opened(open_memstream(&buffer, &size), "open_memstream")) {}
    // The stream points into buffer and size: it stays where it is.
    OutputStream(const OutputStream&) = delete;
    OutputStream(OutputStream&&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    OutputStream& operator=(OutputStream&&) = delete;
    ~OutputStream() {
        file.reset();      // the stream writes its last bytes into the buffer, then lets it go
        std::free(buffer); // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory):
                           // open_memstream allocated it
    }

    [[nodiscard]] std::string text() const {
        (void)std::fflush(file.get());
        return {buffer, size};
    }

    char* buffer = nullptr;
    std::size_t size = 0;
    File file;
};

// An output device that takes nothing, like a full disk.
struct FullDevice {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the File owns it from here
    File file = opened(std::fopen("/dev/full", "w"), "/dev/full");
};
