// Requests parsed per second, and heap allocations per parse, for a typical request (a request
// line, a Host field and five ordinary fields), a short one and one with rebuilt parts. Allocations are counted
// (allocation_counter.h); after the first parse has sized the Request's storage the count must stay 0.
#include "http1/request_parser.h"
#include "support/allocation_counter.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace greeter::http1;

const std::string kTypical = "GET /hello/world?lang=en HTTP/1.1\r\n"
                             "Host: example.com\r\n"
                             "User-Agent: Mozilla/5.0 (X11; Linux x86_64) bench/1.0\r\n"
                             "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                             "Accept-Language: en-US,en;q=0.5\r\n"
                             "Accept-Encoding: gzip, deflate, br\r\n"
                             "Connection: keep-alive\r\n"
                             "\r\n";

// What the load client sends on a kept-alive connection: the shortest request a server sees often.
const std::string kShort = "GET /world HTTP/1.1\r\n"
                           "Host: 127.0.0.1\r\n"
                           "\r\n";

// Lower-case names and a percent-escaped path: canonical names are rebuilt in place and the path
// decoded into the Request's storage.
const std::string kRebuilt = "GET /hello%20world/%C3%A9t%C3%A9 HTTP/1.1\r\n"
                             "host: example.com\r\n"
                             "user-agent: curl/8.5.0\r\n"
                             "accept: */*\r\n"
                             "accept-language: en\r\n"
                             "x-request-id: 4b1f0c\r\n"
                             "connection: keep-alive\r\n"
                             "\r\n";

void parseLoop(benchmark::State &state, const std::string &bytes) {
    std::vector<char> buffer(bytes.begin(), bytes.end());
    ParserState parser;
    Request request;
    // Warm-up: the first parse sizes the Request's storage.
    if (parseRequest(buffer, false, false, parser, request).status != ParseStatus::complete) {
        state.SkipWithError("the request does not parse");
        return;
    }
    const long before = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state) {
        // The bytes arrive afresh for every request, as from the socket.
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        const ParseResult r = parseRequest(buffer, false, false, parser, request);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(request.path.data());
    }
    const long allocations = allocationCount.load(std::memory_order_relaxed) - before;
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/parse"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
    state.counters["allocs"] = static_cast<double>(allocations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseTypicalRequest(benchmark::State &state) {
    parseLoop(state, kTypical);
}
void BM_ParseShortRequest(benchmark::State &state) {
    parseLoop(state, kShort);
}
void BM_ParseRequestWithRebuiltParts(benchmark::State &state) {
    parseLoop(state, kRebuilt);
}

// The same typical request arriving in 16-byte pieces: the incremental scan resumes where it stopped.
void BM_ParseTypicalRequestInPieces(benchmark::State &state) {
    std::vector<char> buffer(kTypical.begin(), kTypical.end());
    ParserState parser;
    Request request;
    (void)parseRequest(buffer, false, false, parser, request);
    const long before = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state) {
        std::memcpy(buffer.data(), kTypical.data(), kTypical.size());
        ParseResult r;
        for (std::size_t n = 16;; n += 16) {
            const std::size_t size = n < buffer.size() ? n : buffer.size();
            r = parseRequest(std::span<char>(buffer.data(), size), false, false, parser, request);
            if (r.status != ParseStatus::incomplete || size == buffer.size())
                break;
        }
        benchmark::DoNotOptimize(r);
    }
    const long allocations = allocationCount.load(std::memory_order_relaxed) - before;
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocations);
}

BENCHMARK(BM_ParseTypicalRequest);
BENCHMARK(BM_ParseShortRequest);
BENCHMARK(BM_ParseRequestWithRebuiltParts);
BENCHMARK(BM_ParseTypicalRequestInPieces);

} // namespace
