// Tasks that each run on a thread of their own: restarts asked on the hub's reader, which must
// await the node's answer of where it comes back, an answer that only the reader routes once the
// asking call has returned.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>

namespace vela {

class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() { wait(); }

  // Starts the task on a thread of its own. The task handles its own errors: one that escapes
  // it is dropped.
  void run(std::function<void()> task);
  // Returns once every task started before the call has ended. Called on the reader, it waits
  // as long as the tasks' reply waits do, which end by their real-time limits.
  void wait();

 private:
  std::mutex mutex;
  std::list<std::future<void>> running;  // mutex
};

}  // namespace vela
