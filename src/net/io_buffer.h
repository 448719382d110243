// Byte buffers for socket I/O, and the per-reactor pool that lends their storage.
//
// An IoBuffer holds a window [begin, end) of readable bytes in storage borrowed from a
// BufferPool. A connection that waits with nothing buffered gives its storage back, so an idle
// connection holds no buffer at all.
//
// The pool counts the memory it has from the system in the reactor's MemoryUse: its blocks, lent
// or kept for reuse, and storage grown beyond a block, which is mapped on its own so that it goes
// back to the system when it is freed. Free blocks beyond a small reserve go back once the load
// has stopped using them (trim). Lending and taking back a kept block counts nothing.
#pragma once

#include "net/memory_use.h"

#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

namespace greeter::net {

class BufferPool {
public:
    static constexpr std::size_t kBlockSize = 16 * 1024; // bytes; most requests and replies fit
    static constexpr std::size_t kMaxFreeBlocks = 1024;  // blocks kept for reuse per pool
    static constexpr std::size_t kReservedBlocks = 16;   // free blocks kept through a quiet spell
    // A block starts on a cache line, so that a scan of a request from its first byte begins aligned.
    static constexpr std::size_t kBlockAlignment = 64; // bytes

    explicit BufferPool(MemoryUse &use) : use_(use) {}
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;
    ~BufferPool();

    // A block of kBlockSize bytes, lent until it comes back through give().
    char *take() {
        if (free_ == nullptr) {
            use_.grow(kBlockSize);
            return newBlock();
        }
        freeCount_.taken();
        return popFree();
    }
    void give(char *block) noexcept {
        if (freeCount_.count() == kMaxFreeBlocks) {
            use_.shrink(kBlockSize);
            deleteBlock(block);
            return;
        }
        std::memcpy(block, &free_, sizeof free_);
        free_ = block;
        freeCount_.given();
        if (freeCount_.count() > kReservedBlocks)
            use_.surplusAppeared();
    }

    // Storage of bytes (a multiple of the page size) beyond a block, lent until deallocate().
    // Like operator new, it ends the process when the system has no memory to give.
    char *allocate(std::size_t bytes);
    // Takes back storage from allocate(), of which uncounted bytes were given back already
    // (released()).
    void deallocate(char *storage, std::size_t bytes, std::size_t uncounted) noexcept;
    // Pages of lent storage went back to the system while it stays lent.
    void released(std::size_t bytes) { use_.shrink(static_cast<std::int64_t>(bytes)); }

    // Blocks kept for reuse.
    std::size_t keptBlocks() const { return freeCount_.count(); }

    // Frees the free blocks the load has not used since the last trim, but the reserve; returns
    // the bytes freed. For Reactor::addTrimmer.
    static std::size_t trim(void *pool);

    static char *newBlock() {
        return static_cast<char *>(::operator new (kBlockSize, std::align_val_t{kBlockAlignment}));
    }
    static void deleteBlock(char *block) noexcept { ::operator delete (block, std::align_val_t{kBlockAlignment}); }
    // Frees grown storage that is not counted anywhere (a buffer that outlived its pool's use).
    static void unmap(char *storage, std::size_t bytes) noexcept;

private:
    // The first kept block, off the list (which is not empty).
    char *popFree() {
        char *block = free_;
        std::memcpy(&free_, block, sizeof free_);
        return block;
    }

    MemoryUse &use_;
    char *free_ = nullptr; // the kept blocks, each holding the address of the next at its start
    FreeCount freeCount_;
};

// Owns its storage: a block (capacity kBlockSize) or storage grown beyond one (a larger capacity).
class IoBuffer {
public:
    IoBuffer() = default;
    IoBuffer(const IoBuffer &) = delete;
    IoBuffer &operator=(const IoBuffer &) = delete;
    ~IoBuffer() { freeStorage(); }

    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    char *data() { return storage_ + begin_; }
    std::span<char> readable() { return {data(), size()}; }
    std::string_view view() const { return {storage_ + begin_, end_ - begin_}; }

