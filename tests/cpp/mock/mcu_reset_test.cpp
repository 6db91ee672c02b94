// The simulated MCU reset and the watchdog mock: what throws the reboot, the watchdog flags of
// a simulation thread, and a reset inside a simulated thread becoming the simulation error.
#include "mock/mcu_reset.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mock/vela_mc/watchdog.h"
#include "simulated_thread_runner.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using vela_test::thrown_message;

// The flags are thread-locals of a simulation thread: each test starts on a fresh thread.
template <typename Body>
void onFreshThread(Body&& body) {
  vela::testing::on_new_thread(std::forward<Body>(body), "the body on a fresh thread");
}

// True only for the reboot exception. A call that returns normally gives false, and an exception
// of another type passes through to the caller, so it is not mistaken for a missing reboot.
bool throwsReboot(const std::function<void()>& call) {
  try {
    call();
  } catch (const vela::reboot_exception_t&) {
    return true;
  }
  return false;
}

TEST(McuReset, EveryResetEntryThrowsTheRebootAndNoneIsAWatchdogReset) {
  const std::vector<std::pair<const char*, void (*)()>> entries = {
      {"NVIC_SystemReset", NVIC_SystemReset},
      {"Reset_Handler", Reset_Handler},
      {"recovery_rst_handler", recovery_rst_handler}};
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    onFreshThread([entry = entry] {
      // With the watchdog initialised first, the false flag below shows that a plain reset leaves
      // it unset, not merely that the watchdog was never started.
      watchdog::init();
      EXPECT_TRUE(throwsReboot(entry));
      EXPECT_FALSE(watchdog::had_reset());
    });
  }
}

TEST(WatchdogMock, TriggerBeforeInitIsAnErrorAndNoReboot) {
  onFreshThread([] {
    EXPECT_EQ(thrown_message([] { watchdog::mock::trigger_watchdog(); }),
              "watchdog called when not initialized");
    EXPECT_FALSE(watchdog::had_reset());
  });
}

TEST(WatchdogMock, TriggerAfterInitMarksTheResetThenReboots) {
  onFreshThread([] {
    watchdog::init();
    // The flag is set before the exception leaves the trigger, so it can still be read once the
    // reboot is caught, and it stays set until cleared.
    EXPECT_TRUE(throwsReboot(watchdog::mock::trigger_watchdog));
    EXPECT_TRUE(watchdog::had_reset());
    watchdog::clear_reset();
    EXPECT_FALSE(watchdog::had_reset());
  });
}

TEST(WatchdogMock, FlagsBelongToTheSimulationThread) {
  onFreshThread([] {
    watchdog::init();
    watchdog::mock::set_was_triggered();
    // Reloading the counter does not take back a trigger already marked.
    for (int i = 0; i < 3; ++i) watchdog::reload_counter();
    EXPECT_TRUE(watchdog::had_reset());
    // The inner thread runs while the outer one's flags are still set, so flags shared between
    // threads would show up here as true.
    onFreshThread([] {
      EXPECT_FALSE(watchdog::had_reset());
      EXPECT_FALSE(watchdog::mock::_was_init);
    });
  });
}

TEST(WatchdogMock, IndulgentContextStartsCleared) {
  const watchdog::indulgent_context context;
  EXPECT_FALSE(context.enabled);
  EXPECT_EQ(context.count, 0);
}

TEST(McuReset, ARebootOutOfAThreadBodyBecomesTheSimulationError) {
  SimulatedThreadRunner runner;
  bool after_reset = false;
  runner.run([&] {
    // The body captures nothing so that it converts to a plain function pointer; the flag's
    // address travels through the thread argument instead.
    chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void* after) {
      chThdSleepMilliseconds(2);
      NVIC_SystemReset();
      *static_cast<bool*>(after) = true;
    }, &after_reset);
  });
  EXPECT_FALSE(after_reset);
  // The runner keeps what escaped the thread as an exception pointer; rethrowing it lets its type
  // be checked.
  EXPECT_TRUE(throwsReboot([&] { std::rethrow_exception(runner.error); }));
}

}  // namespace
}  // namespace mock_test
