// Replacing the whole text of a file through a temporary file beside it.
#include "app_utils/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace app_utils {
namespace {

namespace fs = std::filesystem;

// The file a replacement writes: a symbolic link's target rather than the link itself.
fs::path replaced_file(const std::string& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
  const fs::path target = fs::canonical(path, error);
  return error ? fs::path(path) : target;
}

// A new file beside target that no other replacement (of this or another process) uses.
int create_temporary(const fs::path& target, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    name = target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A device or a pipe has no text to keep: it is written as it is.
FileReplacement write_in_place(const fs::path& target, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return FileReplacement::CannotOpen;
  const bool written = write_all(fd, text);
  return ::close(fd) == 0 && written ? FileReplacement::Replaced : FileReplacement::FailedWriting;
}

// The rename itself reaches the disk with the folder's entry.
void sync_folder(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(::fsync(fd));
  ::close(fd);
}

}  // namespace

FileReplacement replace_file_text(const std::string& path, std::string_view text) {
  const fs::path target = replaced_file(path);
  std::error_code error;
  const fs::file_status status = fs::status(target, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) return write_in_place(target, text);
  // A file this process may not write stays as it is, as when it was opened for writing itself.
  if (fs::exists(status) && ::access(target.c_str(), W_OK) != 0) return FileReplacement::CannotOpen;
  std::string temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) return FileReplacement::CannotOpen;
  struct stat existing {};
  bool done = (::stat(target.c_str(), &existing) != 0 || ::fchmod(fd, existing.st_mode & 07777) == 0) &&
              write_all(fd, text) && ::fsync(fd) == 0;
  done = ::close(fd) == 0 && done;
  done = done && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!done) {
    ::unlink(temporary.c_str());
    return FileReplacement::FailedWriting;
  }
  sync_folder(target);
  return FileReplacement::Replaced;
}

}  // namespace app_utils