    // Drops n readable bytes from the front. Their storage stays as it was (views into it remain
    // valid) until releaseConsumed() or shrink().
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_)
            begin_ = end_ = released_ = 0;
    }

    // In storage of kReleaseFrom bytes or more, gives the whole pages that consumed bytes filled
    // back to the system, so a large output buffer costs memory only for what the socket has not
    // yet taken. Views into the consumed bytes must be dead: those pages read as zeros afterwards.
    void releaseConsumed(BufferPool &pool);

    // Bytes of storage held (as the pool counts them).
    std::size_t storageBytes() const { return capacity_ - uncounted_; }

    // Makes room for at least n more bytes after the readable ones, compacting or growing.
    void reserve(BufferPool &pool, std::size_t n) {
        if (capacity_ - end_ >= n)
            return;
        if (!storage_ && n <= BufferPool::kBlockSize) { // the usual case: a block for a new request
            storage_ = pool.take();
            capacity_ = BufferPool::kBlockSize;
            return;
        }
        makeRoom(pool, n);
    }
    char *writePointer() { return storage_ + end_; }
    std::size_t writable() const { return capacity_ - end_; }
    void commit(std::size_t n) { end_ += n; }

    void append(BufferPool &pool, std::string_view bytes);

    // Gives back storage that grew beyond a block: freed when nothing is buffered, else the
    // readable bytes move to a block of the pool when they fit in half of one, else the consumed
    // pages go back (releaseConsumed). Views into the consumed bytes must be dead.
    void shrink(BufferPool &pool) {
        if (capacity_ > BufferPool::kBlockSize)
            shrinkGrown(pool);
    }

    // Returns the storage to the pool (or frees a grown one) when nothing is buffered.
    void releaseIfEmpty(BufferPool &pool) {
        if (storage_ && empty())
            release(pool);
    }
    // Returns the storage to the pool whatever it holds.
    void releaseIfAny(BufferPool &pool) {
        if (storage_)
            release(pool);
    }
    void release(BufferPool &pool) {
        switch (storageKind()) {
        case StorageKind::none:
            break;
        case StorageKind::block:
            pool.give(storage_);
            break;
        case StorageKind::grown:
            pool.deallocate(storage_, capacity_, uncounted_);
            break;
        }
        storage_ = nullptr;
        capacity_ = begin_ = end_ = released_ = uncounted_ = 0;
    }

private:
    // What the storage is, which says where it goes back: a block goes to the pool, grown storage
    // (mapped on its own, never of a block's size) to the system.
    enum class StorageKind { none, block, grown };
    StorageKind storageKind() const {
        if (storage_ == nullptr) {
            assert(capacity_ == 0 && "no storage, no capacity");
            return StorageKind::none;
        }
        if (capacity_ == BufferPool::kBlockSize)
            return StorageKind::block;
        assert(capacity_ >= 2 * BufferPool::kBlockSize && capacity_ % 4096 == 0 &&
               "grown storage is whole pages, twice a block or more");
        return StorageKind::grown;
    }

    static constexpr std::size_t kReleaseFrom = 256 * 1024; // bytes of storage
    static constexpr std::size_t kReleaseStep = 64 * 1024;  // bytes given back at a time, at least

    void makeRoom(BufferPool &pool, std::size_t n);
    void shrinkGrown(BufferPool &pool);
    void freeStorage() noexcept {
        switch (storageKind()) {
        case StorageKind::none:
            break;
        case StorageKind::block:
            BufferPool::deleteBlock(storage_);
            break;
        case StorageKind::grown:
            BufferPool::unmap(storage_, capacity_);
            break;
        }
    }

    char *storage_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t released_ = 0;  // storage before this offset has gone back to the system
    std::size_t uncounted_ = 0; // bytes of the storage that the pool no longer counts (released)
};

} // namespace greeter::net
