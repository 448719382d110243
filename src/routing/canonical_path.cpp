#include "routing/canonical_path.h"

#include "text/byte_scan.h"

#include <bit>
#include <cstddef>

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
    // with "/" followed by "/" or ".", so only those places need a closer look: the first one is
    // found sixteen bytes at a time (the next byte of a window's last lane looked up on its own),
    // and from there on the path is looked at byte by byte. All lanes of a window are looked at:
    // the zeros after a short path hold no "/", and where the last window of a long path overlaps
    // the one before it, a place would have been found there already.
    const char *const p = path.data();
    const std::size_t n = path.size();
    std::size_t i = n;
    text::scan::forEachWindow(p, 0, n, [&](std::size_t at, text::scan::Bytes v, unsigned) {
        using namespace text::scan;
        const unsigned slashes = bitsOf(equalTo(v, '/'));
        unsigned places = slashes & ((slashes | bitsOf(equalTo(v, '.'))) >> 1);
        if ((slashes & 0x8000u) != 0 && at + 16 < n && (p[at + 16] == '/' || p[at + 16] == '.'))
            places |= 0x8000u;
        if (places == 0)
            return false;
        i = at + static_cast<std::size_t>(std::countr_zero(places));
        return true;
    });
    for (; i + 1 < n; ++i) {
        if (p[i] != '/')
            continue;
        const char next = p[i + 1];
        if (next == '/')
            return false; // an empty segment
        if (next != '.')
            continue;
        const std::size_t after = i + 2; // the byte after "/."
        if (after == n || p[after] == '/')
            return false; // "."
        if (p[after] == '.' && (after + 1 == n || p[after + 1] == '/'))
            return false; // ".."
    }
    return true;
}

} // namespace greeter::routing
