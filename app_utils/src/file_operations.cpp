// The system's own file calls, behind the seam that tests replace.
#include "app_utils/file_operations.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace app_utils {

// The leading :: is needed: a bare write would name this member and call itself. Result and errno
// pass through untouched, so short counts and EINTR are left to the caller.
ssize_t FileOperations::write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }

ssize_t FileOperations::send(int fd, const void* data, std::size_t size, int flags) const {
  return ::send(fd, data, size, flags);
}

// Writes at the given offset without moving the descriptor's own file position.
ssize_t FileOperations::pwrite(int fd, const void* data, std::size_t size, off_t offset) const {
  return ::pwrite(fd, data, size, offset);
}

ssize_t FileOperations::pread(int fd, void* data, std::size_t size, off_t offset) const {
  return ::pread(fd, data, size, offset);
}

int FileOperations::fsync(int fd) const { return ::fsync(fd); }

int FileOperations::ftruncate(int fd, off_t size) const { return ::ftruncate(fd, size); }

int FileOperations::close(int fd) const { return ::close(fd); }

int FileOperations::rename(const char* from, const char* to) const { return std::rename(from, to); }

const FileOperations& system_file_operations() {
  // Built on the first call, even when threads race for it, and shared by every later caller, so
  // the reference may be kept.
  static const FileOperations operations;
  return operations;
}

}  // namespace app_utils
