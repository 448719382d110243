// FramePool: the storage of the coroutine frames of one reactor thread's tasks (net/task.h).
//
// A frame is taken when a task is called and given back when it is destroyed; frames of the same
// size class are kept on a free list for the next call, so a thread that runs the same tasks over
// and over allocates nothing once it has run each of them once. Frames larger than the largest
// class come from the heap and go back to it. The pool belongs to one thread and must outlive
// every frame taken from it.
#pragma once

#include <cstddef>
#include <new>

namespace greeter::net {

class FramePool {
public:
    static constexpr std::size_t kGrain = 64;             // bytes; class n holds frames of up to (n + 1) * kGrain
    static constexpr std::size_t kClasses = 32;           // frames of up to 2 KiB are kept
    static constexpr std::size_t kMaxFreePerClass = 1024; // frames kept for reuse per class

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
            --freeCount_[n];
            return frame;
        }
        return ::operator new(n < kClasses ? (n + 1) * kGrain : size);
    }
    void give(void *p, std::size_t size) noexcept {
        const std::size_t n = classOf(size);
        if (n >= kClasses || freeCount_[n] == kMaxFreePerClass) {
            ::operator delete(p);
            return;
        }
        free_[n] = new (p) FreeFrame{free_[n]};
        ++freeCount_[n];
    }

    // Frames kept for reuse, of every class.
    std::size_t keptFrames() const;

private:
    struct FreeFrame {
        FreeFrame *next;
    };
    static constexpr std::size_t classOf(std::size_t size) { return (size - 1) / kGrain; }

    FreeFrame *free_[kClasses] = {};
    std::size_t freeCount_[kClasses] = {};
};

} // namespace greeter::net
