// The interpreter gate: counts of the threads inside the interpreter and of those taking its
// lock back, which the exit hook waits for once it has closed the gate.
#include "interpreter_gate.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vela::pybind {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;             // mutex
  std::thread::id closing_thread;  // mutex
  int inside = 0;                  // mutex: native threads that entered the interpreter
  int taking_back = 0;             // mutex: threads taking the interpreter lock back
};

// Never destroyed: blocked threads outlive the static objects of the process.
Gate& gate() {
  static Gate* const instance = new Gate;
  return *instance;
}

// This thread's entries that took the interpreter lock and have not left yet.
thread_local int entries = 0;

bool is_closing_thread(const Gate& state) { return state.closing_thread == std::this_thread::get_id(); }

[[noreturn]] void block_for_good() {
  for (;;) {
    pause();  // returns only after a signal handler ran, which changes nothing here
  }
}

}  // namespace

GilRelease::GilRelease() : state(PyEval_SaveThread()) {}

GilRelease::~GilRelease() {
  Gate& shared = gate();
  {
    std::unique_lock lock(shared.mutex);
    if (shared.closed && !is_closing_thread(shared) && entries == 0) {
      lock.unlock();
      block_for_good();
    }
    ++shared.taking_back;
  }
  PyEval_RestoreThread(state);
  {
    const std::lock_guard lock(shared.mutex);
    --shared.taking_back;
  }
  shared.changed.notify_all();
}

InterpreterEntry::InterpreterEntry() {
  if (PyGILState_Check() == 1) {
    inside = true;
    return;
  }
  Gate& shared = gate();
  {
    const std::lock_guard lock(shared.mutex);
    if (shared.closed) {
      return;
    }
    ++shared.inside;
  }
  state = PyGILState_Ensure();
  acquired = true;
  inside = true;
  ++entries;
}

InterpreterEntry::~InterpreterEntry() {
  if (!acquired) {
    return;
  }
  --entries;
  PyGILState_Release(state);
  Gate& shared = gate();
  {
    const std::lock_guard lock(shared.mutex);
    --shared.inside;
  }
  shared.changed.notify_all();
}

void close_interpreter_gate() {
  Gate& shared = gate();
  {
    const std::lock_guard lock(shared.mutex);
    shared.closed = true;
    shared.closing_thread = std::this_thread::get_id();
  }
  const GilRelease released;
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&shared] { return shared.inside == 0 && shared.taking_back == 0; });
}

}  // namespace vela::pybind
