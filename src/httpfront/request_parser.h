// Provisional request intake; replaced by the full parser.
#pragma once
#include "httpfront/request.h"

#include <cstddef>
#include <span>
#include <string_view>
namespace greeter::httpfront {
// The sum is 1,052,672 bytes: 1 MiB plus 4 KiB.
constexpr std::size_t kHeaderReadBudget = 1048576 + 4096;
enum class ParseStatus { incomplete, complete, rejected, endWithoutReply };
enum class RejectKind {
    badRequest,
    headerTooLarge,
    notImplemented,
    unsupportedVersion,
    missingHost,
    tooManyHosts,
    malformedHost,
    invalidHeaderName,
    invalidHeaderValue
};
// No member has a default, so whoever builds a result must set each one, the rejection included.
struct ParseResult {
    ParseStatus status;
    std::size_t consumed;
    RejectKind rejection;
};
struct ParserState {
    // A fresh state starts at zero; parseRequest takes it by non-const reference, so progress can
    // carry over between calls.
    std::size_t scanned = 0;
};
ParseResult parseRequest(std::span<char> input, bool inputEnded, bool afterPost, ParserState &state, Request &out);
std::string_view rejectionReply(RejectKind kind);
} // namespace greeter::httpfront
