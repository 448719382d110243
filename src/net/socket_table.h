// SocketTable: which slot holds each connected socket, by descriptor, for all reactors at once.
//
// A connected socket's events carry its descriptor; the reactor that serves it finds the socket's
// slot (Reactor's SocketSlot) here, whether a task serves the socket or it is parked between
// requests. An entry is set by the reactor that takes the socket on, when its first event comes,
// and cleared by that reactor before the socket closes, so that a descriptor number given to a new
// socket (perhaps another reactor's) never finds the old slot. Entries of different reactors' sockets
// sit side by side; each is written twice in a socket's life and read once per event.
//
// The table covers every descriptor below the hard open-file limit at start-up, mapped once and
// touched only where descriptors are used: 8 bytes of memory per descriptor in use. The limit may
// be raised while the process runs, so a descriptor can lie beyond the table: find() says it has
// no slot, and such a socket is never served.
#pragma once

#include <atomic>
#include <cstddef>

namespace greeter::net {

struct SocketSlot;

class SocketTable {
public:
    // Room for descriptors below the hard open-file limit; capacity() is 0 when mapping failed.
    SocketTable();
    // Room for descriptors below entries.
    explicit SocketTable(std::size_t entries);
    SocketTable(const SocketTable &) = delete;
    SocketTable &operator=(const SocketTable &) = delete;
    ~SocketTable();

    std::size_t capacity() const { return capacity_; }

    bool covers(int fd) const { return static_cast<std::size_t>(fd) < capacity_; }

    // The slot of fd, or null (always for a descriptor beyond the table).
    SocketSlot *find(int fd) const { return covers(fd) ? entries_[fd].load(std::memory_order_acquire) : nullptr; }
    // fd must be covered.
    void set(int fd, SocketSlot *slot) { entries_[fd].store(slot, std::memory_order_release); }

private:
    std::atomic<SocketSlot *> *entries_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t mappedBytes_ = 0; // the entries, then an inaccessible guard page
};

} // namespace greeter::net
