#include "net/socket_table.h"

#include <sys/mman.h>
#include <sys/resource.h>

namespace greeter::net {
namespace {

constexpr std::size_t kMostDescriptors = std::size_t{1} << 24; // 128 MiB of address space at most

// Descriptors the kernel may hand out: below the hard open-file limit (which bounds the soft one).
std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max >= kMostDescriptors)
        return kMostDescriptors;
    return static_cast<std::size_t>(limit.rlim_max);
}

} // namespace

SocketTable::SocketTable() {
    static_assert(std::atomic<SocketSlot *>::is_always_lock_free);
    const std::size_t entries = descriptorLimit();
    // Zero pages that the kernel provides as they are first touched: null entries cost nothing.
    void *mapped = ::mmap(nullptr, entries * sizeof *entries_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    entries_ = static_cast<std::atomic<SocketSlot *> *>(mapped);
    capacity_ = entries;
}

SocketTable::~SocketTable() {
    if (entries_ != nullptr)
        ::munmap(entries_, capacity_ * sizeof *entries_);
}

} // namespace greeter::net
