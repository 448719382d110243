// Byte buffers for socket I/O, and the per-reactor pool that lends their storage.
//
// An IoBuffer holds a window [begin, end) of readable bytes in storage borrowed from a
// BufferPool. A connection that waits with nothing buffered gives its storage back, so an idle
// connection holds no buffer at all.
#pragma once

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
    // A block starts on a cache line, so that a scan of a request from its first byte begins aligned.
    static constexpr std::size_t kBlockAlignment = 64; // bytes

    BufferPool() = default;
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;
    ~BufferPool();

    // A block of kBlockSize bytes; it goes back through give() or deleteBlock().
    char *take() {
        if (free_ == nullptr)
            return newBlock();
        char *block = free_;
        std::memcpy(&free_, block, sizeof free_);
        --freeCount_;
        return block;
    }
    void give(char *block) noexcept {
        if (freeCount_ == kMaxFreeBlocks) {
            deleteBlock(block);
            return;
        }
        std::memcpy(block, &free_, sizeof free_);
        free_ = block;
        ++freeCount_;
    }

    static char *newBlock() {
        return static_cast<char *>(::operator new (kBlockSize, std::align_val_t{kBlockAlignment}));
    }
    static void deleteBlock(char *block) noexcept { ::operator delete (block, std::align_val_t{kBlockAlignment}); }

private:
    char *free_ = nullptr; // the kept blocks, each holding the address of the next at its start
    std::size_t freeCount_ = 0;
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
    void releaseConsumed();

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

private:
    static constexpr std::size_t kReleaseFrom = 256 * 1024; // bytes of storage
    static constexpr std::size_t kReleaseStep = 64 * 1024;  // bytes given back at a time, at least

    void makeRoom(BufferPool &pool, std::size_t n);
    void shrinkGrown(BufferPool &pool);
    void release(BufferPool &pool) {
        if (capacity_ == BufferPool::kBlockSize)
            pool.give(storage_);
        else
            delete[] storage_;
        storage_ = nullptr;
        capacity_ = begin_ = end_ = released_ = 0;
    }
    void freeStorage() noexcept {
        if (capacity_ == BufferPool::kBlockSize)
            BufferPool::deleteBlock(storage_);
        else
            delete[] storage_;
    }

    char *storage_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t released_ = 0; // storage before this offset has gone back to the system
};

} // namespace greeter::net
