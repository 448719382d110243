// Dispatches per second of a parsed GET request for /world: the routing of a request alone, from
// the parsed request to the route table's handler (which writes nothing).
#include "http1/outgoing_reply.h"
#include "http1/request_parser.h"
#include "routing/dispatch.h"
#include "routing/route_table.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

using namespace greeter::http1;
using namespace greeter::routing;

void greet(ResponseWriter &, const Request &) {}

void BM_DispatchWorld(benchmark::State &state) {
    handle("/", greet);
    const std::string text = "GET /world HTTP/1.1\r\nHost: example.com\r\n\r\n";
    std::vector<char> bytes(text.begin(), text.end());
    ParserState parser;
    Request request;
    if (parseRequest(bytes, false, false, parser, request).status != ParseStatus::complete) {
        state.SkipWithError("the request does not parse");
        return;
    }
    OutgoingReply response;
    greeter::text::ByteBuffer scratch;
    RedirectScratch redirectScratch;
    response.reset(request, false, scratch);
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatch(request, response, redirectScratch));
    state.counters["dispatches/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DispatchWorld);

} // namespace
