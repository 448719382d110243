// Serving: the listening socket and one worker (a reactor that serves connections) per CPU of the
// process's affinity mask; the first worker runs on the calling thread, with the accept loop.
#pragma once

#include "net/listener.h"
#include "net/sys_error.h"
#include "serve/server_settings.h"

#include <string>

namespace greeter::serve {

// Opens the listening socket of settings.listenAddress and runs the accept loop for ever.
// Returns only with the error that ended serving.
[[nodiscard]] net::NetError serve(const ServerSettings &settings);

// The two halves of serve, for tests that need the bound port before the loop runs.
std::variant<net::Listener, net::NetError> openListener(const ServerSettings &settings);
[[nodiscard]] net::NetError runAcceptLoop(net::Listener listener, const ServerSettings &settings);

} // namespace greeter::serve
