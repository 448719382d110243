// Date values formatted per second: formatHttpDate for instants that step a day and a few
// seconds at a time (every call formats anew), and DateCache::format for one second asked for
// again and again, as every reply within a second does.
#include "http1/date.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>

namespace {

using namespace greeter::http1;

void BM_FormatHttpDate(benchmark::State &state) {
    std::array<char, kHttpDateSize> out{};
    std::int64_t seconds = 1'700'000'000;
    for (auto _ : state) {
        formatHttpDate(seconds, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        seconds += 86'400 + 7;
        if (seconds > kLastHttpDateSecond)
            seconds = 0;
    }
    state.counters["dates/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DateCacheSameSecond(benchmark::State &state) {
    DateCache cache;
    const std::int64_t seconds = 1'700'000'000;
    for (auto _ : state) {
        std::int64_t asked = seconds;
        benchmark::DoNotOptimize(asked);
        benchmark::DoNotOptimize(cache.format(asked).data());
    }
    state.counters["dates/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FormatHttpDate);
BENCHMARK(BM_DateCacheSameSecond);

} // namespace
