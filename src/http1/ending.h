// Ending: how a connection goes on after a reply, decided a step at a time.
//
// Each step that has a say (the raw rejection, the expectation check, routing, the header commit
// and its discard, the post-reply drain) makes the ending at least as strict as it needs, and no
// step can make it laxer; the connection reads it once, when the reply is out. The kinds, from the
// laxest:
//   reuse             the connection carries the next request (RFC 9112 section 9.3);
//   close             it is closed after the reply, unless a later step makes the close linger;
//   closeAfterLinger  after the reply the sending side is shut down, a pause lets the peer read
//                     the reply, then the connection is closed (RFC 9112 section 9.6: closing with
//                     input unread makes the system reset the connection, which can destroy the
//                     reply before the peer has read it);
//   closeAtOnce       it is closed after the reply, and no later step makes the close linger.
#pragma once

#include <cstdint>

namespace greeter::http1 {

enum class EndingKind : std::uint8_t { reuse, close, closeAfterLinger, closeAtOnce };

class Ending {
public:
    constexpr Ending() = default;
    constexpr explicit Ending(EndingKind kind) : kind_(kind) {}

    // Makes the ending at least as strict as kind.
    constexpr void atLeast(EndingKind kind) {
        if (kind > kind_)
            kind_ = kind;
    }

    constexpr EndingKind kind() const { return kind_; }
    constexpr bool closes() const { return kind_ != EndingKind::reuse; }
    constexpr bool lingers() const { return kind_ == EndingKind::closeAfterLinger; }

private:
    EndingKind kind_ = EndingKind::reuse;
};

} // namespace greeter::http1
