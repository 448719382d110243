#include "routing/canonical_path.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::routing {
namespace {

using namespace std::string_literals;

std::string canonicalOf(std::string_view path) {
    std::string out;
    appendCanonicalPath(path, out);
    return out;
}

// The four steps written out plainly, segment list and all, as an oracle for exhaustive checks.
std::string referenceCanonical(const std::string &path) {
    if (path.empty())
        return "/";
    const std::string rooted = path.front() == '/' ? path : "/" + path;
    std::vector<std::string> kept;
    std::string segment;
    for (std::size_t i = 1; i <= rooted.size(); ++i) {
        if (i < rooted.size() && rooted[i] != '/') {
            segment += rooted[i];
            continue;
        }
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        segment.clear();
    }
    std::string cleaned;
    for (const std::string &s : kept)
        cleaned += "/" + s;
    if (cleaned.empty())
        return "/";
    if (rooted.back() == '/')
        cleaned += "/";
    return cleaned;
}

struct CanonicalCase {
    const char *name;
    std::string path;
    std::string canonical;
};

const std::vector<CanonicalCase> &canonicalCases() {
    static const std::vector<CanonicalCase> cases = {
        {"empty path becomes the root", "", "/"},
        {"root stays", "/", "/"},
        {"missing leading slash is added", "a", "/a"},
        {"missing leading slash with trailing slash", "a/b/", "/a/b/"},
        {"bare dot without slash", ".", "/"},
        {"bare dot-dot without slash", "../a", "/a"},
        {"runs of slashes collapse", "//a//b", "/a/b"},
        {"dot removed and dot-dot eats its parent", "/a/./b/../c", "/a/c"},
        {"dot-dot at the root is dropped", "/../x", "/x"},
        {"trailing slash stays", "/a/", "/a/"},
        {"trailing run of slashes becomes one", "/a//", "/a/"},
        {"slash dot is the root", "/.", "/"},
        {"segment then dot-dot is the root", "/a/..", "/"},
        {"dot-dot with trailing slash is the root", "/../", "/"},
        {"leading double slash", "//x", "/x"},
        {"trailing double slash", "/x//", "/x/"},
        {"parent of b", "/a/../b", "/b"},
        {"dot in the middle", "/a/./b", "/a/b"},
        {"space segment after dot-dot", "/a/../ ", "/ "},
        {"already canonical", "/a/b", "/a/b"},
        {"already canonical with trailing slash", "/a/b/", "/a/b/"},
        {"only slashes", "///", "/"},
        {"dot segment before trailing slash", "/a/./", "/a/"},
        {"dot-dot before trailing slash", "/a/b/../", "/a/"},
        {"dot-dot as last segment drops trailing slash", "/a/b/..", "/a"},
        {"more dot-dots than segments", "/a/../..", "/"},
        {"everything at once", "/../../a/./b//", "/a/b/"},
        {"two dot-dots back to c", "/a/b/../../c/", "/c/"},
        {"three dots is a plain segment", "/...", "/..."},
        {"dots inside names are plain", "/.a/b./..b", "/.a/b./..b"},
        {"hash is a plain byte", "/a#b/../c#", "/c#"},
        {"NUL is a plain byte", "/a\0b/./c"s, "/a\0b/c"s},
        {"bytes of 0x80 and more are plain", "/a/../\xC3\xA9", "/\xC3\xA9"},
        {"backslash is no separator", "/a\\..\\b", "/a\\..\\b"},
    };
    return cases;
}

TEST(CanonicalPath, MatchesTheTableOfCases) {
    for (const CanonicalCase &c : canonicalCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalOf(c.path), c.canonical);
        EXPECT_EQ(referenceCanonical(c.path), c.canonical) << "the oracle disagrees with the table";
        EXPECT_EQ(isCanonicalPath(c.path), c.path == c.canonical);
    }
}

