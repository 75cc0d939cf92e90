#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so the capture thread's own allocations never count.
thread_local bool counting = false;
thread_local long allocations = 0;

void* countedAlloc(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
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

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
