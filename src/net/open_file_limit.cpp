/*
 * Lifts the process-wide soft descriptor limit with one read and at most one write.
 */
#include "net/open_file_limit.h"

#include <sys/resource.h>

namespace greeter::net {

void raiseOpenFileLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    // The hard limit stays as read, so raising the soft one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace greeter::net
