#include "console/platform.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>

#include <sys/types.h>

// In a browser the program talks to its page (web/page.js), which gives the
// module these three functions: what the program writes is on the screen as
// soon as it is flushed, and a read waits, without freezing the page, for the
// next line the person sends (Asyncify unwinds the program's stack while it
// waits and rewinds it after: web/make-module names the two calls that
// wait, and binaryen finds every function that may be on the stack while
// they do). There is no end of input: a person can always type one more
// line.

extern "C" {
__attribute__((import_module("page"), import_name("write"))) void
show_on_page(int screen, const char* text, std::size_t size);
// Up to `size` bytes of what the person has sent, waiting for a line when
// nothing is left over: the count, never 0.
__attribute__((import_module("page"), import_name("read"))) int wait_for_input(char* buffer,
                                                                               std::size_t size);
__attribute__((import_module("page"), import_name("wait_for_key"))) void wait_for_key();
}

namespace {

enum Screen : int { output = 1, error = 2 };

ssize_t read_from_page(void* /*cookie*/, char* buffer, std::size_t size) {
    return wait_for_input(buffer, size);
}

template <Screen screen>
ssize_t write_to_page(void* /*cookie*/, const char* text, std::size_t size) {
    show_on_page(screen, text, size);
    return static_cast<ssize_t>(size);
}

} // namespace

// Where Asyncify keeps the program's stack while the page waits: the page
// unwinds into it at each wait and rewinds from it once the wait is over.
// Asyncify reads its layout from its first two words: where the next saved
// byte goes, and where the room for them ends. A wait saves a few hundred
// bytes (more in a Debug build, whose functions keep every local).
namespace {
struct AsyncifyData {
    std::byte* next;
    std::byte* end;
    std::array<std::byte, 8192> room;
};
} // namespace

// Empties the room for the next unwind, and gives the page its address.
extern "C" __attribute__((export_name("asyncify_data"))) AsyncifyData* asyncify_data() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the module's own memory
    static AsyncifyData data{};
    data.next = std::to_address(data.room.begin());
    data.end = std::to_address(data.room.end());
    return &data;
}

ConsoleStreams console_streams() {
    // The page runs one dialogue after another in the same module. Each gets
    // streams of its own, as a new console window would: nothing read ahead
    // or left unread in the last one is carried into the next.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): replaced each dialogue
    static ConsoleStreams streams{};
    for (std::FILE* stream : {streams.in, streams.out, streams.err}) {
        if (stream != nullptr) {
            (void)std::fclose(stream); // NOLINT(cppcoreguidelines-owning-memory): no GSL here
        }
    }
    streams = {fopencookie(nullptr, "r", {read_from_page, nullptr, nullptr, nullptr}),
               fopencookie(nullptr, "w", {nullptr, write_to_page<output>, nullptr, nullptr}),
               fopencookie(nullptr, "w", {nullptr, write_to_page<error>, nullptr, nullptr})};
    return streams;
}

void pause_console() {
    show_on_page(output, pause_prompt.data(), pause_prompt.size());
    wait_for_key();
    show_on_page(output, "\n", 1);
}

std::span<const std::string_view> help_switches() {
    static constexpr std::array<std::string_view, 1> switches = {"--help"};
    return switches;
}
