// Replies framed per second, and heap allocations per reply, for the header commit: a parsed
// GET request, the handler's one write of its greeting, then finishHandler, commit, applyDiscard
// and emit into a reused reply buffer, as the connection does for every request. Greetings of
// /world (15 bytes), of a 2,000-byte path (2,009 bytes, just under the response buffer: an exact
// Content-Length) and of a 4,000-byte path (passed on: chunked). Allocations are counted
// (allocation_counter.h); after the first two replies the count must stay 0.
#include "http1/outgoing_reply.h"
#include "http1/request_parser.h"
#include "support/allocation_counter.h"
#include "text/greeting.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace greeter::http1;

constexpr std::string_view kDate = "Mon, 21 Dec 2026 00:00:00 GMT";

std::string pathOf(std::size_t length) {
    std::string path;
    while (path.size() < length)
        path += "/segment-";
    path.resize(length);
    return path;
}

void commitLoop(benchmark::State &state, const std::string &path) {
    std::vector<char> bytes;
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: example.com\r\n\r\n";
    bytes.assign(text.begin(), text.end());
    ParserState parser;
    Request request;
    if (parseRequest(bytes, false, false, parser, request).status != ParseStatus::complete) {
        state.SkipWithError("the request does not parse");
        return;
    }
    OutgoingReply response;
    greeter::text::ByteBuffer scratch, reply;
    auto once = [&] {
        response.reset(request, false, scratch);
        greeter::text::ByteBuffer &greeting = response.scratch();
        greeting.clear();
        greeter::text::appendGreeting(greeting, request.path);
        (void)response.write(greeting.view());
        response.finishHandler();
        (void)response.commit();
        response.applyDiscard(DiscardOutcome::notNeeded);
        reply.clear();
        response.emit(kDate, reply);
    };
    // Sizes the buffers: a body written whole from the scratch buffer is taken by a swap, whatever
    // its size, so the two trade places every reply and both need their size.
    once();
    once();
    const long before = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(reply.data());
        benchmark::ClobberMemory();
    }
    const long allocations = allocationCount.load(std::memory_order_relaxed) - before;
    state.counters["replies/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocations);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_CommitWorld(benchmark::State &state) {
    commitLoop(state, "/world");
}
void BM_CommitNearBufferSize(benchmark::State &state) {
    commitLoop(state, pathOf(2000));
}
void BM_CommitChunked(benchmark::State &state) {
    commitLoop(state, pathOf(4000));
}

BENCHMARK(BM_CommitWorld);
BENCHMARK(BM_CommitNearBufferSize);
BENCHMARK(BM_CommitChunked);

} // namespace
