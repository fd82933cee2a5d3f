#pragma once

// The dialogue's streams for tests: input read from a string, output and
// error output caught in strings, a device that takes nothing, and one that
// refuses a single write.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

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

// A device with a passing fault: it refuses the first write that reaches it
// and takes every later one. Unbuffered, so that each of the program's writes
// reaches it at once and the refused one is not the last: a flush at the end
// then succeeds, and only the stream's error flag remembers the lost text.
struct FlakyDevice {
    FlakyDevice()
        : file(opened(fopencookie(this, "w", {nullptr, take, nullptr, nullptr}), "fopencookie")) {
        (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    }
    // The stream's cookie points here: it stays where it is.
    FlakyDevice(const FlakyDevice&) = delete;
    FlakyDevice(FlakyDevice&&) = delete;
    FlakyDevice& operator=(const FlakyDevice&) = delete;
    FlakyDevice& operator=(FlakyDevice&&) = delete;
    ~FlakyDevice() = default;

    static ssize_t take(void* cookie, const char* /*bytes*/, std::size_t size) {
        auto& device = *static_cast<FlakyDevice*>(cookie);
        if (!device.refused) {
            device.refused = true;
            errno = EIO;
            return 0; // a cookie stream's way of saying that nothing was written
        }
        device.taken += size;
        return static_cast<ssize_t>(size);
    }

    bool refused = false;
    std::size_t taken = 0;
    File file;
};
