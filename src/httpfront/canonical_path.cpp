#include "httpfront/canonical_path.h"

#include <cstddef>

namespace greeter::httpfront {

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
    // slash, or "/" itself); "." and ".." segments are never canonical.
    std::size_t pos = 1;
    while (true) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(pos, end - pos);
        if (end == path.size())
            return segment != "." && segment != "..";
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        pos = end + 1;
    }
}

} // namespace greeter::httpfront
