// Configuration files: the YAML text written, what loading keeps and changes, and the errors
// of paths that do not exist or cannot be opened, read or written.
#include "vela_mc/configuration_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_utils/exception.h"
#include "app_utils/reflexio_yaml.h"
#include "test_support/file_size_limit.h"
#include "test_support/thrown_message.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::ThrowsMessage;

// Gives each test its own folder under the system's temporary directory. The process id and the
// test's name are part of the folder's name, so tests running at once in several processes don't
// touch each other's files.
class ConfigurationFileTest : public testing::Test {
 protected:
  ConfigurationFileTest()
      : directory(std::filesystem::temp_directory_path() /
                  ("vela_conf_" + std::to_string(::getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(directory);
  }
  // Removes the folder with all it holds, including the pipe, socket and subdirectory that some
  // tests create.
  ~ConfigurationFileTest() override { std::filesystem::remove_all(directory); }

  // Only builds the name; nothing is created, so the result may also serve as a path that does not
  // exist.
  std::string path(const std::string& name) const { return (directory / name).string(); }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller goes on. An existing file is truncated.
  static void write_text(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a
  // mismatch with the expected text.
  static std::string read_text(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::filesystem::path directory;
};

TEST_F(ConfigurationFileTest, SavedFileIsTheYamlTextOfEveryMember) {
  const vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_T_220, "t220");
  vela::save_configuration_to_file(conf, path("t220.yaml"));
  const std::string text = read_text(path("t220.yaml"));
  EXPECT_EQ(text, reflexio::to_yaml_string(conf));
  EXPECT_THAT(text, testing::StartsWith("_deprecated_place_holder_1: "));
  EXPECT_THAT(text, HasSubstr("\npole_pairs: 7\n"));
  // The name is a character array and is written as numbers: 116, 50, 50, 48 are "t220", and the 0
  // ends it. The leading line break pins the member's name to the start of a line.
  EXPECT_THAT(text, HasSubstr("\nvela_name: [116, 50, 50, 48, 0, "));
}

TEST_F(ConfigurationFileTest, LoadingTheSavedFileGivesTheRecordBack) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "k110");
  // Moves a table element and a plain member away from the profile, so the round trip has to carry
  // them and cannot pass by giving profile values.
  conf.icmu_config.enc_spo_table[3] = 200;
  conf.can_bus_id = 9;
  vela::save_configuration_to_file(conf, path("k110.yaml"));
  const vela::vela_mc_conf_t loaded = vela::load_configuration_from_file(path("k110.yaml"));
  // Unit values travel with six decimals: 0.008204299 Wb comes back as 0.008204 Wb.
  EXPECT_EQ(loaded.motor_flux_linkage.value(), 0.008204f);
  // Only this member is adjusted to its rounded value; the comparison below is exact for the
  // others.
  conf.motor_flux_linkage = units::magnetic_flux::weber_t(0.008204f);
  EXPECT_EQ(loaded, conf);
  EXPECT_EQ(std::string(loaded.vela_name.data()), "k110");
}

// Loading by path alone starts from the declared defaults, while load_from_file() changes the
// record it is given. In both cases only pole_pairs becomes 14.
TEST_F(ConfigurationFileTest, MembersTheFileDoesNotNameKeepTheirValues) {
  write_text(path("pole_pairs.yaml"), "# only one member\npole_pairs: 14\n");
  vela::vela_mc_conf_t expected{};
  expected.pole_pairs = 14;
  EXPECT_EQ(vela::load_configuration_from_file(path("pole_pairs.yaml")), expected);

  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_330, "");
  expected = conf;
  expected.pole_pairs = 14;
  // Differs from the 14 in the file, so the load must really write the member.
  conf.pole_pairs = 3;
  vela::load_from_file(path("pole_pairs.yaml"), conf);
  EXPECT_EQ(conf, expected);
}

