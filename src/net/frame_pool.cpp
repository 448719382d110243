/*
 * Frees the kept frames and counts them; each link is read before its frame is deleted, since it
 * lives inside it.
 */
#include "net/frame_pool.h"

#include <utility>

namespace greeter::net {

FramePool::~FramePool() {
    for (FreeFrame *&list : free_) {
        while (list != nullptr)
            ::operator delete(std::exchange(list, list->next));
    }
}

std::size_t FramePool::keptFrames() const {
    std::size_t kept = 0;
    for (std::size_t count : freeCount_)
        kept += count;
    return kept;
}

} // namespace greeter::net
