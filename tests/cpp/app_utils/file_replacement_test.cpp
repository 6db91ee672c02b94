// Replacing the whole text of a file: new files, replaced files with their owner, group and
// permissions, links of both kinds, descriptor links, files that cannot be renamed over, names as
// long as the system allows, failures that must leave the old text, what is not a regular file,
// and a wait for a pipe that the caller ends.
#include "app_utils/file_replacement.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app_utils/file_operations.h"
#include "app_utils/file_path.h"
#include "test_support/child_process.h"
#include "test_support/file_size_limit.h"
#include "test_support/thrown_message.h"

namespace {

namespace fs = std::filesystem;
using app_utils::FileReplacement;
using app_utils::replace_file_text;
using vela_test::end_child_after;
using vela_test::in_child_process;

// The user and group that tests drop to where they need a user other than the one running them.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

std::string name_of(FileReplacement outcome) {
  switch (outcome) {
    case FileReplacement::Replaced: return "Replaced";
    case FileReplacement::CannotOpen: return "CannotOpen";
    case FileReplacement::FailedWriting: return "FailedWriting";
  }
  return "?";
}

class FileReplacementTest : public testing::Test {
 protected:
  FileReplacementTest()
      : folder(fs::temp_directory_path() / ("vela_replace_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(folder);
  }
  ~FileReplacementTest() override { fs::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }
  static void write(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the folder: no temporary file may stay behind.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})); }

  // "<outcome>, <what in/conf.yaml holds>, <the names in the folder>": the old text, the new one,
  // a mix or no file, and whether a second name (other.yaml) reads the same.
  static std::string after_save(const std::string& in, FileReplacement outcome, const std::string& old_text,
                                const std::string& new_text, bool second_link) {
    const std::string file = in + "/conf.yaml";
    const std::string text = read(file);
    std::string kept = !fs::exists(file)    ? "no file"
                       : text == old_text   ? "old text"
                       : text == new_text   ? "new text"
                                            : "mixed";
    if (second_link && read(in + "/other.yaml") != text) kept += ", names differ";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(in)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names) listed += " " + name;
    return name_of(outcome) + ", " + kept + "," + listed;
  }

  const fs::path folder;
};

