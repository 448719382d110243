// A way to end a server of a leak-checking (AddressSanitizer) build that runs the leak checker
// first; release builds have none and keep every signal's default disposition.
//
// In such a build SIGUSR2 is blocked in every thread and one more thread waits for it. When it
// comes, that thread waits (at most 5 s) until the workers hold no connection, whose coroutine
// frames only the kernel's epoll sets would point at, runs the leak checker and ends the process:
// status 0 when nothing leaked, kLeaksFound after a report on standard error, kConnectionsLeft
// when connections stayed open.
#pragma once

#include "serve/accept_loop.h"

namespace greeter::serve {

inline constexpr int kLeaksFound = 23;
inline constexpr int kConnectionsLeft = 24;

// Blocks SIGUSR2 in the calling thread and so in every thread it starts later; call it before
// the listening socket opens, so that a SIGUSR2 from then on waits for the leak check.
void blockLeakCheckSignal();

// Starts the thread that waits for SIGUSR2. Returns 0, or the error number of a failed start.
int startLeakCheckStop(Serving &serving);

} // namespace greeter::serve
