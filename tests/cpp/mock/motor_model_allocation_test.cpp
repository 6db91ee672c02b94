// Proof that stepping the motor model allocates nothing, in every mode; this file also holds
// the program's counting replacement of the global operator new (allocation_counter.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "allocation_counter.h"
#include "motor_models.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

std::size_t mock_test::allocation_count() { return allocations.load(); }

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// GCC pairs the inlined replacement operators with new-expressions and calls free()
// mismatched; these operators are the allocator, so malloc and free do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(MotorModelAllocation, StepsAllocateNothing) {
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_330"));
  model.hw.direct_rotation = false;
  const std::size_t before = mock_test::allocation_count();
  for (int i = 0; i < 100; ++i) {  // floating
    model.run_motor_simulation(motor_test::kPwmPeriod30kHz, false);
  }
  model.set_e_speed(units::angular_velocity::radian_per_second_t(9000.0f));
  for (int i = 0; i < 100; ++i) {  // averaged, with sub-steps at this speed
    motor_test::step_turning_with_rotor(model, 0.0f, 20.0f, motor_test::kPwmPeriod30kHz);
  }
  model.averaged = false;
  for (int i = 0; i < 100; ++i) {
    motor_test::step_turning_with_rotor(model, 0.0f, 20.0f, motor_test::kPwmPeriod30kHz);
  }
  EXPECT_EQ(mock_test::allocation_count(), before);
}

TEST(MotorModelAllocation, CounterSeesAllocations) {
  const std::size_t before = mock_test::allocation_count();
  auto* p = new int(1);
  EXPECT_GT(mock_test::allocation_count(), before);
  delete p;
}

}  // namespace
