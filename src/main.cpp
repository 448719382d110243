// greeter: answers every HTTP/1.x request on TCP port 8080 with a greeting for its path.
#include "http1/request.h"
#include "http1/response_writer.h"
#include "log/logger.h"
#include "net/open_file_limit.h"
#include "routing/route_table.h"
#include "serve/server.h"
#include "text/greeting.h"

#include <malloc.h>

namespace {

// Writes "Hello, " and the quoted form of the HTML-escaped request path, in one write.
void helloHandler(greeter::http1::ResponseWriter &response, const greeter::http1::Request &request) {
    greeter::text::ByteBuffer &greeting = response.scratch();
    greeting.clear();
    greeter::text::appendGreeting(greeting, request.path);
    (void)response.write(greeting.view());
}

} // namespace

int main() {
    // Large buffers (a multi-megabyte greeting) are mapped and unmapped on their own, so the
    // memory of a burst returns to the system instead of staying in the reactors' heaps.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);

    // One descriptor per connection: hold as many as the hard limit allows.
    greeter::net::raiseOpenFileLimit();

    greeter::routing::handle("/", helloHandler);

    // The service always listens on 8080.
    greeter::serve::ServerSettings settings{":8080"};

    greeter::net::NetError error = greeter::serve::serve(settings);
    greeter::log::fatal(error.text());
}
