// Allocation that a test can make fail, as an exhausted heap would. The object that replaces
// the global operator new and delete is linked only into the suites that include this header,
// so that every other suite allocates through the library's own functions.
#pragma once

namespace allocationtest {

// Set on a thread to make the next allocation of that thread throw std::bad_alloc; the flag is
// cleared by the allocation that fails.
extern thread_local bool failNextAllocation;

} // namespace allocationtest
