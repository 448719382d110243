// Serving: the listening socket and one worker (a reactor that serves connections) per CPU of the
// process's affinity mask; the first worker runs on the calling thread, with the accept loop.
#pragma once

#include "httpfront/server_settings.h"
#include "net/listener.h"
#include "net/sys_error.h"

#include <chrono>
#include <string>

namespace greeter::httpfront {

// Opens the listening socket of settings.listenAddress and runs the accept loop for ever.
// Returns only with the error that ended serving.
[[nodiscard]] net::NetError serve(const ServerSettings &settings);

// The two halves of serve, for tests that need the bound port before the loop runs.
std::variant<net::Listener, net::NetError> openListener(const ServerSettings &settings);
[[nodiscard]] net::NetError runAcceptLoop(net::Listener listener, const ServerSettings &settings);

enum class AcceptErrorKind {
    drained,   // EAGAIN: no connection pending, wait for one
    skip,      // ECONNABORTED: the peer gave up while queued; accept again at once
    transient, // EINTR, EMFILE, ETIMEDOUT: log a retry line, sleep the retry delay, accept again
    fatal,     // anything else (ENFILE among them): serving ends with the error
};
AcceptErrorKind classifyAcceptError(int code);

// The delay before the next accept after a transient failure: 5 ms after none, then twice the
// previous delay, at most 1 s.
std::chrono::milliseconds nextAcceptRetryDelay(std::chrono::milliseconds previous);

// "5ms", "640ms", "1s".
std::string formatRetryDelay(std::chrono::milliseconds delay);

} // namespace greeter::httpfront
