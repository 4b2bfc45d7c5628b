/*
 * Replaces the global plain, array and nothrow forms of operator new so that each reports the
 * requested size to the observer set through observeAllocations, then allocates with malloc; every
 * replaced delete hands the pointer to free. With no observer set, allocation behaves like plain
 * malloc.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "TestSupport/CountedOperatorNew.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic so one thread can set or clear the observer while others allocate.
std::atomic<TestSupport::AllocationObserver> observer{nullptr};

void* allocate(std::size_t n) {
    if (auto f = observer.load(std::memory_order_relaxed)) f(n);
    // malloc(0) may return null, which operator new would turn into bad_alloc, so a zero-byte
    // request is given one byte.
    return std::malloc(n == 0 ? 1 : n);
}

} // namespace

void TestSupport::observeAllocations(AllocationObserver f) noexcept { observer.store(f); }

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
// The nothrow forms pass malloc's null through instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
