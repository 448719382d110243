// SocketTable: which slot holds each connected socket, by descriptor, for all reactors at once.
//
// A connected socket's events carry its descriptor; the reactor that serves it finds the socket's
// slot (Reactor's SocketSlot) here, whether a task serves the socket or it is parked between
// requests. An entry is set by the reactor that takes the socket on, when its first event comes,
// and cleared by that reactor before the socket closes, so that a descriptor number given to a new
// socket (perhaps another reactor's) never finds the old slot. Entries of different reactors' sockets
// sit side by side; each is written twice in a socket's life and read once per event.
//
// The table covers every descriptor below the process's open-file limit, mapped once and
// touched only where descriptors are used: 8 bytes of memory per descriptor in use.
#pragma once

#include <atomic>
#include <cstddef>

namespace greeter::net {

struct SocketSlot;

class SocketTable {
public:
    // Room for descriptors below the hard open-file limit; capacity() is 0 when mapping failed.
    SocketTable();
    SocketTable(const SocketTable &) = delete;
    SocketTable &operator=(const SocketTable &) = delete;
    ~SocketTable();

    std::size_t capacity() const { return capacity_; }

    // The slot of fd, or null; fd below capacity().
    SocketSlot *find(int fd) const { return entries_[fd].load(std::memory_order_acquire); }
    void set(int fd, SocketSlot *slot) { entries_[fd].store(slot, std::memory_order_release); }

private:
    std::atomic<SocketSlot *> *entries_ = nullptr;
    std::size_t capacity_ = 0;
};

} // namespace greeter::net
