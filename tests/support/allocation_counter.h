// Counts heap allocations in a test or benchmark executable: global operator new is replaced to
// count each call, on every thread. Include it in exactly one file of the executable; read
// allocationCount around the code measured.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> allocationCount{0};

void *operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    std::abort(); // tests and benchmarks have no use for recovery from exhaustion
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
// These replace the global pair, so malloc and free do match; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
