// Fuzz target for the chunked body decoder.
//
// Input: two bytes that seed the fragmentation and the data budget, then the body bytes. Checks
// that every call keeps its counts within its input, that one delivery, byte-at-a-time delivery,
// a seeded random split and a budgeted delivery all reach the same totals and status, that a
// finished body decodes the same without the bytes after it, and that the decoder's verdict,
// consumed length and data count equal those of an independent reading of the grammar
// (chunked_grammar.h).
#include "chunked_grammar.h"
#include "fuzz_check.h"
#include "http1/chunked_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

using greeter::http1::ChunkedDecoder;
using greeter::http1::ChunkedStatus;
using greeter::http1::ChunkedStep;
using greeter::http1::kMaxChunkLineBytes;
using greeter::http1::kMaxTrailerBytes;

struct Totals {
    std::size_t consumed = 0;
    std::size_t data = 0;
    ChunkedStatus status = ChunkedStatus::needMore;
    bool operator==(const Totals &) const = default;
};

bool isDefined(ChunkedStatus s) {
    return s == ChunkedStatus::needMore || s == ChunkedStatus::done || s == ChunkedStatus::malformed;
}

// One call, with the invariants every call must keep.
ChunkedStep feedChecked(ChunkedDecoder &decoder, std::span<const char> piece, std::uint64_t budget) {
    const ChunkedStep step = decoder.feed(piece, budget);
    CHECK(isDefined(step.status));
    CHECK(step.status == decoder.status());
    CHECK(step.consumed <= piece.size());
    CHECK(step.data <= step.consumed);
    CHECK(step.data <= budget);
    if (step.status == ChunkedStatus::needMore && step.data < budget)
        CHECK(step.consumed == piece.size());
    return step;
}

// Delivers input in pieces whose lengths come from nextLength, each piece fed until the decoder
// has taken all of it or decided.
template <typename NextLength>
Totals deliver(std::span<const char> input, NextLength nextLength, std::uint64_t budget) {
    ChunkedDecoder decoder;
    Totals totals;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(nextLength(), input.size() - offset);
        std::span<const char> piece = input.subspan(offset, length);
        // A budget stops a call short; each such call still makes progress.
        for (std::size_t calls = 0;; ++calls) {
            CHECK(calls <= input.size() + 1);
            const ChunkedStep step = feedChecked(decoder, piece, budget);
            totals.consumed += step.consumed;
            totals.data += step.data;
            totals.status = step.status;
            piece = piece.subspan(step.consumed);
            if (step.status != ChunkedStatus::needMore) {
                // A decided decoder stays decided and takes nothing more.
                const ChunkedStep again = feedChecked(decoder, input, budget);
                CHECK(again.consumed == 0 && again.status == step.status);
                return totals;
            }
            if (piece.empty())
                break;
            CHECK(step.consumed > 0);
        }
        offset += length;
    } while (offset < input.size());
    return totals;
}

constexpr std::uint64_t kNoBudget = UINT64_MAX;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size < 2)
        return 0;
    std::uint32_t seed = static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1];
    const std::span<const char> input(reinterpret_cast<const char *>(bytes) + 2, size - 2);

    const Totals whole = deliver(
        input, [&] { return input.size(); }, kNoBudget);
    const Totals bytewise = deliver(
        input, [] { return std::size_t{1}; }, kNoBudget);
    CHECK(bytewise == whole);

    const chunked_grammar::Reading reading =
        chunked_grammar::read(std::string_view(input.data(), input.size()), kMaxChunkLineBytes, kMaxTrailerBytes);
    const ChunkedStatus expected = reading.verdict == chunked_grammar::Verdict::done        ? ChunkedStatus::done
                                   : reading.verdict == chunked_grammar::Verdict::malformed ? ChunkedStatus::malformed
                                                                                            : ChunkedStatus::needMore;
    CHECK(whole.status == expected);
    CHECK(whole.consumed == reading.consumed);
    CHECK(whole.data == reading.data);

    std::uint32_t state = seed | 1;
    const auto randomLength = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::size_t>(state % 64);
    };
    const Totals split = deliver(input, randomLength, kNoBudget);
    CHECK(split == whole);

    const std::uint64_t budget = 1 + seed % 16;
    const Totals budgeted = deliver(
        input, [&] { return input.size(); }, budget);
    CHECK(budgeted == whole);

    if (whole.status == ChunkedStatus::done) {
        // The body's end does not depend on what follows it.
        const Totals alone = deliver(
            input.first(whole.consumed), [&] { return input.size(); }, kNoBudget);
        CHECK(alone == whole);
    }
    return 0;
}
