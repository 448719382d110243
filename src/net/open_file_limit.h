// The process's limit on open descriptors, which bounds how many connections it can hold.
#pragma once

namespace greeter::net {

// Raises the soft RLIMIT_NOFILE to the hard limit: each connection holds one descriptor, and the
// soft limit a shell or service manager hands over (often 1024) is far below what the hard limit
// allows. A failure (a system-call filter that forbids it, say) is ignored: the process then
// serves with the limit it was given.
void raiseOpenFileLimit() noexcept;

} // namespace greeter::net
