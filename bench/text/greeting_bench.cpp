// Micro benchmarks of the greeting, the hot path of every request: a short ASCII path, a long
// ASCII path, a path mixing HTML bytes, controls, printable and non-printable UTF-8 and
// ill-formed bytes, a path of nothing but bytes that HTML escaping replaces, and binary paths. The output buffer is
// reused across iterations, as the handler reuses it.
#include "text/greeting.h"

#include <benchmark/benchmark.h>
#include <string>
#include <string_view>

namespace {

std::string longAsciiPath() {
    std::string path;
    while (path.size() < 2000)
        path += "/segment-";
    path.resize(2000);
    return path;
}

std::string mixedPath() {
    // Each block holds every kind of unit that the quoting step tells apart.
    using namespace std::string_view_literals;
    constexpr std::string_view kBlock = "/caf\xC3\xA9<&>\t\x00\x7F\xC2\xA0\xF0\x9F\x98\x80\xFF\xE2\x82"
                                        "A\\\xEF\xBB\xBF\xE2\x80\x8Bok"sv;
    std::string path;
    while (path.size() < 2000)
        path += kBlock;
    return path;
}

std::string escapeHeavyPath() {
    std::string path;
    while (path.size() < 2000)
        path += "/<&>\"'";
    return path;
}

void runGreeting(benchmark::State &state, const std::string &path) {
    greeter::text::ByteBuffer out;
    for (auto _ : state) {
        out.clear();
        greeter::text::appendGreeting(out, path);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
    state.counters["out_bytes"] = static_cast<double>(out.size());
}

void BM_GreetingWorld(benchmark::State &state) {
    runGreeting(state, "/world");
}
void BM_GreetingAscii2000(benchmark::State &state) {
    runGreeting(state, longAsciiPath());
}
void BM_GreetingMixed(benchmark::State &state) {
    runGreeting(state, mixedPath());
}

void BM_GreetingEscapeHeavy(benchmark::State &state) {
    runGreeting(state, escapeHeavyPath());
}

// A binary path: bytes that never begin a UTF-8 sequence, each written as \xNN.
void BM_GreetingIllFormed(benchmark::State &state) {
    runGreeting(state, "/" + std::string(static_cast<std::size_t>(state.range(0)), '\xff'));
}

BENCHMARK(BM_GreetingWorld);
BENCHMARK(BM_GreetingAscii2000);
BENCHMARK(BM_GreetingMixed);
BENCHMARK(BM_GreetingEscapeHeavy);
BENCHMARK(BM_GreetingIllFormed)->Arg(2000)->Arg(1 << 20);

} // namespace
