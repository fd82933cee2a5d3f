#include "console/program.hpp"
#include "tests/dialogue_texts.hpp"
#include "tests/memory_streams.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::string_view, 1> posix_help = {"--help"};
constexpr std::array<std::string_view, 2> windows_help = {"--help", "/?"};

Request request_of(const std::vector<const char*>& command_line,
                   std::span<const std::string_view> help_switches = posix_help) {
    return read_request(command_line, help_switches);
}

TEST(ReadRequest, OnlyAKnownFirstArgumentChangesWhatTheProgramDoes) {
    EXPECT_EQ(request_of({}), Request::compare_dates) << "started with no name at all";
    EXPECT_EQ(request_of({"confronto_date"}), Request::compare_dates);
    EXPECT_EQ(request_of({"confronto_date", "--help"}), Request::show_help);
    EXPECT_EQ(request_of({"confronto_date", "--version"}), Request::show_version);
    EXPECT_EQ(request_of({"confronto_date", "--version", "--help"}), Request::show_version);
    // Whatever else starts the program today still gets the comparison.
    for (const char* other : {"", "-h", "--HELP", "--help=yes", "--versione", "1", "/?"}) {
        EXPECT_EQ(request_of({"confronto_date", other}), Request::compare_dates) << other;
    }
    EXPECT_EQ(request_of({"confronto_date", "1 1 1970", "--help"}), Request::compare_dates);
}

TEST(ReadRequest, TakesThePlatformsOwnHelpSwitch) {
    EXPECT_EQ(request_of({"confronto_date.exe", "/?"}, windows_help), Request::show_help);
    EXPECT_EQ(request_of({"confronto_date.exe", "--help"}, windows_help), Request::show_help);
    EXPECT_EQ(request_of({"confronto_date.exe", "/h"}, windows_help), Request::compare_dates);
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
    int pauses;
};

int pauses = 0;
void count_pause() { ++pauses; }

Outcome run(const std::vector<const char*>& command_line,
            const std::string& input = "",
            std::span<const std::string_view> help_switches = posix_help) {
    InputStream in(input);
    OutputStream out;
    OutputStream err;
    pauses = 0;
    const int status = run_program(
        command_line, help_switches, in.file.get(), out.file.get(), err.file.get(), count_pause);
    return {status, out.text(), err.text(), pauses};
}

TEST(RunProgram, WritesTheVersionAndItsLicenseWithoutTheDialogue) {
    const Outcome result = run({"confronto_date", "--version"}, "1 1 1970 1 3 1970");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, texts::version_text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.pauses, 0);
}

// The usage fits one screen of a standard console, 24 lines of 80 columns,
// in plain ASCII, and names every switch that asks for it.
TEST(RunProgram, WritesAUsageThatFitsOneConsoleScreen) {
    const Outcome result = run({"confronto_date.exe", "/?"}, "1 1 1970 1 3 1970", windows_help);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.pauses, 0);
    ASSERT_TRUE(result.out.ends_with('\n'));
    std::istringstream lines(result.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 80U) << line;
        for (const char c : line) {
            EXPECT_TRUE(c >= ' ' && c <= '~') << "not printable ASCII in: " << line;
        }
    }
    EXPECT_LE(count, 24);
    for (const char* word : {"--help", "/?", "--version", "15 3 1970", "giorno mese anno"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(result.out.find(texts::first_prompt), std::string::npos);
}

TEST(RunProgram, RunsTheDialogueWhateverElseTheArgumentsSay) {
    const Outcome result = run({"confronto_date", "--colore", "--help"}, "1 1 1970 1 3 1970");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, texts::success_output("59"));
    EXPECT_EQ(result.pauses, 1);
}

TEST(RunProgram, FailsWhenTheUsageOrTheVersionCannotBeWritten) {
    struct Case {
        const char* option;
        const char* what;
    };
    for (const Case& c : {Case{"--help", "l'aiuto"}, Case{"--version", "la versione"}}) {
        // Every write fails, or only the first and the last flush succeeds.
        FullDevice full;
        FlakyDevice flaky;
        for (std::FILE* device : {full.file.get(), flaky.file.get()}) {
            InputStream in("");
            OutputStream err;
            const std::array<const char*, 2> command_line = {"confronto_date", c.option};
            pauses = 0;
            EXPECT_EQ(
                run_program(
                    command_line, posix_help, in.file.get(), device, err.file.get(), count_pause),
                1)
                << c.option;
            EXPECT_EQ(err.text(), texts::unwritten_error(c.what));
            EXPECT_EQ(pauses, 0);
        }
    }
}

} // namespace
