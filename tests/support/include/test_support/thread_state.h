// What the system says of a thread of this process: a test tells by it that a call on another
// thread has blocked on what it waits for, rather than still running (or waiting for a core).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace vela::testing {

// The state letter of a thread's stat line (/proc/.../stat), after its name's closing
// parenthesis (a name may hold one itself); none for a line cut short, as a thread that ended
// leaves. 'S' is a thread blocked on a lock or a condition; a runnable one, on a core or not,
// shows 'R'.
inline char thread_state(std::string_view stat_line) {
  const std::size_t name_end = stat_line.rfind(')');
  return name_end == std::string_view::npos || name_end + 2 >= stat_line.size() ? '\0' : stat_line[name_end + 2];
}

// Whether the thread of this process with id tid sleeps, blocked.
inline bool is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return thread_state(line) == 'S';
}

}  // namespace vela::testing