TEST_F(ConfigurationFileTest, SavingReplacesAnExistingFile) {
  // A long old text exposes a save that overwrites only the beginning: a tail of # characters
  // would remain.
  write_text(path("old.yaml"), std::string(100000, '#'));
  const vela::vela_mc_conf_t conf{};
  vela::save_configuration_to_file(conf, path("old.yaml"));
  EXPECT_EQ(read_text(path("old.yaml")), reflexio::to_yaml_string(conf));
}

TEST_F(ConfigurationFileTest, MissingFileDoesNotExist) {
  vela::vela_mc_conf_t conf{};
  // A value set beforehand shows that the failed load leaves the caller's record alone.
  conf.pole_pairs = 3;
  const std::string missing = path("missing.yaml");
  EXPECT_THAT([&] { vela::load_from_file(missing, conf); },
              ThrowsMessage<app_utils::Exception>(
                  testing::AllOf(HasSubstr("load_from_file():"), EndsWith(missing + " does not exist"))));
  EXPECT_EQ(conf.pole_pairs, 3);
}

TEST_F(ConfigurationFileTest, ReaderErrorsCountTheFilesLines) {
  write_text(path("bad.yaml"), "pole_pairs: 12\nthis line has no pair\ncan_bus_id: 4\n");
  vela::vela_mc_conf_t conf{};
  EXPECT_THAT([&] { vela::load_from_file(path("bad.yaml"), conf); },
              ThrowsMessage<app_utils::Exception>(HasSubstr("cannot parse a 'name: value' pair at line 2")));
  EXPECT_EQ(conf.pole_pairs, 12);  // read before the error
  EXPECT_EQ(conf.can_bus_id, 1);
}

// The text is checked before it is read: an error that quotes a line must be valid text itself.
TEST_F(ConfigurationFileTest, TextThatIsNotUtf8IsReportedWithItsLineBeforeAnythingIsRead) {
  // The fixed seed gives the same noise in every run, so the line on which the first bad byte
  // falls doesn't vary.
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  std::generate(noise.begin(), noise.end(), [&random] { return static_cast<char>(random()); });
  // Columns count from 1: "pole_pairs: " takes 12 bytes, so 0xFF stands at column 13. In the
  // second case "# caf" takes five, and 0xE9 at column 6 would need a continuation byte where a
  // space follows. Comment lines are checked like others.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# made by hand\npole_pairs: \xff\ncan_bus_id: 4\n", ": line 2 is not valid UTF-8 text (byte 0xFF at column 13)"},
      {"pole_pairs: 12\n# caf\xe9 settings\n", ": line 2 is not valid UTF-8 text (byte 0xE9 at column 6)"},
      {"pole_pairs: 12\n" + noise, ": line 2 is not valid UTF-8 text (byte 0x"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    write_text(path("bad.yaml"), text);
    vela::vela_mc_conf_t conf{};
    EXPECT_THAT([&] { vela::load_from_file(path("bad.yaml"), conf); },
                ThrowsMessage<app_utils::Exception>(HasSubstr(path("bad.yaml") + message)));
    // Unlike a parse error, bad encoding leaves the record untouched, even where a valid
    // pole_pairs line comes first.
    EXPECT_EQ(conf, vela::vela_mc_conf_t{});
  }
}

// Saving does not create missing folders.
TEST_F(ConfigurationFileTest, FileThatCannotBeCreatedIsReported) {
  const std::string unreachable = path("no_such_directory/conf.yaml");
  EXPECT_THAT([&] { vela::save_configuration_to_file(vela::vela_mc_conf_t{}, unreachable); },
              ThrowsMessage<app_utils::Exception>(EndsWith("cannot open " + unreachable + " for writing")));
  EXPECT_FALSE(std::filesystem::exists(unreachable));
}

// On Linux /dev/full can be opened but refuses every write as if the disk were full, which
// separates a write error from an open error.
TEST_F(ConfigurationFileTest, FileThatCannotBeWrittenIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  EXPECT_THAT([] { vela::save_configuration_to_file(vela::vela_mc_conf_t{}, "/dev/full"); },
              ThrowsMessage<app_utils::Exception>(EndsWith("failed writing /dev/full")));
}

