#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so the capture thread's own allocations never count.
thread_local bool counting = false;
thread_local long allocations = 0;

void* countedAllocOrNull(std::size_t size) noexcept {
    if (counting) ++allocations;
    return std::malloc(size ? size : 1);
}

void* countedAlloc(std::size_t size) {
    if (void* p = countedAllocOrNull(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace alloc_counter {

void start() {
    allocations = 0;
    counting = true;
}

long stop() {
    counting = false;
    return allocations;
}

}  // namespace alloc_counter

// Every form that pairs with the deletes below, the nothrow ones too: a
// sanitizer's own nothrow new freed by this delete is a mismatch to it
// (libstdc++'s stable_sort takes its buffer with one; GoogleTest 1.16 sorts
// every suite's tests with it).
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
