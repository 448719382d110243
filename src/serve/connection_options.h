// The socket options of every accepted connection: TCP_NODELAY on, keep-alive on, 15 s as the
// keep-alive idle time and as the probe interval, set in that order; a failure is ignored.
//
// Linux copies these options from a listening socket to each connection it accepts, so they are
// set once on the listener and each accepted socket already has them. ConnectionOptions checks
// that on the accepted connections until one has them; it sets them itself on those that lack
// them (connections that arrived before the listener had the options lack them too), and on every
// accepted connection from then on where kCheckedSockets in a row lacked them (or setting them on
// the listener failed).
#pragma once

namespace greeter::serve {

class ConnectionOptions {
public:
    // Sets the options on the listening socket.
    explicit ConnectionOptions(int listenerFd);

    // Gives the accepted socket the options, where it does not have them from the listener.
    void apply(int acceptedFd);

    // Accepted sockets are known to have the options from the listener.
    bool inherited() const { return inheritance_ == Inheritance::inherited; }

    static constexpr int kCheckedSockets = 64; // accepted sockets without the options before they are set on each

private:
    enum class Inheritance { unknown, inherited, perConnection };
    Inheritance inheritance_;
    int lacking_ = 0; // accepted sockets in a row that lacked the options
};

// Sets the four options on fd, in order; true when every one was set.
bool setConnectionOptions(int fd);

// True when fd has every one of the four options as set by setConnectionOptions.
bool hasConnectionOptions(int fd);

} // namespace greeter::serve