// A write past a file-size limit fails as on a full disk: the file that was there stays whole,
// byte for byte, and nothing else is left in its folder.
TEST_F(ConfigurationFileTest, SaveThatFailsMidwayLeavesTheFileItWouldReplace) {
  const vela::vela_mc_conf_t good = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_330, "good");
  vela::save_configuration_to_file(good, path("conf.yaml"));
  const std::string before = read_text(path("conf.yaml"));
  const vela::vela_mc_conf_t other = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "other");
  std::string message;
  {
    // A quarter of the old file's size makes the write stop partway. The limit ends with this
    // block, and the message is kept until then so that the checks run without it.
    const vela_test::FileSizeLimit limit(before.size() / 4);
    message = vela_test::thrown_message([&] { vela::save_configuration_to_file(other, path("conf.yaml")); });
  }
  EXPECT_THAT(message, EndsWith("failed writing " + path("conf.yaml")));
  EXPECT_EQ(read_text(path("conf.yaml")), before);
  // A default-constructed directory iterator marks the end, so the distance is the number of
  // entries: conf.yaml alone, with no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
}

// The text replaces the file's whole, and the file keeps its permission bits.
TEST_F(ConfigurationFileTest, SaveOverAFileReplacesItWholeWithItsPermissions) {
  write_text(path("conf.yaml"), std::string(10000, '#'));
  ::chmod(path("conf.yaml").c_str(), 0640);
  const vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_T_110, "t110");
  vela::save_configuration_to_file(conf, path("conf.yaml"));
  EXPECT_EQ(read_text(path("conf.yaml")), reflexio::to_yaml_string(conf));
  // These bits are 0640. Under the common umask of 022 a newly created file would get 0644, so the
  // mode has to come from the replaced file.
  EXPECT_EQ(std::filesystem::status(path("conf.yaml")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

TEST_F(ConfigurationFileTest, FileThatCannotBeReadIsReported) {
  // A directory gets past the checks that turn away pipes and devices, and fails only once its
  // contents are read, hence a different message.
  std::filesystem::create_directory(path("directory.yaml"));
  vela::vela_mc_conf_t conf{};
  EXPECT_THAT([&] { vela::load_from_file(path("directory.yaml"), conf); },
              ThrowsMessage<app_utils::Exception>(EndsWith("failed reading " + path("directory.yaml"))));
  EXPECT_EQ(conf, vela::vela_mc_conf_t{});
}

// The open of a pipe blocks until a writer comes, and /dev/zero never ends.
TEST_F(ConfigurationFileTest, PipesAndDevicesAreNotRead) {
  const std::string pipe = path("pipe.yaml");
  // Nothing ever opens the writing end, so a loader that opened this pipe would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& file : {pipe, std::string("/dev/zero")}) {
    SCOPED_TRACE(file);
    vela::vela_mc_conf_t conf{};
    EXPECT_THAT([&] { vela::load_from_file(file, conf); },
                ThrowsMessage<app_utils::Exception>(EndsWith(file + " is not a regular file")));
    EXPECT_EQ(conf, vela::vela_mc_conf_t{});
  }
}

// Covers the error between the type check and the read. Removing read permission would not do for
// this, as root can open such a file anyway.
TEST_F(ConfigurationFileTest, FileThatCannotBeOpenedIsReported) {
  // A socket exists in the file system but cannot be opened as a file, whoever asks.
  const std::string socket_path = path("socket.yaml");
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path field of a socket address is short, so a long temporary directory stops the test here
  // instead of overrunning the copy below. Strictly less leaves room for the terminating zero that
  // the zeroed address already holds.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder. Closing the descriptor does not
  // remove it; the fixture's destructor does.
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  vela::vela_mc_conf_t conf{};
  EXPECT_THAT([&] { vela::load_from_file(socket_path, conf); },
              ThrowsMessage<app_utils::Exception>(EndsWith("cannot open " + socket_path + " for reading")));
  ::close(socket);
}

}  // namespace
