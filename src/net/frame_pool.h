// FramePool: the storage of the coroutine frames of one reactor thread's tasks (net/task.h).
//
// A frame is taken when a task is called and given back when it is destroyed; frames of the same
// size class are kept on a free list for the next call, so a thread that runs the same tasks over
// and over allocates nothing once it has run each of them once. Frames larger than the largest
// class come from the heap and go back to it. The pool belongs to one thread and must outlive
// every frame taken from it. Free frames beyond a small reserve per class go back to the heap
// once the load has stopped using them (trim). Lending and taking back a kept frame counts nothing.
#pragma once

#include "net/memory_use.h"

#include <cstddef>
#include <new>

namespace greeter::net {

class FramePool {
public:
    static constexpr std::size_t kGrain = 64;             // bytes; class n holds frames of up to (n + 1) * kGrain
    static constexpr std::size_t kClasses = 32;           // frames of up to 2 KiB are kept
    static constexpr std::size_t kMaxFreePerClass = 1024; // frames kept for reuse per class
    static constexpr std::size_t kReservedPerClass = 16;  // free frames kept through a quiet spell

    FramePool() = default;
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;
    ~FramePool();

    // Storage of at least size bytes, aligned as operator new aligns; it goes back through
    // give(p, size), with the same size.
    void *take(std::size_t size) {
        const std::size_t n = classOf(size);
        if (n < kClasses && free_[n] != nullptr) {
            FreeFrame *frame = free_[n];
            free_[n] = frame->next;
            freeCount_[n].taken();
            return frame;
        }
        const std::size_t bytes = n < kClasses ? classBytes(n) : size;
        if (use_ != nullptr)
            use_->grow(static_cast<std::int64_t>(bytes));
        return ::operator new(bytes);
    }
    void give(void *p, std::size_t size) noexcept {
        const std::size_t n = classOf(size);
        if (n >= kClasses || freeCount_[n].count() == kMaxFreePerClass) {
            if (use_ != nullptr)
                use_->shrink(static_cast<std::int64_t>(n < kClasses ? classBytes(n) : size));
            ::operator delete(p);
            return;
        }
        free_[n] = new (p) FreeFrame{free_[n]};
        freeCount_[n].given();
        if (freeCount_[n].count() > kReservedPerClass && use_ != nullptr)
            use_->surplusAppeared();
    }

    // Frames kept for reuse, of every class.
    std::size_t keptFrames() const;

    // The pool counts the frames it has from the heap in use, lent or kept, and tells it when
    // it keeps a surplus worth a trim.
    void countIn(MemoryUse &use) { use_ = &use; }
    // Frees the free frames the load has not used since the last trim, but the reserve of each
    // class; returns the bytes freed. For Reactor::addTrimmer.
    static std::size_t trim(void *pool);

private:
    struct FreeFrame {
        FreeFrame *next;
    };
    static constexpr std::size_t classOf(std::size_t size) { return (size - 1) / kGrain; }
    static constexpr std::size_t classBytes(std::size_t n) { return (n + 1) * kGrain; } // a frame of class n

    FreeFrame *free_[kClasses] = {};
    FreeCount freeCount_[kClasses] = {};
    MemoryUse *use_ = nullptr;
};

} // namespace greeter::net
