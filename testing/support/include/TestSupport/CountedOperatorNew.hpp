#pragma once

// The program's operator new and delete, replaced so that a test can watch its allocations:
// each allocation is handed to the observer the test sets, on the thread that makes it.
// Replacement operators are defined once per program, so they come from the object library
// TestSupportCountedNew, which only a test binary of its own (or one all of whose tests may be
// watched) links. The observer runs inside operator new: it may not allocate.

#include <cstddef>

namespace TestSupport {

using AllocationObserver = void (*)(std::size_t bytes);

// From now on every allocation of the program is handed to `observer` (none: nullptr).
void observeAllocations(AllocationObserver observer) noexcept;

} // namespace TestSupport
