#include "routing/canonical_path.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h> // SSE2, which every x86-64 processor has

namespace greeter::routing {

void appendCanonicalPath(std::string_view path, std::string &out) {
    const std::size_t root = out.size(); // position of the leading "/" in out
    out.push_back('/');

    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(pos, end - pos);
        pos = end + 1;

        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            // Drop the last segment written; at the root there is none and ".." just vanishes.
            const std::size_t slash = out.rfind('/');
            out.resize(slash == root ? root + 1 : slash);
            continue;
        }
        if (out.size() > root + 1)
            out.push_back('/');
        out.append(segment);
    }

    // An empty path becomes "/" alone; otherwise a trailing "/" of the path survives the cleaning.
    if (!path.empty() && path.back() == '/' && out.size() > root + 1)
        out.push_back('/');
}

bool isCanonicalPath(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    // Each "/" starts a segment. An empty segment is allowed only at the very end (the trailing
    // slash, or "/" itself); "." and ".." segments are never canonical. Every such segment starts
    // with "/" followed by "/" or ".", so only those places need a closer look.
    const std::size_t n = path.size();
    // A path of 5 to 16 bytes, as most are, in one step: its byte pairs (path[k], path[k + 1])
    // for k from 0 to n - 2 are the lanes of two registers, "here" and "next", each read as the
    // first and last 8 (or 4) bytes of its run, which overlap. Only a path with such a place goes
    // on to the byte loop.
    if (n >= 5 && n <= 16) {
        const std::size_t pairs = n - 1;
        const auto halves = [](const char *p, std::size_t length) {
            if (length >= 8) {
                std::uint64_t first, last;
                std::memcpy(&first, p, 8);
                std::memcpy(&last, p + length - 8, 8);
                return _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first));
            }
            std::uint32_t first, last;
            std::memcpy(&first, p, 4);
            std::memcpy(&last, p + length - 4, 4);
            // The lanes left empty hold 0, which is neither "/" nor ".".
            return _mm_set_epi32(0, static_cast<int>(last), 0, static_cast<int>(first));
        };
        const __m128i here = halves(path.data(), pairs);
        const __m128i next = halves(path.data() + 1, pairs);
        const __m128i slash = _mm_set1_epi8('/');
        const __m128i suspect =
            _mm_and_si128(_mm_cmpeq_epi8(here, slash),
                          _mm_or_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(next, _mm_set1_epi8('.'))));
        if (_mm_movemask_epi8(suspect) == 0)
            return true;
    }
    std::size_t i = 0;
    // Sixteen places at a time while 17 bytes remain; the first stretch that holds such a place,
    // and what follows it, is looked at byte by byte.
    for (; n - i >= 17; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(path.data() + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(path.data() + i + 1));
        const __m128i slash = _mm_set1_epi8('/');
        const __m128i suspect =
            _mm_and_si128(_mm_cmpeq_epi8(here, slash),
                          _mm_or_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(next, _mm_set1_epi8('.'))));
        if (_mm_movemask_epi8(suspect) != 0)
            break;
    }
    for (; i + 1 < n; ++i) {
        if (path[i] != '/')
            continue;
        const char next = path[i + 1];
        if (next == '/')
            return false;
        if (next != '.')
            continue;
        const std::size_t after = i + 2; // the byte after "/."
        if (after == n || path[after] == '/')
            return false;
        if (path[after] == '.' && (after + 1 == n || path[after + 1] == '/'))
            return false;
    }
    return true;
}

} // namespace greeter::routing
