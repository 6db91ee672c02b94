// Replacing the whole text of a file: renamed into place where that keeps the file what it was,
// written in place, growth first, everywhere else; a stream written as it is.
#include "app_utils/file_replacement.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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
// The longest a wait for a stream goes without asking the interrupt check (file_operations.h).
constexpr int kInterruptCheckIntervalMs = 200;

class FileDescriptor {
 public:
  FileDescriptor(int fd, const FileOperations& operations) : fd_(fd), operations_(operations) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closing is the last chance for a delayed write error to show.
  bool close() { return fd_ < 0 || operations_.close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
  const FileOperations& operations_;
};

// The file a save writes: the end of the chain of symbolic links at path, which need not exist;
// or a descriptor link (/proc/self/fd/N, reached from /dev/stdout or /dev/fd/N), whose text
// names no file (pipe:[N], a deleted file) and which only the system itself can follow.
struct LinkedFile {
  fs::path file;
  bool descriptor_link;
};

// Every link in the process file system is left to the system: its descriptor links among them.
bool is_left_to_the_system(const fs::path& link) {
  struct statfs folder {};
  return ::statfs(link.has_parent_path() ? link.parent_path().c_str() : ".", &folder) == 0 &&
         folder.f_type == PROC_SUPER_MAGIC;
}

// None for a loop, or for a link that cannot be read.
std::optional<LinkedFile> linked_file(fs::path file) {
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) return LinkedFile{file, false};
    if (is_left_to_the_system(file)) return LinkedFile{file, true};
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

// The only failures of a write that another way may still get past: the other way needs less
// room. Any other failure (an I/O error) ends the save.
bool is_want_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool has_extended_attributes(int fd) { return ::flistxattr(fd, nullptr, 0) > 0; }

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

// A new file beside the one replaced, removed again unless it was renamed into place. Its name
// is short whatever the file's, so that it fits wherever the file's own name does.
class TemporaryFile {
 public:
  TemporaryFile(const fs::path& beside, const FileOperations& operations)
      : fd_(create_beside(beside, name_), operations) {}
  ~TemporaryFile() {
    fd_.close();
    if (!renamed_) static_cast<void>(::unlink(name_.c_str()));
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  bool close() { return fd_.close(); }
  bool rename_to(const fs::path& file, const FileOperations& operations) {
    renamed_ = operations.rename(name_.c_str(), file.c_str()) == 0;
    return renamed_;
  }

 private:
  static int create_beside(const fs::path& beside, fs::path& name) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = beside.has_parent_path() ? beside.parent_path() : fs::path(".");
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      name = folder / (".vela-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0 || errno != EEXIST) break;
    }
    return fd;
  }

  fs::path name_;  // before fd_, which names it
  FileDescriptor fd_;
  bool renamed_ = false;
};

enum class RenameWay { Renamed, Closed, Failed };

// One save of text: the ways it takes, through the caller's file operations.
class Save {
 public:
  Save(std::string_view text, const InterruptCheck& interrupt_check, const FileOperations& operations)
      : text_(text), interrupt_check_(interrupt_check), operations_(operations) {}

  FileReplacement new_file(const fs::path& file) const;
  FileReplacement existing_file(const fs::path& file, bool may_rename) const;
  FileReplacement own_socket(const fs::path& link) const;

 private:
  bool write_all_at(int fd, std::string_view text, off_t offset) const;
  bool read_old_text(const fs::path& file, const struct stat& opened, std::optional<std::string>& old) const;
  RenameWay by_rename(const fs::path& file, const struct stat* replaced) const;
  FileReplacement in_place(int fd, off_t old_size, const std::optional<std::string>& old) const;
  bool stream(int fd, bool shared) const;
  bool wait_until_writable(int fd) const;

