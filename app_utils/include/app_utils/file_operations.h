// The system calls through which a file replacement moves its text to the disk, and the check
// it calls while it waits: both given by the caller, so that tests can make any call fail and
// a caller can abandon a save that waits (on a pipe nobody reads) without this library knowing
// what asks it to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace app_utils {

// Each call is the system call of its name and sets errno as it does.
class FileOperations {
 public:
  virtual ~FileOperations() = default;

  virtual ssize_t write(int fd, const void* data, std::size_t size) const;
  virtual ssize_t send(int fd, const void* data, std::size_t size, int flags) const;
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) const;
  virtual ssize_t pread(int fd, void* data, std::size_t size, off_t offset) const;
  virtual int fsync(int fd) const;
  virtual int ftruncate(int fd, off_t size) const;
  virtual int close(int fd) const;
  virtual int rename(const char* from, const char* to) const;
};

// The system's own calls.
const FileOperations& system_file_operations();

// Called while a write waits for a pipe, a socket or a terminal to take more text: after each
// signal that interrupts the wait, and at least every 200 ms in between (a signal meant for the
// wait may be taken by another thread of the process). It abandons the save by throwing; the
// exception passes to the caller, and the stream keeps what it took.
using InterruptCheck = std::function<void()>;

}  // namespace app_utils
