// Replaces the global operator new and delete of the test program; kept in a
// translation unit of its own so that no caller sees them inlined.
#include "AllocationCount.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocated = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (tCounting) {
        tAllocated += size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace tamsor::testing {

void startCountingAllocations() {
    tAllocated = 0;
    tCounting = true;
}

std::size_t stopCountingAllocations() {
    tCounting = false;
    return tAllocated;
}

}  // namespace tamsor::testing
