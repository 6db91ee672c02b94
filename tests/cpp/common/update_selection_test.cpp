// Choosing update packages from a folder for a device's current version.
#include "common/update_selection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "test_support/thrown_message.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using vela_test::thrown_message;

// The identity is the part before the first bar. Its platform is h725-board, dash included,
// because everything after the second dash belongs to it.
constexpr const char* kDevice = "vela_mc-2023.3.0-h725-board|GCC10.2.1-02|ts|rev|node1|0123ABCD";
// Carries the device's own version, 2023.3.0, so it counts as no update unless a filter asks for
// it; kNewer is one patch above.
constexpr const char* kOlder = "vela_mc-2023.3.0-h725-board.update";
constexpr const char* kNewer = "vela_mc-2023.3.1-h725-board.update";

// A fresh folder per test, removed afterwards.
class UpdateSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so it needs a writable string that
    // it can change in place.
    std::string pattern = (fs::temp_directory_path() / "vela_updates_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  // The temporary stream closes at the end of the statement, so the file is in the folder when add
  // returns.
  void add(const std::string& name) { std::ofstream(folder / name) << "image"; }

  Names select(const std::string& filter) { return select_binaries(kDevice, filter, folder.string(), false); }

  // What select_binaries prints with verbose set, and what it returns.
  std::string select_verbose(const std::string& current, const std::string& filter, const std::string& path,
                             Names& selected) {
    ::testing::internal::CaptureStdout();
    // The list goes out through a parameter because the return value is the printed text. The call
    // has to sit between the start and the end of the capture.
    selected = select_binaries(current, filter, path, true);
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path folder;
};

TEST_F(UpdateSelection, EmptyFolderSelectsNothingAndSaysSo) {
  Names selected;
  EXPECT_EQ(select_verbose(kDevice, "", folder.string(), selected),
            "no .update file available at " + folder.string() + "\n");
  EXPECT_TRUE(selected.empty());
}

TEST_F(UpdateSelection, VersionFilters) {
  add(kOlder);
  add(kNewer);
  // Names without ".update" are passed over before they are parsed; x.bin would otherwise fail as
  // a bad version format, as x.update does in a later test.
  add("readme.txt");
  add("x.bin");
  struct Case {
    const char* filter;
    Names selected;
  };
  // An empty filter is not a wildcard: it takes versions above the device's 2023.3.0, here
  // 2023.3.1, while "*" takes both. With ">=2023.3" two numbers decide, so 2023.3.0 and 2023.3.1
  // both pass.
  const Case cases[] = {
      {"", {kNewer}},
      {"*", {kOlder, kNewer}},
      {"2023.3.0", {kOlder}},
      {"<2023.3.1", {kOlder}},
      {">=2023.3", {kOlder, kNewer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(select(c.filter), c.selected);
  }
}

TEST_F(UpdateSelection, ForcedNameIsSelectedWhateverTheFilters) {
  // The "#force" suffix overrides the filter "==1.0" and, in the second call, a device with other
  // software and another platform. The returned name has lost the suffix.
  const std::string forced = std::string(kNewer) + "#force";
  // Not a file: a path that does not exist is judged by its name.
  EXPECT_EQ(select_binaries(kDevice, "==1.0", (folder / forced).string(), false), Names{kNewer});
  EXPECT_EQ(select_binaries("vela_gateway-1.0.0-g474", "", (folder / forced).string(), false), Names{kNewer});
  // A file of that name in the folder.
  add("vela_gateway-0.1.0-g474.update#force");
  // Forcing also works for an entry found while listing the folder: this package has other
  // software, another platform and a version that does not match 2099, and is still selected.
  EXPECT_EQ(select("2099"), Names{"vela_gateway-0.1.0-g474.update"});
}

TEST_F(UpdateSelection, AlreadyLatest) {
  // The package fits the hardware but has the version the device already runs. With an empty
  // filter this gives the "already latest" message, not the one about a version that was not
  // found.
  add(kOlder);
  Names selected;
  EXPECT_EQ(select_verbose(kDevice, "", folder.string(), selected),
            "Software is already at the latest available version\n");
  EXPECT_TRUE(selected.empty());
}

TEST_F(UpdateSelection, NoVersionMatchesTheFilter) {
  add(kNewer);
  add(kOlder);
  Names selected;
  // The filter has two numbers, and 2023.3 differs from 2023.9 for both packages. They fit the
  // hardware, so their versions are listed, in sorted order and not in the order the files were
  // added.
  EXPECT_EQ(select_verbose(kDevice, "2023.9", folder.string(), selected),
            "there is no update matching the specified version (2023.9)\n"
            "versions found:\n"
            "   2023.3.0\n"
            "   2023.3.1\n");
  EXPECT_TRUE(selected.empty());
}

TEST_F(UpdateSelection, PackagesForOtherHardware) {
  // Software and platform must both match: vela_mc on h743 is refused as well. The list leaves the
  // version out, so gateway packages 2023.3.1 and 2023.3.2 share the single line
  // vela_gateway-g474.
  add("vela_gateway-2023.3.1-g474.update");
  add("vela_mc-2023.3.1-h743.update");
  add("vela_gateway-2023.3.2-g474.update");
  Names selected;
  EXPECT_EQ(select_verbose(kDevice, "*", folder.string(), selected),
            "there is no bundled update matching your hardware (vela_mc - h725-board)\n"
            "there are updates for:\n"
            "   vela_gateway-g474\n"
            "   vela_mc-h743\n");
  EXPECT_TRUE(selected.empty());
}

TEST_F(UpdateSelection, ChipFamilyPrefixOfTheDevicePlatform) {
  add("vela_mc-2023.3.1-h725.update");
  add("vela_mc-2023.3.1-stm32h725.update");
  // A device platform with the stm32 prefix takes packages named with or without it. The rule does
  // not hold the other way round: a device that reports plain h725 refuses the stm32h725 package.
  EXPECT_EQ(select_binaries("vela_mc-2023.3.0-stm32h725", "", folder.string(), false),
            (Names{"vela_mc-2023.3.1-h725.update", "vela_mc-2023.3.1-stm32h725.update"}));
  EXPECT_EQ(select_binaries("vela_mc-2023.3.0-h725", "", folder.string(), false), Names{"vela_mc-2023.3.1-h725.update"});
}

TEST_F(UpdateSelection, FolderEntriesOnlyByName) {
  // It is enough that ".update" occurs in the name, so a ".bak" copy is selected, and so is a
  // directory with a package name. The search does not go down into nested, so version 2023.3.4
  // stays out.
  add("vela_mc-2023.3.2-h725-board.update.bak");
  fs::create_directory(folder / "vela_mc-2023.3.3-h725-board.update");
  fs::create_directory(folder / "nested");
  std::ofstream(folder / "nested" / "vela_mc-2023.3.4-h725-board.update") << "image";
  EXPECT_EQ(select(""), (Names{"vela_mc-2023.3.2-h725-board.update.bak", "vela_mc-2023.3.3-h725-board.update"}));
}

TEST_F(UpdateSelection, OneBadlyNamedPackageFailsTheSelection) {
  add(kNewer);
  add("x.update");
  // The good package does not rescue the selection: "x", what is left without ".update", lacks the
  // three fields, and the exception leaves no partial result. The device's own text must have
  // three fields too.
  EXPECT_EQ(thrown_message([&] { select(""); }), "bad version format: x");
  EXPECT_EQ(thrown_message([&] { select_binaries("vela_mc", "", folder.string(), false); }),
            "bad version format: vela_mc");
}

TEST_F(UpdateSelection, MissingPathIsJudgedByItsName) {
  // This folder is not created, so nothing can be listed, and the last part of the path stands for
  // the package.
  const fs::path missing = folder / "gone";
  EXPECT_EQ(select_binaries(kDevice, "*", (missing / kNewer).string(), false), Names{kNewer});
  EXPECT_EQ(thrown_message([&] { select_binaries(kDevice, "*", (missing / "x.update").string(), false); }),
            "bad version format: x");
  Names selected;
  // Without ".update" in its name the path is reported as having no update file, where x.update
  // above throws for its malformed identity.
  EXPECT_EQ(select_verbose(kDevice, "*", (missing / "notes.txt").string(), selected),
            "no .update file available at " + (missing / "notes.txt").string() + "\n");
  EXPECT_TRUE(selected.empty());
}

// The system would list the folder named up to the NUL, another than the one asked for.
TEST_F(UpdateSelection, APathWithANulByteIsRefused) {
  add(kNewer);
  // The length 7 counts the NUL and the six characters of "/other". Without it the string would be
  // built from a C string that ends at once, and the path would have no NUL in it.
  const std::string path = folder.string() + std::string("\0/other", 7);
  EXPECT_EQ(thrown_message([&] { select_binaries(kDevice, "*", path, false); }),
            "the path " + folder.string() + "\\0/other has a NUL byte");
}

TEST(CategorizeBinary, ListsStaySortedWithoutDuplicates) {
  Names matching, other_versions, other_targets;
  // The names come unsorted and with repeats. Both 0.5.0 packages fail ">=1" and leave one
  // version, gw-1-c and gw-2-c leave one target, and "short" goes into none of the lists. The
  // forced name loses its suffix and then equals the 1.0.0 entry already in the list.
  for (const char* name : {"vela_mc-2.0.0-b.update", "vela_mc-1.0.0-b.update", "vela_mc-2.0.0-b.update",
                           "vela_mc-0.5.0-b.update", "vela_mc-0.5.0-b.update", "gw-1-c.update", "gw-2-c.update",
                           "short", "vela_mc-1.0.0-b.update#force"}) {
    categorize_binary("vela_mc", ">=1", "b", name, matching, other_versions, other_targets);
  }
  EXPECT_EQ(matching, (Names{"vela_mc-1.0.0-b.update", "vela_mc-2.0.0-b.update"}));
  EXPECT_EQ(other_versions, Names{"0.5.0"});
  EXPECT_EQ(other_targets, Names{"gw-c"});
}

TEST(ScrubUpdateFilePath, CutsAtTheFirstHash) {
  EXPECT_EQ(scrub_update_file_path("a/b.update#force#x"), "a/b.update");
  EXPECT_EQ(scrub_update_file_path("a/b.update"), "a/b.update");
  // With the hash in first place nothing is left, and the result is an empty path and not an
  // error.
  EXPECT_EQ(scrub_update_file_path("#force"), "");
}

}  // namespace
}  // namespace vela
