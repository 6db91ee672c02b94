#include "vela_mc/thread_profile.h"

#include <array>
#include <cstdint>

#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"

namespace commands {
namespace {

constexpr std::array<std::string_view, 12> kThreadStateNames{
    "WTSTART", "READY", "SLEEPING", "SUSPENDED", "WTEXIT", "WTQUEUE",
    "WTOREVT", "WTANDEVT", "SNDMSGQ", "SNDMSG", "WTMSG", "FINAL"};

}  // namespace

std::string_view thread_state_name(unsigned state) {
  return state < kThreadStateNames.size() ? kThreadStateNames[state] : "?";
}

// The simulated RTOS keeps only a thread's priority and name: the stack field, the reference
// count and the accumulated time read 0, and a listed thread is ready to run.
void print_thread_profile(CommandsHandler& console) {
  console.print(" address    stack prio refs     state               name     time");
  console.print("-----------------------------------------------------------------");
  constexpr unsigned kReady = 1;
  const systime_t now = chVTGetSystemTimeX();
  for (thread_t* thread = chRegFirstThread(); thread != nullptr; thread = chRegNextThread(thread)) {
    const auto* record = static_cast<const mock::threads::sim_thread_t*>(thread);
    const unsigned long ticks = 0;
    const std::string_view state = thread_state_name(kReady);
    console.printf("%8x %8x %4u %4u %9.*s %18s %8lu (%.1f %%)",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record)), 0u,
                   static_cast<unsigned>(record->priority), 0u, static_cast<int>(state.size()), state.data(),
                   record->name != nullptr ? record->name : "", ticks,
                   now == 0 ? 0.0 : static_cast<double>(ticks) * 100.0 / static_cast<double>(now));
  }
  console.print("");
}

}  // namespace commands
