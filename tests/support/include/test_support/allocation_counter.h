// The number of calls of the global operator new so far in this program. A program that links
// vela_allocation_counter counts them with its replacement of the operator; a test that proves
// a path allocates nothing compares the count before and after.
#pragma once

#include <cstddef>

namespace vela_test {

std::size_t allocation_count();

}  // namespace vela_test
