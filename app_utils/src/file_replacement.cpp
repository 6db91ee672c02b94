// Replacing the whole text of a file: renamed into place where that keeps the file what it was,
// written in place, growth first, everywhere else.
#include "app_utils/file_replacement.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "app_utils/file_path.h"

namespace app_utils {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel itself follows in one path before it calls it a loop.
constexpr int kMostLinksFollowed = 40;
// Names of temporary files tried before the rename is given up for a write in place.
constexpr int kTemporaryNameAttempts = 100;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closing is the last chance for a delayed write error to show.
  bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// The file a save writes: the end of the chain of symbolic links at path, which need not exist.
// None for a loop, or for a link that cannot be read.
std::optional<fs::path> linked_file(fs::path file) {
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) return file;
    const fs::path target = fs::read_symlink(file, error);
    if (error) return std::nullopt;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return std::nullopt;
}

// A regular file may not grow past the process's file-size limit; a write that tries raises
// SIGXFSZ and stops at the limit, halfway through the text.
bool fits_file_size_limit(std::size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

bool write_all_at(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

bool has_extended_attributes(int fd) { return ::flistxattr(fd, nullptr, 0) > 0; }

// A device or a pipe has no text to keep: it is written as it is. The open does not wait, so a
// pipe nobody reads cannot be opened rather than hold the caller for ever; the writes then wait
// as usual.
FileReplacement write_unkept(const fs::path& file, std::string_view text) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return FileReplacement::CannotOpen;
  }
  bool written = true;
  while (written && !text.empty()) {
    const ssize_t count = ::write(fd.get(), text.data(), text.size());
    if (count >= 0) text.remove_prefix(static_cast<std::size_t>(count));
    written = count >= 0 || errno == EINTR;
  }
  return fd.close() && written ? FileReplacement::Replaced : FileReplacement::FailedWriting;
}

// The text over the file's own: the growth past its end first, so that a disk or a limit that
// has no room for it fails before the old text is touched (the growth is cut off again).
FileReplacement write_in_place(const FileDescriptor& fd, off_t old_size, std::string_view text) {
  if (!fits_file_size_limit(text.size())) return FileReplacement::FailedWriting;
  const auto size = static_cast<off_t>(text.size());
  if (size > old_size && !write_all_at(fd.get(), text.substr(static_cast<std::size_t>(old_size)), old_size)) {
    static_cast<void>(::ftruncate(fd.get(), old_size));
    return FileReplacement::FailedWriting;
  }
  const bool written = write_all_at(fd.get(), text.substr(0, static_cast<std::size_t>(std::min(size, old_size))), 0) &&
                       (size >= old_size || ::ftruncate(fd.get(), size) == 0) && ::fsync(fd.get()) == 0;
  return written ? FileReplacement::Replaced : FileReplacement::FailedWriting;
}

// A new file beside the one replaced, removed again unless it was renamed into place. Its name
// is short whatever the file's, so that it fits wherever the file's own name does.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& beside) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = beside.has_parent_path() ? beside.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      name_ = folder / (".vela-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
      fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
  }
  ~TemporaryFile() {
    close();
    if (!renamed_) static_cast<void>(::unlink(name_.c_str()));
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }
  bool rename_to(const fs::path& file) {
    renamed_ = ::rename(name_.c_str(), file.c_str()) == 0;
    return renamed_;
  }

 private:
  fs::path name_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Gives the temporary file the owner, group and permission bits of the file it replaces; false
// where it cannot have all of them, or has attributes the replaced file has not.
bool take_identity(int fd, const struct stat& replaced) {
  struct stat made {};
  if (::fstat(fd, &made) != 0 || has_extended_attributes(fd)) return false;
  // The owner first: a change of owner clears the set-id bits.
  if ((made.st_uid != replaced.st_uid || made.st_gid != replaced.st_gid) &&
      ::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
    return false;
  }
  if (::fchmod(fd, replaced.st_mode & 07777) != 0 || ::fstat(fd, &made) != 0) return false;
  return made.st_uid == replaced.st_uid && made.st_gid == replaced.st_gid &&
         (made.st_mode & 07777) == (replaced.st_mode & 07777);
}

// The text through a temporary file renamed over file. False where that way is closed (no
// temporary file, an identity it cannot take, no room, a rename refused); nothing is left then.
bool replace_by_rename(const fs::path& file, std::string_view text, const struct stat* replaced) {
  TemporaryFile temporary(file);
  if (!temporary || !fits_file_size_limit(text.size()) ||
      (replaced != nullptr && !take_identity(temporary.fd(), *replaced))) {
    return false;
  }
  if (!write_all_at(temporary.fd(), text, 0) || ::fsync(temporary.fd()) != 0 || !temporary.close() ||
      !temporary.rename_to(file)) {
    return false;
  }
  // The rename reaches the disk with the folder's entry.
  FileDescriptor folder(::open(file.has_parent_path() ? file.parent_path().c_str() : ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) static_cast<void>(::fsync(folder.get()));
  return true;
}

FileReplacement write_new_file(const fs::path& file, std::string_view text) {
  if (replace_by_rename(file, text, nullptr)) return FileReplacement::Replaced;
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return FileReplacement::CannotOpen;
  const FileReplacement written = write_in_place(fd, 0, text);
  if (!fd.close() || written != FileReplacement::Replaced) {
    static_cast<void>(::unlink(file.c_str()));
    return FileReplacement::FailedWriting;
  }
  return written;
}

FileReplacement write_existing_file(const fs::path& file, std::string_view text) {
  // Opened first, as a plain write would: a file this process may not write stays as it is.
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat existing {};
  if (!fd || ::fstat(fd.get(), &existing) != 0) return FileReplacement::CannotOpen;
  if (!S_ISREG(existing.st_mode)) return write_unkept(file, text);
  const bool renamable = existing.st_nlink == 1 && !has_extended_attributes(fd.get());
  if (renamable && replace_by_rename(file, text, &existing)) return FileReplacement::Replaced;
  const FileReplacement written = write_in_place(fd, existing.st_size, text);
  return fd.close() ? written : FileReplacement::FailedWriting;
}

}  // namespace

FileReplacement replace_file_text(const std::string& path, std::string_view text) {
  require_file_path(path);
  const std::optional<fs::path> file = linked_file(path);
  if (!file) return FileReplacement::CannotOpen;
  struct stat existing {};
  if (::stat(file->c_str(), &existing) != 0) {
    return errno == ENOENT ? write_new_file(*file, text) : FileReplacement::CannotOpen;
  }
  return S_ISREG(existing.st_mode) ? write_existing_file(*file, text) : write_unkept(*file, text);
}

}  // namespace app_utils
