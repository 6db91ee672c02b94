// The number of calls of the global operator new so far in this test program, which replaces
// the operator once (in motor_model_allocation_test.cpp) to count them. Tests of the program
// that prove a path allocates nothing compare it before and after.
#pragma once

#include <cstddef>

namespace mock_test {
std::size_t allocation_count();
}  // namespace mock_test
