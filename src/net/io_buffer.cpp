/*
 * Holds the slower paths of the I/O buffer: growing, compacting, shrinking and returning consumed
 * pages. The capacity also records where storage came from: exactly kBlockSize means a pool block,
 * anything larger means new char[], and each must be freed its own way.
 */
#include "net/io_buffer.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace greeter::net {

BufferPool::~BufferPool() {
    while (free_ != nullptr)
        deleteBlock(take());
}

void IoBuffer::releaseConsumed() {
    if (capacity_ < kReleaseFrom)
        return;
    // Whole pages between what went back before and the first unread byte; a later write into
    // them finds fresh zeroed pages.
    constexpr std::uintptr_t kPage = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(storage_);
    // The start rounds up and the end rounds down, so neither neighbouring heap memory nor unread
    // bytes are touched. With page-aligned storage and 70000 bytes consumed, pages up to 69632 go
    // back.
    const std::uintptr_t from = (base + released_ + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t to = (base + begin_) & ~(kPage - 1);
    if (to < from + kReleaseStep)
        return;
    ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    released_ = to - base;
}

void IoBuffer::makeRoom(BufferPool &pool, std::size_t n) {
    if (!storage_) {
        // reserve serves smaller requests from the pool, so the loop doubles at least once here:
        // 40000 bytes lead to 65536.
        std::size_t capacity = BufferPool::kBlockSize;
        while (capacity < n)
            capacity *= 2;
        storage_ = new char[capacity];
        capacity_ = capacity;
        begin_ = end_ = released_ = 0;
        return;
    }
    std::size_t used = size();
    // Sliding the unread bytes to the front is enough when consumed space makes up the shortage;
    // the ranges may overlap, hence memmove.
    if (capacity_ - used >= n && begin_ > 0) {
        std::memmove(storage_, storage_ + begin_, used);
        begin_ = released_ = 0;
        end_ = used;
        return;
    }
    std::size_t capacity = capacity_;
    // With 10000 bytes unread in a 16384-byte block and 10000 more wanted, 6384 are free, so the
    // capacity doubles to 32768.
    while (capacity - used < n)
        capacity *= 2;
    char *grown = new char[capacity];
    std::memcpy(grown, storage_ + begin_, used);
    if (capacity_ == BufferPool::kBlockSize)
        pool.give(storage_);
    else
        delete[] storage_;
    storage_ = grown;
    capacity_ = capacity;
    begin_ = released_ = 0;
    end_ = used;
}

void IoBuffer::shrinkGrown(BufferPool &pool) {
    if (empty()) {
        release(pool);
        return;
    }
    const std::size_t used = size();
    // Up to 8192 unread bytes move into a block, which leaves at least half of it for later
    // writes.
    if (used > BufferPool::kBlockSize / 2) {
        releaseConsumed();
        return;
    }
    char *block = pool.take();
    std::memcpy(block, storage_ + begin_, used);
    delete[] storage_; // grown storage
    storage_ = block;
    capacity_ = BufferPool::kBlockSize;
    begin_ = released_ = 0;
    end_ = used;
}

void IoBuffer::append(BufferPool &pool, std::string_view bytes) {
    if (bytes.empty())
        return;
    reserve(pool, bytes.size());
    // The write pointer is taken after reserve, which may have moved the storage.
    std::memcpy(writePointer(), bytes.data(), bytes.size());
    commit(bytes.size());
}

} // namespace greeter::net
