// Bounded spins stop while the machine has no core to spare: a round of a spin that kept the
// spinner off its core closes the gate for a while, and a spin at a closed gate only looks.
#include "vela_comm/detail/spin_gate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "vela_comm/detail/spin_wait.h"

namespace vela::detail {
namespace {

using clock = SpinGate::clock;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(SpinGate, OnlyARoundThatLostTheCoreClosesItForAWhile) {
  const clock::time_point start = clock::now();
  SpinGate gate;
  EXPECT_TRUE(gate.open(start));
  gate.round_ended(start, start + SpinGate::kLostCore - microseconds(1));
  EXPECT_TRUE(gate.open(start + SpinGate::kLostCore));

  const clock::time_point ended = start + SpinGate::kLostCore;
  gate.round_ended(start, ended);
  EXPECT_FALSE(gate.open(ended));
  EXPECT_FALSE(gate.open(ended + SpinGate::kClosedFor - nanoseconds(1)));
  EXPECT_TRUE(gate.open(ended + SpinGate::kClosedFor));
}

TEST(SpinGate, ASpinAtAnOpenGateLooksUntilDone) {
  SpinGate gate = SpinGate::never_closing();  // open however the machine schedules this thread
  int looks = 0;
  EXPECT_TRUE(spin_until([&] { return ++looks == 3; }, clock::now() + hours(1), gate));
  EXPECT_EQ(looks, 3);
}

TEST(SpinGate, ASpinAtAClosedGateLooksTwiceAndGivesUp) {
  SpinGate gate;
  // Closed for the test's whole run, however slowly it runs.
  const clock::time_point later = clock::now() + hours(1);
  gate.round_ended(later, later + SpinGate::kLostCore);
  int looks = 0;
  EXPECT_FALSE(spin_until([&] { ++looks; return false; }, clock::now() + hours(1), gate));
  EXPECT_EQ(looks, 2);
}

}  // namespace
}  // namespace vela::detail
