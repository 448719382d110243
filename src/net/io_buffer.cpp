/*
 * Moves buffered bytes between pool blocks, mapped storage and the system as a buffer fills and
 * drains. append() reserves, copies and commits; reserve() turns to makeRoom() when neither the
 * free tail nor a new block will do, and shrink() to shrinkGrown(). Moving the readable bytes
 * resets the offsets, so earlier pointers and views die. Pages given back early are tallied in
 * uncounted_, so that deallocate() does not subtract them again.
 */
#include "net/io_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace greeter::net {

BufferPool::~BufferPool() {
    while (free_ != nullptr) {
        use_.shrink(kBlockSize);
        deleteBlock(popFree());
    }
}

char *BufferPool::allocate(std::size_t bytes) {
    void *storage = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED)
        std::abort();
    use_.grow(static_cast<std::int64_t>(bytes));
    return static_cast<char *>(storage);
}

void BufferPool::deallocate(char *storage, std::size_t bytes, std::size_t uncounted) noexcept {
    use_.shrink(static_cast<std::int64_t>(bytes - uncounted));
    unmap(storage, bytes);
}

void BufferPool::unmap(char *storage, std::size_t bytes) noexcept {
    ::munmap(storage, bytes);
}

std::size_t BufferPool::trim(void *poolPointer) {
    auto &pool = *static_cast<BufferPool *>(poolPointer);
    const std::size_t surplus = pool.freeCount_.surplus(kReservedBlocks);
    for (std::size_t i = 0; i < surplus; ++i)
        deleteBlock(pool.popFree());
    pool.freeCount_.trimmed(surplus);
    pool.use_.shrink(static_cast<std::int64_t>(surplus * kBlockSize));
    if (pool.freeCount_.count() > kReservedBlocks)
        pool.use_.surplusAppeared(); // still more than the reserve: look again at the next trim
    return surplus * kBlockSize;
}

void IoBuffer::releaseConsumed(BufferPool &pool) {
    if (capacity_ < kReleaseFrom)
        return;
    // Whole pages between what went back before and the first unread byte; a later write into
    // them finds fresh zeroed pages.
    constexpr std::uintptr_t kPage = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(storage_);
    const std::uintptr_t from = (base + released_ + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t to = (base + begin_) & ~(kPage - 1);
    // With page-aligned storage, nothing released yet and begin_ at 70000, the range is 69632
    // bytes and goes back; at 65000 it is 61440, under kReleaseStep, and stays. Adding on the
    // right keeps to - from from wrapping.
    if (to < from + kReleaseStep)
        return;
    ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    released_ = to - base;
    // Pages released once are not counted again, even if later writes touch them anew.
    const std::size_t bytes = std::min(to - from, capacity_ - uncounted_);
    // Compaction resets released_ but not uncounted_, so the same pages can come round again; the
    // min keeps uncounted_ within capacity_.
    uncounted_ += bytes;
    pool.released(bytes);
}

namespace {

// Grown storage: a whole number of pages, at least twice a block, doubling until n fit beside used.
std::size_t grownCapacity(std::size_t from, std::size_t used, std::size_t n) {
    // From 16384 with 10000 used and 30000 wanted, 32768 leaves 22768, too little, so the result
    // is 65536.
    std::size_t capacity = from;
    while (capacity - used < n)
        capacity *= 2;
    return capacity;
}

} // namespace

void IoBuffer::makeRoom(BufferPool &pool, std::size_t n) {
    if (!storage_) {
        // reserve() gets here without storage only for n above a block, so the capacity doubles at
        // least once; at exactly kBlockSize, storageKind() would take the mapping for a pool
        // block.
        const std::size_t capacity = grownCapacity(BufferPool::kBlockSize, 0, n);
        storage_ = pool.allocate(capacity);
        capacity_ = capacity;
        begin_ = end_ = released_ = uncounted_ = 0;
        return;
    }
    std::size_t used = size();
    if (capacity_ - used >= n && begin_ > 0) {
        std::memmove(storage_, storage_ + begin_, used);
        begin_ = released_ = 0;
        end_ = used;
        return;
    }
    const std::size_t capacity = grownCapacity(capacity_, used, n);
    // The old storage must live until the copy is done; release() then clears the offsets, which
    // is why used was saved.
    char *grown = pool.allocate(capacity);
    std::memcpy(grown, storage_ + begin_, used);
    release(pool);
    storage_ = grown;
    capacity_ = capacity;
    begin_ = released_ = uncounted_ = 0;
    end_ = used;
}

void IoBuffer::shrinkGrown(BufferPool &pool) {
    if (empty()) {
        release(pool);
        return;
    }
    const std::size_t used = size();
    if (used > BufferPool::kBlockSize / 2) {
        releaseConsumed(pool);
        return;
    }
    char *block = pool.take();
    std::memcpy(block, storage_ + begin_, used);
    pool.deallocate(storage_, capacity_, uncounted_);
    storage_ = block;
    capacity_ = BufferPool::kBlockSize;
    begin_ = released_ = uncounted_ = 0;
    end_ = used;
}

void IoBuffer::append(BufferPool &pool, std::string_view bytes) {
    if (bytes.empty())
        return;
    // bytes must not point into this buffer, since making room may move or free its storage.
    reserve(pool, bytes.size());
    std::memcpy(writePointer(), bytes.data(), bytes.size());
    commit(bytes.size());
}

} // namespace greeter::net
