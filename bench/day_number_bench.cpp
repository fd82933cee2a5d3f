#include "calendar/date.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

// day_number must cost the same whatever the date: no loop over the years.
static void day_number_in_year(benchmark::State& state) {
    Date date{28, 12, static_cast<std::int16_t>(state.range(0))};
    for ([[maybe_unused]] auto iteration : state) {
        benchmark::DoNotOptimize(date);
        benchmark::DoNotOptimize(day_number(date));
    }
}
BENCHMARK(day_number_in_year)->Arg(-32768)->Arg(1970)->Arg(2026)->Arg(32767);