TEST_F(FileReplacementTest, ANewFileGetsTheTextAndTheModeOfAnyNewFile) {
  const mode_t mask = ::umask(022);
  EXPECT_EQ(replace_file_text(path("new.yaml"), "a: 1\n"), FileReplacement::Replaced);
  ::umask(mask);
  EXPECT_EQ(read(path("new.yaml")), "a: 1\n");
  EXPECT_EQ(fs::status(path("new.yaml")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReplacementTest, ALongerFileIsReplacedWholeAndKeepsItsPermissions) {
  std::ofstream(path("old.yaml")) << std::string(5000, 'x');
  fs::permissions(path("old.yaml"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(replace_file_text(path("old.yaml"), "short\n"), FileReplacement::Replaced);
  EXPECT_EQ(read(path("old.yaml")), "short\n");
  EXPECT_EQ(fs::status(path("old.yaml")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReplacementTest, ASymbolicLinkStaysAndTheFileItNamesIsReplaced) {
  fs::create_directory(folder / "real");
  std::ofstream(path("real/conf.yaml")) << "old\n";
  fs::create_symlink("real/conf.yaml", folder / "link.yaml");
  EXPECT_EQ(replace_file_text(path("link.yaml"), "new\n"), FileReplacement::Replaced);
  EXPECT_TRUE(fs::is_symlink(folder / "link.yaml"));
  EXPECT_EQ(read(path("real/conf.yaml")), "new\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "real"), {}), 1);
}

TEST_F(FileReplacementTest, ADeviceIsWrittenAsItIs) {
  EXPECT_EQ(replace_file_text("/dev/null", "text\n"), FileReplacement::Replaced);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A pipe nobody reads would hold the save in its open for ever; with a reader it is written.
// In a child with an alarm, so that a save that never returns fails the test.
TEST_F(FileReplacementTest, APipeIsWrittenOnlyWhileSomebodyReadsIt) {
  ASSERT_EQ(::mkfifo(path("pipe.yaml").c_str(), 0600), 0);
  const std::string unread = in_child_process([&] {
    end_child_after(60);
    return name_of(replace_file_text(path("pipe.yaml"), "text\n"));
  });
  EXPECT_EQ(unread, "CannotOpen");
  const std::string read = in_child_process([&] {
    end_child_after(60);
    const int reader = ::open(path("pipe.yaml").c_str(), O_RDONLY | O_NONBLOCK);
    const std::string outcome = name_of(replace_file_text(path("pipe.yaml"), "text\n"));
    char text[16] = {};
    const ssize_t count = ::read(reader, text, sizeof text);
    return outcome + " " + std::string(text, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  });
  EXPECT_EQ(read, "Replaced text\n");
  EXPECT_TRUE(fs::is_fifo(folder / "pipe.yaml"));
}

TEST_F(FileReplacementTest, WhatCannotBeOpenedLeavesNothingBehind) {
  fs::create_directory(folder / "directory.yaml");
  EXPECT_EQ(replace_file_text(path("directory.yaml"), "text\n"), FileReplacement::CannotOpen);
  EXPECT_TRUE(fs::is_directory(folder / "directory.yaml"));
  EXPECT_EQ(replace_file_text(path("missing/conf.yaml"), "text\n"), FileReplacement::CannotOpen);
  EXPECT_EQ(entries(), 1u);
}


TEST_F(FileReplacementTest, ANameAsLongAsTheSystemAllowsIsWrittenNewAndOver) {
  const std::string longest = path(std::string(255 - 5, 'n') + ".yaml");
  for (const char* text : {"first\n", "second, longer\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(replace_file_text(longest, text), FileReplacement::Replaced);
    EXPECT_EQ(read(longest), text);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(FileReplacementTest, ADanglingLinkCreatesTheFileItNamesThroughAChainOfLinks) {
  fs::create_directory(folder / "real");
  fs::create_symlink("real/conf.yaml", folder / "inner.yaml");
  fs::create_symlink("inner.yaml", folder / "outer.yaml");
  EXPECT_EQ(replace_file_text(path("outer.yaml"), "new\n"), FileReplacement::Replaced);
  EXPECT_TRUE(fs::is_symlink(folder / "outer.yaml"));
  EXPECT_TRUE(fs::is_symlink(folder / "inner.yaml"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "real/conf.yaml")));
  EXPECT_EQ(read(path("real/conf.yaml")), "new\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "real"), {}), 1);
}

TEST_F(FileReplacementTest, ALoopOfLinksCannotBeOpenedAndStays) {
  fs::create_symlink("b.yaml", folder / "a.yaml");
  fs::create_symlink("a.yaml", folder / "b.yaml");
  EXPECT_EQ(replace_file_text(path("a.yaml"), "text\n"), FileReplacement::CannotOpen);
  EXPECT_EQ(fs::read_symlink(folder / "a.yaml"), "b.yaml");
  EXPECT_EQ(fs::read_symlink(folder / "b.yaml"), "a.yaml");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(FileReplacementTest, BothNamesOfAHardLinkReadTheNewText) {
  write(path("conf.yaml"), "old text\n");
  fs::create_hard_link(folder / "conf.yaml", folder / "other.yaml");
  for (const char* text : {"a longer new text\n", "short\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(replace_file_text(path("conf.yaml"), text), FileReplacement::Replaced);
    EXPECT_EQ(read(path("conf.yaml")), text);
    EXPECT_EQ(read(path("other.yaml")), text);
    EXPECT_EQ(fs::hard_link_count(folder / "conf.yaml"), 2u);
    EXPECT_EQ(entries(), 2u);
  }
}

// Only root can give a file to another user, or save as another user.
class FileReplacementAsRoot : public FileReplacementTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  }
};

TEST_F(FileReplacementAsRoot, AFileOfAnotherUserKeepsItsOwnerGroupAndModeWhenRootSavesIt) {
  write(path("conf.yaml"), "old\n");
  ASSERT_EQ(::chown(path("conf.yaml").c_str(), kNobody, kNoGroup), 0);
  ASSERT_EQ(::chmod(path("conf.yaml").c_str(), 0640), 0);
  EXPECT_EQ(replace_file_text(path("conf.yaml"), "new\n"), FileReplacement::Replaced);
  struct stat saved {};
  ASSERT_EQ(::stat(path("conf.yaml").c_str(), &saved), 0);
  EXPECT_EQ(saved.st_uid, kNobody);
  EXPECT_EQ(saved.st_gid, kNoGroup);
  EXPECT_EQ(saved.st_mode & 07777, 0640u);
  EXPECT_EQ(read(path("conf.yaml")), "new\n");
  EXPECT_EQ(entries(), 1u);
}

// Another user may write the file through its group, but may neither create a file in its folder
// nor give a file to its owner. That user reaches the folder as its working folder, entered
// before the drop: the folders above it may be closed to other users (a temporary folder made
// under umask 077).
TEST_F(FileReplacementAsRoot, AnotherUserWritesAFileInAFolderItMayNotWrite) {
  write(path("conf.yaml"), "the old text\n");
  ASSERT_EQ(::chown(path("conf.yaml").c_str(), 0, kNoGroup), 0);
  ASSERT_EQ(::chmod(path("conf.yaml").c_str(), 0660), 0);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string outcome = in_child_process([&] {
    if (::chdir(folder.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 ||
        ::setuid(kNobody) != 0) {
      return std::string("cannot enter the folder as nobody: ") + std::strerror(errno);
    }
    const std::string saved = name_of(replace_file_text("conf.yaml", "new\n"));
    return saved + " " + name_of(replace_file_text("new.yaml", "new\n"));
  });
  EXPECT_EQ(outcome, "Replaced CannotOpen");
  EXPECT_EQ(read(path("conf.yaml")), "new\n");
  struct stat saved {};
  ASSERT_EQ(::stat(path("conf.yaml").c_str(), &saved), 0);
  EXPECT_EQ(saved.st_uid, 0u);
  EXPECT_EQ(saved.st_gid, kNoGroup);
  EXPECT_EQ(saved.st_mode & 07777, 0660u);
  EXPECT_EQ(entries(), 1u);
}

// A single file mounted over another, as containers mount files: nothing may be renamed over it.
TEST_F(FileReplacementTest, ABindMountedFileIsWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file over another";
  write(path("source.yaml"), "old text\n");
  write(path("mounted.yaml"), "under the mount\n");
  const std::string outcome = in_child_process([&] {
    if (std::string why = vela_test::own_mount_namespace(); !why.empty()) return "skip: " + why;
    if (::mount(path("source.yaml").c_str(), path("mounted.yaml").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: no bind mount: ") + std::strerror(errno);
    }
    const std::string outcome = name_of(replace_file_text(path("mounted.yaml"), "new\n"));
    return outcome + " " + read(path("mounted.yaml"));
  });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "Replaced new\n");
  EXPECT_EQ(read(path("source.yaml")), "new\n");
  EXPECT_EQ(read(path("mounted.yaml")), "under the mount\n");
  EXPECT_EQ(entries(), 2u);
}

// A save that fails for want of room: the old text stays byte for byte, and nothing is left
// beside it, whichever way the file would have been written.
struct FailedSave {
  const char* name;
  bool second_link;  // a file with a second name is written in place
  std::size_t old_size;
  std::size_t new_size;
  FileReplacement outcome;
};

void PrintTo(const FailedSave& c, std::ostream* out) { *out << c.name; }

class FileReplacementWithoutRoom : public FileReplacementTest, public testing::WithParamInterface<FailedSave> {
 protected:
  // Writes the old text (and its second name), runs the save with room made short by
  // make_short(), and tells its outcome, whether the old text stayed, and what the folder holds.
  std::string save(const std::string& in, const std::function<std::string()>& make_short) const {
    const FailedSave& c = GetParam();
    const std::string file = in + "/conf.yaml";
    const std::string old_text(c.old_size, 'o');
    write(file, old_text);
    if (c.second_link) fs::create_hard_link(file, in + "/other.yaml");
    if (std::string why = make_short(); !why.empty()) return "skip: " + why;
    const std::string new_text(c.new_size, 'n');
    return after_save(in, replace_file_text(file, new_text), old_text, new_text, c.second_link);
  }
  std::string expected(const std::string& others) const {
    const FailedSave& c = GetParam();
    const bool failed = c.outcome == FileReplacement::FailedWriting;
    return name_of(c.outcome) + ", " + (failed ? "old text" : "new text") + ", conf.yaml" + others +
           (c.second_link ? " other.yaml" : "");
  }
};

TEST_P(FileReplacementWithoutRoom, UnderAFileSizeLimit) {
  const std::size_t limit = std::max(GetParam().old_size, GetParam().new_size) - 1;
  std::optional<vela_test::FileSizeLimit> limited;
  const std::string outcome = save(folder.string(), [&] {
    limited.emplace(limit);
    return std::string();
  });
  limited.reset();
  EXPECT_EQ(outcome, expected(""));
}

TEST_P(FileReplacementWithoutRoom, OnAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small disk";
  const std::string outcome = in_child_process([&] {
    if (std::string why = vela_test::own_mount_namespace(); !why.empty()) return "skip: " + why;
    const std::string disk = path("disk");
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("skip: no small disk: ") + std::strerror(errno);
    }
    return save(disk, [&] {
      // Every page of the disk taken, but what the old text holds.
      std::ofstream filler(disk + "/filler", std::ios::binary);
      const std::string page(4096, 'f');
      while (filler.write(page.data(), static_cast<std::streamsize>(page.size()))) filler.flush();
      return std::string();
    });
  });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, expected(" filler"));
}

// The old text fills one page of the small disk, the longer new one needs a second; the shorter
// one fits where the old one was (under the limit, below it), though no new file fits beside.
INSTANTIATE_TEST_SUITE_P(
    EachWay, FileReplacementWithoutRoom,
    testing::Values(FailedSave{"LongerWithOneName", false, 3000, 6000, FileReplacement::FailedWriting},
                    FailedSave{"LongerWithTwoNames", true, 3000, 6000, FileReplacement::FailedWriting},
                    FailedSave{"ShorterWithOneName", false, 3000, 2000, FileReplacement::Replaced},
                    FailedSave{"ShorterWithTwoNames", true, 3000, 2000, FileReplacement::Replaced}),
    [](const testing::TestParamInfo<FailedSave>& info) { return std::string(info.param.name); });

// The system would read the name up to its NUL, and write another file than the one named.
TEST_F(FileReplacementTest, ANameWithANulByteIsRefusedBeforeAnythingIsOpened) {
  for (const bool victim_exists : {false, true}) {
    SCOPED_TRACE(victim_exists);
    if (victim_exists) write(path("victim"), "kept\n");
    const std::string named = path("victim") + std::string("\0.yaml", 6);
    // In a child with an alarm: a save that never returns fails the test instead of stalling it.
    const std::string outcome = in_child_process([&] {
      end_child_after(60);
      return vela_test::thrown_message([&] { replace_file_text(named, "text\n"); });
    });
    EXPECT_EQ(outcome, "the path " + path("victim") + "\\0.yaml has a NUL byte");
    EXPECT_EQ(entries(), victim_exists ? 1u : 0u);
    if (victim_exists) {
      EXPECT_EQ(read(path("victim")), "kept\n");
    }
  }
  EXPECT_THROW(replace_file_text(path("victim") + std::string("\0", 1), "text\n"), app_utils::InvalidPathError);
}

// A path that the system resolves through a descriptor: /dev/stdout, /dev/fd/N, /proc/self/fd/N
// and links to them. Each is tried in a child whose standard output is the descriptor.
struct DescriptorPath {
  const char* name;
  const char* path;  // a path to standard output, or one to link to it
  bool through_a_link;
};

void PrintTo(const DescriptorPath& c, std::ostream* out) { *out << c.name; }

class DescriptorLinkTest : public FileReplacementTest, public testing::WithParamInterface<DescriptorPath> {
 protected:
  // The outcome of a save of text to the case's path, with fd as standard output, then after
  // `later` written to standard output: what was read from reader, or the file's text.
  std::string save_to_standard_output(int fd, const std::string& text, const std::string& later,
                                      const std::function<std::string()>& read_back) const {
    std::string path = GetParam().path;
    if (GetParam().through_a_link) {
      fs::create_symlink(path, folder / "link.yaml");
      path = this->path("link.yaml");
    }
    return in_child_process([&] {
      end_child_after(60);
      if (::dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) return std::string("no dup2: ") + std::strerror(errno);
      const std::string outcome = name_of(replace_file_text(path, text));
      if (::write(STDOUT_FILENO, later.data(), later.size()) != static_cast<ssize_t>(later.size())) {
        return outcome + ", later output failed: " + std::strerror(errno);
      }
      return outcome + ", " + read_back();
    });
  }
  // The names in the folder but the case's link.
  std::size_t entries_but_the_link() const { return entries() - (GetParam().through_a_link ? 1 : 0); }
};

TEST_P(DescriptorLinkTest, APipeGetsTheTextAsAStream) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string outcome = save_to_standard_output(ends[1], "text\n", "later\n", [&] {
    char got[64] = {};
    const ssize_t count = ::read(ends[0], got, sizeof got);
    return std::string(got, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  });
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(outcome, "Replaced, text\nlater\n");
  EXPECT_EQ(entries_but_the_link(), 0u);
}

// A socket cannot be opened by its path: its descriptor is written, and keeps its flags.
TEST_P(DescriptorLinkTest, ASocketGetsTheTextAsAStream) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const std::string outcome = save_to_standard_output(ends[1], "text\n", "later\n", [&] {
    char got[64] = {};
    const ssize_t count = ::read(ends[0], got, sizeof got);
    const bool blocking = (::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0;
    return std::string(got, static_cast<std::size_t>(std::max<ssize_t>(count, 0))) +
           (blocking ? "still blocking" : "no longer blocking");
  });
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(outcome, "Replaced, text\nlater\nstill blocking");
  EXPECT_EQ(entries_but_the_link(), 0u);
}

// As after `command >> conf.yaml`: the file is written where it is, and what the process writes
// to the descriptor afterwards follows the text in the same file.
TEST_P(DescriptorLinkTest, ARegularFileIsWrittenInPlaceAndKeepsWhatFollows) {
  write(path("conf.yaml"), "the old text, longer than the new\n");
  const int fd = ::open(path("conf.yaml").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string outcome = save_to_standard_output(fd, "new\n", "later\n", [] { return std::string("done"); });
  ::close(fd);
  EXPECT_EQ(outcome, "Replaced, done");
  EXPECT_EQ(read(path("conf.yaml")), "new\nlater\n");
  EXPECT_EQ(entries_but_the_link(), 1u);
}

// A descriptor of a file whose name is gone: the file is written, no file named after it made.
TEST_P(DescriptorLinkTest, AFileWithoutANameIsWrittenAndNoneIsCreated) {
  write(path("conf.yaml"), "old\n");
  const int fd = ::open(path("conf.yaml").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(path("conf.yaml").c_str()), 0);
  const std::string outcome = save_to_standard_output(fd, "new text\n", "", [&] {
    char got[64] = {};
    const ssize_t count = ::pread(fd, got, sizeof got, 0);
    return std::string(got, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  });
  ::close(fd);
  EXPECT_EQ(outcome, "Replaced, new text\n");
  EXPECT_EQ(entries_but_the_link(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachPath, DescriptorLinkTest,
                         testing::Values(DescriptorPath{"DevStdout", "/dev/stdout", false},
                                         DescriptorPath{"DevFd", "/dev/fd/1", false},
                                         DescriptorPath{"ProcSelfFd", "/proc/self/fd/1", false},
                                         DescriptorPath{"LinkToDevStdout", "/dev/stdout", true}),
                         [](const testing::TestParamInfo<DescriptorPath>& info) { return std::string(info.param.name); });

// File operations whose calls of a kind fail with an error, from one call of that kind on to
// a last one.
struct Failure {
  enum Call { kWrite, kPwrite, kPread, kFsync, kFtruncate, kClose, kRename, kCalls };
  Call call = kCalls;  // kCalls: none
  int first = 0;
  int last = 0;
  int error = EIO;
};

constexpr int kEveryCall = 1 << 30;

class FailingFileOperations : public app_utils::FileOperations {
 public:
  explicit FailingFileOperations(const std::array<Failure, 2>& failures) : failures_(failures) {}

  ssize_t write(int fd, const void* data, std::size_t size) const override {
    return fails(Failure::kWrite) ? -1 : FileOperations::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) const override {
    return fails(Failure::kPwrite) ? -1 : FileOperations::pwrite(fd, data, size, offset);
  }
  ssize_t pread(int fd, void* data, std::size_t size, off_t offset) const override {
    return fails(Failure::kPread) ? -1 : FileOperations::pread(fd, data, size, offset);
  }
  int fsync(int fd) const override { return fails(Failure::kFsync) ? -1 : FileOperations::fsync(fd); }
  int ftruncate(int fd, off_t size) const override {
    return fails(Failure::kFtruncate) ? -1 : FileOperations::ftruncate(fd, size);
  }
  // A close that fails has still closed the descriptor, as the system's does.
  int close(int fd) const override {
    const int closed = FileOperations::close(fd);
    return fails(Failure::kClose) ? -1 : closed;
  }
  int rename(const char* from, const char* to) const override {
    return fails(Failure::kRename) ? -1 : FileOperations::rename(from, to);
  }

 private:
  bool fails(Failure::Call call) const {
    const int number = ++calls_[call];
    for (const Failure& failure : failures_) {
      if (failure.call == call && number >= failure.first && number <= failure.last) {
        errno = failure.error;
        return true;
      }
    }
    return false;
  }

  std::array<Failure, 2> failures_;
  mutable std::array<int, Failure::kCalls> calls_{};
};

// A save whose text fails to reach the disk: only want of room lets it try another way; after
// any other failure the old text stays byte for byte (written back where it was written in
// place), or no file where there was none, and nothing is left beside it.
struct FailedWrite {
  const char* name;
  bool second_link;      // a file with a second name is written in place
  std::size_t old_size;  // 0: no file before
  std::size_t new_size;
  std::array<Failure, 2> failures;
  const char* expected;
};

void PrintTo(const FailedWrite& c, std::ostream* out) { *out << c.name; }

class FileReplacementWithFailingWrites : public FileReplacementTest, public testing::WithParamInterface<FailedWrite> {};

TEST_P(FileReplacementWithFailingWrites, LeavesWhatItTells) {
  const FailedWrite& c = GetParam();
  const std::string old_text(c.old_size, 'o');
  const std::string new_text(c.new_size, 'n');
  if (c.old_size > 0) write(path("conf.yaml"), old_text);
  if (c.second_link) fs::create_hard_link(folder / "conf.yaml", folder / "other.yaml");
  const FailingFileOperations operations(c.failures);
  const FileReplacement outcome = replace_file_text(path("conf.yaml"), new_text, {}, operations);
  EXPECT_EQ(after_save(folder.string(), outcome, old_text, new_text, c.second_link), c.expected);
}

constexpr const char* kOldTextStays = "FailedWriting, old text, conf.yaml";
constexpr const char* kOldTextStaysWithBothNames = "FailedWriting, old text, conf.yaml other.yaml";

INSTANTIATE_TEST_SUITE_P(
    EachStep, FileReplacementWithFailingWrites,
    testing::Values(
        // Renamed into place: the temporary file's write, flush or close fails.
        FailedWrite{"TemporaryWrite", false, 3000, 2000, {Failure{Failure::kPwrite, 1, 1}}, kOldTextStays},
        FailedWrite{"TemporaryFlush", false, 3000, 2000, {Failure{Failure::kFsync, 1, 1}}, kOldTextStays},
        FailedWrite{"TemporaryFlushThenEveryLaterWrite", false, 30, 6000,
                    {Failure{Failure::kFsync, 1, 1}, Failure{Failure::kPwrite, 3, kEveryCall}}, kOldTextStays},
        FailedWrite{"TemporaryClose", false, 3000, 2000, {Failure{Failure::kClose, 1, 1}}, kOldTextStays},
        FailedWrite{"NewFileFlush", false, 0, 2000, {Failure{Failure::kFsync, 1, 1}}, "FailedWriting, no file,"},
        // Want of room still tries the other way, which needs less.
        FailedWrite{"TemporaryWithoutRoom", false, 3000, 2000, {Failure{Failure::kPwrite, 1, 1, ENOSPC}},
                    "Replaced, new text, conf.yaml"},
        FailedWrite{"TemporaryFlushWithoutRoom", false, 3000, 2000, {Failure{Failure::kFsync, 1, 1, EDQUOT}},
                    "Replaced, new text, conf.yaml"},
        // Written in place: each step, from the read of the old text on.
        FailedWrite{"InPlaceRead", true, 3000, 2000, {Failure{Failure::kPread, 1, 1}}, kOldTextStaysWithBothNames},
        FailedWrite{"InPlaceGrowthFlush", true, 3000, 6000, {Failure{Failure::kFsync, 1, 1}},
                    kOldTextStaysWithBothNames},
        FailedWrite{"InPlaceOverwrite", true, 3000, 6000, {Failure{Failure::kPwrite, 2, 2}}, kOldTextStaysWithBothNames},
        FailedWrite{"InPlaceEveryCut", true, 3000, 2000, {Failure{Failure::kFtruncate, 1, kEveryCall}},
                    kOldTextStaysWithBothNames},
        FailedWrite{"InPlaceFlush", true, 3000, 2000, {Failure{Failure::kFsync, 1, 1}}, kOldTextStaysWithBothNames},
        FailedWrite{"InPlaceLongerFlush", true, 3000, 6000, {Failure{Failure::kFsync, 2, 2}},
                    kOldTextStaysWithBothNames},
        FailedWrite{"InPlaceClose", true, 3000, 2000, {Failure{Failure::kClose, 2, 2}},
                    "FailedWriting, new text, conf.yaml other.yaml"},
        // What a write in place can still leave: the old text cannot be written back either.
        FailedWrite{"InPlaceFlushAndEveryLaterWrite", true, 3000, 2000,
                    {Failure{Failure::kFsync, 1, kEveryCall}, Failure{Failure::kPwrite, 2, kEveryCall}},
                    "FailedWriting, new text, conf.yaml other.yaml"}),
    [](const testing::TestParamInfo<FailedWrite>& info) { return std::string(info.param.name); });

// A pipe that takes no more: the save waits, and ends with what the interrupt check throws.
TEST_F(FileReplacementTest, AWaitForAPipeEndsWithWhatTheInterruptCheckThrows) {
  ASSERT_EQ(::mkfifo(path("pipe.yaml").c_str(), 0600), 0);
  const std::string outcome = in_child_process([&] {
    end_child_after(60);
    const int reader = ::open(path("pipe.yaml").c_str(), O_RDONLY | O_NONBLOCK);
    const int capacity = ::fcntl(reader, F_SETPIPE_SZ, 4096);
    if (reader < 0 || capacity < 0) return std::string("no small pipe: ") + std::strerror(errno);
    struct Interrupted {};
    int checks = 0;
    std::string thrown = "<nothing thrown>";
    try {
      replace_file_text(path("pipe.yaml"), std::string(static_cast<std::size_t>(capacity) * 4, 't'), [&] {
        if (++checks == 3) throw Interrupted{};
      });
    } catch (const Interrupted&) {
      thrown = "interrupted";
    }
    char got[8192];
    const ssize_t count = ::read(reader, got, sizeof got);
    return thrown + " after " + std::to_string(checks) + " checks, " + std::to_string(count) + " bytes taken";
  });
  EXPECT_EQ(outcome, "interrupted after 3 checks, 4096 bytes taken");
  EXPECT_TRUE(fs::is_fifo(folder / "pipe.yaml"));
}

}  // namespace
