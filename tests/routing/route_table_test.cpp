// The route table's lookup rule: a pattern equal to the path wins; otherwise the longest pattern
// that ends with "/" and begins the path; the method plays no part. The table is process-wide, so
// these patterns live under /route-test/, which no other test of this folder routes to.
#include "routing/route_table.h"

#include <gtest/gtest.h>

namespace greeter::routing {
namespace {

using http1::Request;
using http1::ResponseWriter;

void rootHandler(ResponseWriter &, const Request &) {}
void treeHandler(ResponseWriter &, const Request &) {}
void treeReplaced(ResponseWriter &, const Request &) {}
void exactHandler(ResponseWriter &, const Request &) {}
void subtreeHandler(ResponseWriter &, const Request &) {}
void deepHandler(ResponseWriter &, const Request &) {}

TEST(RouteTable, ExactPatternThenLongestSubtree) {
    // Registered neither longest first nor shortest first.
    handle("/route-test/a/", subtreeHandler);
    handle("/", rootHandler);
    handle("/route-test/a/b/", deepHandler);
    handle("/route-test/", treeHandler);
    handle("/route-test/a", exactHandler);

    const struct {
        const char *path;
        Handler handler;
    } kCases[] = {
        {"/route-test/a", exactHandler},     // equal to a pattern without a trailing slash
        {"/route-test/a/", subtreeHandler},  // equal to a subtree pattern
        {"/route-test/a/x", subtreeHandler}, // the longest subtree that begins it
        {"/route-test/a/b", subtreeHandler}, // "/route-test/a/b/" is longer than the path
        {"/route-test/a/b/c", deepHandler},
        {"/route-test/ab", treeHandler}, // "/route-test/a" is no subtree: it matches only itself
        {"/route-test/", treeHandler},
        {"/route-test", rootHandler},
        {"/elsewhere", rootHandler},
        {"/", rootHandler},
        {"", nullptr}, // no pattern begins the empty path, and none equals it
        {"route-test/a/x", nullptr},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lookupRoute(c.path), c.handler);
    }

    // Registering a pattern again replaces its handler and nothing else.
    handle("/route-test/", treeReplaced);
    EXPECT_EQ(lookupRoute("/route-test/ab"), &treeReplaced);
    EXPECT_EQ(lookupRoute("/route-test/a/x"), &subtreeHandler);
    EXPECT_EQ(lookupRoute("/route-test"), &rootHandler);
}

} // namespace
} // namespace greeter::routing
