/*
 * Returns a thread's kept coroutine frames to the heap: all of them at destruction, the surplus of
 * each class at a trim. A class's free list and its count must agree, because trim pops by count
 * without testing for a null head. What is freed also leaves the attached MemoryUse.
 */
#include "net/frame_pool.h"

#include <utility>

namespace greeter::net {

FramePool::~FramePool() {
    for (std::size_t n = 0; n < kClasses; ++n) {
        if (use_ != nullptr)
            use_->shrink(static_cast<std::int64_t>(freeCount_[n].count() * classBytes(n)));
        // The link lies inside the frame itself, so exchange reads it before the delete runs.
        while (free_[n] != nullptr)
            ::operator delete(std::exchange(free_[n], free_[n]->next));
    }
}

std::size_t FramePool::keptFrames() const {
    std::size_t kept = 0;
    for (const FreeCount &count : freeCount_)
        kept += count.count();
    return kept;
}

std::size_t FramePool::trim(void *poolPointer) {
    auto &pool = *static_cast<FramePool *>(poolPointer);
    std::size_t freed = 0;
    bool surplusLeft = false;
    for (std::size_t n = 0; n < kClasses; ++n) {
        FreeCount &count = pool.freeCount_[n];
        const std::size_t surplus = count.surplus(kReservedPerClass);
        for (std::size_t i = 0; i < surplus; ++i)
            ::operator delete(std::exchange(pool.free_[n], pool.free_[n]->next));
        count.trimmed(surplus);
        // A surplus of 10 in class 3, whose frames are 256 bytes, adds 2560.
        freed += surplus * classBytes(n);
        if (pool.use_ != nullptr)
            pool.use_->shrink(static_cast<std::int64_t>(surplus * classBytes(n)));
        surplusLeft = surplusLeft || count.count() > kReservedPerClass;
    }
    if (surplusLeft && pool.use_ != nullptr)
        pool.use_->surplusAppeared(); // still more than the reserve: look again at the next trim
    return freed;
}

} // namespace greeter::net