  std::string_view text_;
  const InterruptCheck& interrupt_check_;
  const FileOperations& operations_;
};

bool Save::write_all_at(int fd, std::string_view text, off_t offset) const {
  while (!text.empty()) {
    const ssize_t written = operations_.pwrite(fd, text.data(), text.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

// Reads the old text of the opened regular file back, through a descriptor of its own (the one
// written may be write-only), to put it back should the write in place fail. old stays empty
// where the file may not be read; false where it may but cannot be: the disk fails.
bool Save::read_old_text(const fs::path& file, const struct stat& opened, std::optional<std::string>& old) const {
  FileDescriptor reader(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), operations_);
  struct stat reopened {};
  if (!reader || ::fstat(reader.get(), &reopened) != 0 || reopened.st_dev != opened.st_dev ||
      reopened.st_ino != opened.st_ino) {
    return true;
  }
  std::string text(static_cast<std::size_t>(opened.st_size), '\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t count = operations_.pread(reader.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  old = std::move(text);
  return true;
}

// The text through a temporary file renamed over file. Closed where that way is closed before
// the text is on the disk (no temporary file, an identity it cannot take, no room, a rename
// refused); Failed where the text could not be written for another reason. Nothing is left
// beside the file either way.
RenameWay Save::by_rename(const fs::path& file, const struct stat* replaced) const {
  TemporaryFile temporary(file, operations_);
  if (!temporary || !fits_file_size_limit(text_.size()) ||
      (replaced != nullptr && !take_identity(temporary.fd(), *replaced))) {
    return RenameWay::Closed;
  }
  if (!write_all_at(temporary.fd(), text_, 0) || operations_.fsync(temporary.fd()) != 0 || !temporary.close()) {
    return is_want_of_room(errno) ? RenameWay::Closed : RenameWay::Failed;
  }
  if (!temporary.rename_to(file, operations_)) return RenameWay::Closed;
  // The rename reaches the disk with the folder's entry.
  FileDescriptor folder(
      ::open(file.has_parent_path() ? file.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
      operations_);
  if (folder) static_cast<void>(operations_.fsync(folder.get()));
  return RenameWay::Renamed;
}

// The text over the file's own. The growth past its end first, flushed, so that a disk or a
// limit that has no room for it fails before the old text is touched (the growth is cut off
// again); then the rest over the old text, the cut to the text's length and the flush. When
// one of those fails, the old text, read before, is written back and the file cut to its old
// length.
FileReplacement Save::in_place(int fd, off_t old_size, const std::optional<std::string>& old) const {
  if (!fits_file_size_limit(text_.size())) return FileReplacement::FailedWriting;
  const auto size = static_cast<off_t>(text_.size());
  if (size > old_size && (!write_all_at(fd, text_.substr(static_cast<std::size_t>(old_size)), old_size) ||
                          operations_.fsync(fd) != 0)) {
    static_cast<void>(operations_.ftruncate(fd, old_size));
    return FileReplacement::FailedWriting;
  }
  if (write_all_at(fd, text_.substr(0, static_cast<std::size_t>(std::min(size, old_size))), 0) &&
      (size >= old_size || operations_.ftruncate(fd, size) == 0) && operations_.fsync(fd) == 0) {
    return FileReplacement::Replaced;
  }
  if (old) {
    static_cast<void>(write_all_at(fd, *old, 0) && operations_.ftruncate(fd, old_size) == 0 &&
                      operations_.fsync(fd) == 0);
  }
  return FileReplacement::FailedWriting;
}

// A pipe, a socket or a device has no text to keep: the text is written as it takes it. No
// write waits in the call, so that a wait for the stream can be interrupted: the descriptor
// opened does not block, and one the process shares (its own socket) keeps its flags while
// each send is told not to wait.
bool Save::stream(int fd, bool shared) const {
  std::string_view rest = text_;
  while (!rest.empty()) {
    const ssize_t count = shared ? operations_.send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : operations_.write(fd, rest.data(), rest.size());
    if (count >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(count));
    } else if ((errno != EAGAIN && errno != EINTR) || !wait_until_writable(fd)) {
      return false;
    }
  }
  return true;
}

bool Save::wait_until_writable(int fd) const {
  pollfd writable{fd, POLLOUT, 0};
  for (;;) {
    if (interrupt_check_) interrupt_check_();
    const int ready = ::poll(&writable, 1, interrupt_check_ ? kInterruptCheckIntervalMs : -1);
    // An error or a hang-up shows in the next write.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

FileReplacement Save::new_file(const fs::path& file) const {
  switch (by_rename(file, nullptr)) {
    case RenameWay::Renamed: return FileReplacement::Replaced;
    case RenameWay::Failed: return FileReplacement::FailedWriting;
    case RenameWay::Closed: break;
  }
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666), operations_);
  if (!fd) return FileReplacement::CannotOpen;
  const FileReplacement written = in_place(fd.get(), 0, std::nullopt);
  if (!fd.close() || written != FileReplacement::Replaced) {
    static_cast<void>(::unlink(file.c_str()));
    return FileReplacement::FailedWriting;
  }
  return written;
}

// A pipe nobody reads cannot be opened, rather than hold the save in its open for ever.
FileReplacement Save::existing_file(const fs::path& file, bool may_rename) const {
  // Opened first, as a plain write would: a file this process may not write stays as it is. The
  // open refuses to wait only for a lease on a regular file (a file server's), which a plain
  // write waits for.
  int opened = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0 && errno == EWOULDBLOCK) opened = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  FileDescriptor fd(opened, operations_);
  struct stat existing {};
  if (!fd || ::fstat(fd.get(), &existing) != 0) return FileReplacement::CannotOpen;
  if (!S_ISREG(existing.st_mode)) {
    return stream(fd.get(), false) && fd.close() ? FileReplacement::Replaced : FileReplacement::FailedWriting;
  }
  if (may_rename && existing.st_nlink == 1 && !has_extended_attributes(fd.get())) {
    switch (by_rename(file, &existing)) {
      case RenameWay::Renamed: return FileReplacement::Replaced;
      case RenameWay::Failed: return FileReplacement::FailedWriting;
      case RenameWay::Closed: break;
    }
  }
  std::optional<std::string> old;
  if (!read_old_text(file, existing, old)) return FileReplacement::FailedWriting;
  const FileReplacement written = in_place(fd.get(), existing.st_size, old);
  return fd.close() ? written : FileReplacement::FailedWriting;
}

// A socket cannot be opened through its descriptor link: when the link is one of this process's
// own descriptors and names a socket, the text is sent through that descriptor.
FileReplacement Save::own_socket(const fs::path& link) const {
  std::error_code error;
  const fs::path folder = fs::canonical(link.parent_path(), error);
  const std::string name = link.filename().string();
  int fd = -1;
  const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
  struct stat shared {};
  if (error || folder != fs::path("/proc") / std::to_string(::getpid()) / "fd" || parsed != std::errc() ||
      end != name.data() + name.size() || ::fstat(fd, &shared) != 0 || !S_ISSOCK(shared.st_mode)) {
    return FileReplacement::CannotOpen;
  }
  return stream(fd, true) ? FileReplacement::Replaced : FileReplacement::FailedWriting;
}

}  // namespace

FileReplacement replace_file_text(const std::string& path, std::string_view text, const InterruptCheck& interrupt_check,
                                  const FileOperations& operations) {
  require_file_path(path);
  const std::optional<LinkedFile> linked = linked_file(path);
  if (!linked) return FileReplacement::CannotOpen;
  const Save save(text, interrupt_check, operations);
  // A descriptor's file is written as what it is, never created or renamed over: what the
  // process writes to the descriptor afterwards must reach the same file.
  if (linked->descriptor_link) {
    const FileReplacement written = save.existing_file(linked->file, false);
    return written == FileReplacement::CannotOpen ? save.own_socket(linked->file) : written;
  }
  struct stat existing {};
  if (::stat(linked->file.c_str(), &existing) != 0) {
    return errno == ENOENT ? save.new_file(linked->file) : FileReplacement::CannotOpen;
  }
  return save.existing_file(linked->file, S_ISREG(existing.st_mode));
}

}  // namespace app_utils