TEST(CanonicalPath, AppendsAfterExistingContentWithoutTouchingIt) {
    struct Case {
        const char *name;
        std::string prefix;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"plain prefix", "prefix", "//a//b", "prefix/a/b"},
        {"dot-dot does not climb into a prefix holding slashes", "x/y", "/..", "x/y/"},
        {"parent removal stops at the appended root", "p/q", "/a/..", "p/q/"},
        {"trailing slash after a prefix ending in slash", "p/", "/a/", "p//a/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = c.prefix;
        appendCanonicalPath(c.path, out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(CanonicalPath, ReusedBufferKeepsItsStorage) {
    std::string out;
    out.reserve(64);
    const char *storage = out.data();
    for (const char *path : {"/a/./b/../c", "//x", "/", "/a/b/c/d/e/f/g/h/../../i/"}) {
        out.clear();
        appendCanonicalPath(path, out);
        EXPECT_EQ(out.data(), storage) << path;
    }
}

// Every path over the bytes that matter ("/", ".") and one plain byte, up to length 9: the result
// agrees with the oracle, is a fixed point, has the canonical shape, and the quick check agrees.
TEST(CanonicalPath, ExhaustiveOverSlashDotAndPlainByte) {
    const char alphabet[] = {'/', '.', 'a'};
    std::vector<std::string> paths = {""};
    for (std::size_t begin = 0, length = 0; length < 9; ++length) {
        const std::size_t end = paths.size();
        for (std::size_t i = begin; i < end; ++i)
            for (const char c : alphabet)
                paths.push_back(paths[i] + c);
        begin = end;
    }
    for (const std::string &path : paths) {
        SCOPED_TRACE("path \"" + path + "\"");
        const std::string canonical = canonicalOf(path);
        ASSERT_EQ(canonical, referenceCanonical(path));
        ASSERT_EQ(canonicalOf(canonical), canonical);
        ASSERT_EQ(isCanonicalPath(path), canonical == path);
        ASSERT_TRUE(canonical.starts_with('/'));
        ASSERT_EQ(canonical.find("//"), std::string::npos);
        ASSERT_EQ((canonical + "/").find("/./"), std::string::npos);
        ASSERT_EQ((canonical + "/").find("/../"), std::string::npos);
    }
}

// Each piece put at every place of base, with and without a trailing slash: the check agrees with
// the oracle.
void expectEveryPlaceAgrees(const std::string &base, const std::vector<std::string> &pieces) {
    for (const std::string &piece : pieces) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            for (const char *tail : {"", "/"}) {
                const std::string path = base.substr(0, at) + piece + base.substr(at) + tail;
                SCOPED_TRACE("path \"" + path + "\"");
                ASSERT_EQ(isCanonicalPath(path), referenceCanonical(path) == path);
            }
        }
    }
}

// Long paths are checked many bytes at a time: each short piece that matters ("//", "/.",
// "/..", "/./", "/../" and look-alikes) at every place of a 48-byte canonical path, with and
// without a trailing slash, agrees with the oracle.
TEST(CanonicalPath, QuickCheckOfLongPathsFindsEveryPlace) {
    const std::vector<std::string> pieces = {"//", "/.", "/..", "/./", "/../", "/.a", "/..a", "/...", "/a."};
    expectEveryPlaceAgrees("/abcdefg/hijklmn/opqrstu/vwxyz01/2345678/9abcdef", pieces);
}

// Paths of up to a few dozen bytes are checked in one step: each piece that matters at every
// place of canonical paths of every length up to 24 bytes, with and without a trailing slash,
// agrees with the oracle.
TEST(CanonicalPath, QuickCheckOfShortPathsFindsEveryPlace) {
    const std::vector<std::string> pieces = {"//", "/.", "/..", "/./", "/../", "/.a", "/..a", "/...", "/a.", "a", "/"};
    const std::string longest = "/abc/defgh/ijklmn/opqrstu";
    for (std::size_t length = 1; length <= longest.size(); ++length)
        expectEveryPlaceAgrees(longest.substr(0, length), pieces);
}

} // namespace
} // namespace greeter::routing
