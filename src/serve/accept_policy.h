// The accept loop's policy: how each accept error is met, the retry delay after a transient
// one, and which worker serves each new connection.
#pragma once

#include "serve/worker.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace greeter::serve {

enum class AcceptErrorKind {
    drained, // EAGAIN: no connection pending, wait for one
    skip,    // ECONNABORTED: the peer gave up while queued; accept again at once
    // EINTR, EMFILE, ETIMEDOUT, and the errors of the one queued connection rather than of the
    // listener (ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
    // ENETUNREACH, and EPERM from a firewall): log a retry line, sleep the retry delay, accept again
    transient,
    fatal, // anything else (ENFILE, ENOMEM and ENOBUFS among them): serving ends with the error
};
AcceptErrorKind classifyAcceptError(int code);

// The delay before the next accept after a transient failure: 5 ms after none, then twice the
// previous delay, at most 1 s.
std::chrono::milliseconds nextAcceptRetryDelay(std::chrono::milliseconds previous);

// "5ms", "640ms", "1s".
std::string formatRetryDelay(std::chrono::milliseconds delay);

// The worker with the fewest live connections; of several, the first from start on.
std::size_t leastBusy(const std::vector<std::unique_ptr<Worker>> &workers, std::size_t start);

} // namespace greeter::serve
