// Replacing the whole text of a file through a temporary file beside it: new files, replaced
// files with their permissions, symbolic links, and what is not a regular file.
#include "app_utils/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using app_utils::FileReplacement;
using app_utils::replace_file_text;

class FileReplacementTest : public testing::Test {
 protected:
  FileReplacementTest()
      : folder(fs::temp_directory_path() / ("vela_replace_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(folder);
  }
  ~FileReplacementTest() override { fs::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the folder: no temporary file may stay behind.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})); }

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

TEST_F(FileReplacementTest, WhatCannotBeOpenedLeavesNothingBehind) {
  fs::create_directory(folder / "directory.yaml");
  EXPECT_EQ(replace_file_text(path("directory.yaml"), "text\n"), FileReplacement::CannotOpen);
  EXPECT_TRUE(fs::is_directory(folder / "directory.yaml"));
  EXPECT_EQ(replace_file_text(path("missing/conf.yaml"), "text\n"), FileReplacement::CannotOpen);
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
