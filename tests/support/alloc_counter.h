#pragma once
// Counts the heap allocations (operator new) that the calling thread makes
// between start() and stop(). Linking alloc_counter.cpp into a binary
// replaces the global allocation operators of that binary.
namespace alloc_counter {

void start();
// The number of allocations since start(), and stops counting.
long stop();

}  // namespace alloc_counter
