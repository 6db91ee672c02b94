// Test helper: a body run in a forked child process, for what changes a whole process and must
// not outlive the test (dropping to another user, a mount namespace of its own). The child hands
// its result back as text; the parent asserts on it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace vela_test {

// What body returns in a child of this process, or "threw: <what>"; "<child died: status>"
// when the child did not end normally. The test process must run no other thread meanwhile.
inline std::string in_child_process(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "<no pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& error) {
      result = std::string("threw: ") + error.what();
    }
    for (std::size_t at = 0; at < result.size();) {
      const ssize_t written = ::write(pipe_ends[1], result.data() + at, result.size() - at);
      if (written <= 0) break;
      at += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    result.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "<no child>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child died: " + std::to_string(status) + ">";
  return result;
}

// In a child: ends it with SIGALRM after `seconds`, so that a body that never returns fails its
// test instead of stalling the run. The signal gets its default action and is unblocked first:
// what started the tests may have left it ignored or blocked, and the alarm would do nothing.
inline void end_child_after(unsigned seconds) {
  std::signal(SIGALRM, SIG_DFL);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(seconds);
}

// In a child: a mount namespace of its own, whose mounts the rest of the system does not see
// and which ends with the child. An empty text on success, else why it cannot be had.
inline std::string own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("no mount namespace of its own: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace vela_test
