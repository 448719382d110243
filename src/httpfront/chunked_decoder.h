// Provisional; replaced by the full decoder.
#pragma once
#include <cstddef>
#include <span>
namespace greeter::httpfront {
enum class ChunkedStatus { needMore, done, malformed };
struct ChunkedStep {
    std::size_t consumed = 0;
    std::size_t data = 0;
    ChunkedStatus status = ChunkedStatus::needMore;
};
class ChunkedDecoder {
public:
    ChunkedStep feed(std::span<const char> input) {
        (void)input;
        return {0, 0, ChunkedStatus::malformed};
    }
};
} // namespace greeter::httpfront
