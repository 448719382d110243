#include "net/socket_table.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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

SocketTable::SocketTable() : SocketTable(descriptorLimit()) {}

SocketTable::SocketTable(std::size_t entries) {
    static_assert(std::atomic<SocketSlot *>::is_always_lock_free);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t tableBytes = (entries * sizeof *entries_ + page - 1) / page * page;
    // Zero pages that the kernel provides as they are first touched: null entries cost nothing.
    // The page after the table is kept inaccessible: an index just past the end faults rather
    // than reading whatever is mapped next.
    void *mapped =
        ::mmap(nullptr, tableBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    mappedBytes_ = tableBytes + page;
    entries_ = static_cast<std::atomic<SocketSlot *> *>(mapped);
    if (::mprotect(static_cast<char *>(mapped) + tableBytes, page, PROT_NONE) != 0)
        return;
    capacity_ = entries;
}

SocketTable::~SocketTable() {
    if (entries_ != nullptr)
        ::munmap(entries_, mappedBytes_);
}

} // namespace greeter::net
