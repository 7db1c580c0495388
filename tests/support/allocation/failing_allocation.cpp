#include "tests/support/allocation/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace allocationtest {

thread_local bool failNextAllocation = false;

} // namespace allocationtest

// Kept out of line so that the compiler never sees free() meet a pointer from new.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (allocationtest::failNextAllocation) {
        allocationtest::failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((noinline)) void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
