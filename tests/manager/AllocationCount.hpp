#pragma once

#include <cstddef>

// Counts the bytes that operator new hands out on the calling thread, to show
// what a piece of work builds (and what it does not).
namespace tamsor::testing {

void startCountingAllocations();
// The bytes allocated on this thread since the matching start.
std::size_t stopCountingAllocations();

}  // namespace tamsor::testing
