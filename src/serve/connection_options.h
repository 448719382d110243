// The socket options of every accepted connection: TCP_NODELAY on, keep-alive on, 15 s as the
// keep-alive idle time and as the probe interval, set in that order; a failure is ignored.
//
// Linux copies these options from a listening socket to each connection it accepts, so they are
// set once on the listener and each accepted socket already has them. ConnectionOptions checks
// that on the first accepted connection; where they were not carried over (or setting them on
// the listener failed), it sets them on every accepted connection itself from then on.
#pragma once

namespace greeter::serve {

class ConnectionOptions {
public:
    // Sets the options on the listening socket.
    explicit ConnectionOptions(int listenerFd);

    // Gives the accepted socket the options, where it does not have them from the listener.
    void apply(int acceptedFd);

private:
    enum class Inheritance { unknown, inherited, perConnection };
    Inheritance inheritance_;
};

// Sets the four options on fd, in order; true when every one was set.
bool setConnectionOptions(int fd);

// True when fd has every one of the four options as set by setConnectionOptions.
bool hasConnectionOptions(int fd);

} // namespace greeter::serve
