#include "vela/task_threads.h"

#include <chrono>
#include <utility>

namespace vela {

void TaskThreads::run(std::function<void()> task) {
  std::future<void> started = std::async(std::launch::async, std::move(task));
  const std::lock_guard lock(mutex);
  // The ended tasks go first, so that the list holds only the running ones.
  running.remove_if([](const std::future<void>& task_end) {
    return task_end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  running.push_back(std::move(started));
}

void TaskThreads::wait() {
  std::list<std::future<void>> ending;
  {
    const std::lock_guard lock(mutex);
    ending.swap(running);
  }
  // Each future's end waits for its task, outside the lock: a task may start another.
  ending.clear();
}

}  // namespace vela
