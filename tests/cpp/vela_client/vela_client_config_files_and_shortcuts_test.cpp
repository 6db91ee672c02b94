// The actuator client's configuration files (names with the local time, the header lines,
// unwritable paths) and its single-parameter shortcuts: position reference, multi-turn
// setting, encoder offset detection, iC-MU calibration, and node-id moves behind a gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app_utils/reflexio_yaml.h"
#include "live_data_test_support.h"
#include "test_support/file_size_limit.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::ClientLiveData;
using testing::Packet;
using testing::text_bytes;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Conf = vela_mc_conf_t;

// Saves, loads and single-parameter calls run against a fake device and a clock the tests set by
// hand, so file names, file text and packets can be compared exactly. ConfigurationFiles puts that
// clock on a fixed local time and works in a scratch folder, from which contents_of reads the
// results back. The shortcut tests script the node's replies first, make the call, then compare
// its result and the packets the device received. The gateway fixture builds its own device, hub
// and client, since it needs two nodes and a scan before the first call.
std::string contents_of(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConfigurationFiles : public ClientLiveData {
 protected:
  void SetUp() override {
    ClientLiveData::SetUp();
    // The hub's clock at 2023-03-05 14:07:09.4 local time.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 2 stand for March 2023.
    local.tm_year = 2023 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 9;
    // A negative tm_isdst lets mktime work out whether summer time applies, so the stamp does not
    // depend on the host's time zone.
    local.tm_isdst = -1;
    // The 400 ms show that a stamp drops the fraction: 14:07:09.4 gives 140709 in the expected
    // names.
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 400ms;
    // Advancing by the difference lands the clock on `at` from whatever time it started.
    clock.advance(at - clock.current());
    dir = testing::scratch_folder();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Used as a plain prefix (dir + "conf"), so it has to end with a path separator.
  std::string dir;
};

TEST_F(ConfigurationFiles, AFileNameGetsTheLocalTimeAndTheFileTwoHeaderLines) {
  Conf conf;
  conf.speed_kp = 0.5F;
  const reflexio::reflexio_view<const Conf> view{{}, &conf};
  // The name written can differ from the path asked for, so the returned name is the one to open.
  const std::string name = client->save_config(view, dir + "conf");
  EXPECT_EQ(name, dir + "conf.20230305_140709.yaml");
  EXPECT_EQ(contents_of(name),
            "# 20230305_140709\n# vela_mc-1.2.0-stm32h723|GCC 10.3\n" + reflexio::to_yaml_string(view));
  EXPECT_THAT(contents_of(name), HasSubstr("\nspeed_kp: 0.5\n"));
}

// A path is kept as it stands when it ends in ".yaml", compared by case, and has at least 5
// characters; otherwise the stamp and ".yaml" are appended. So "a.YAML" and the 4 characters
// "yaml" both get a stamp.
TEST_F(ConfigurationFiles, OnlyAYamlNameLongerThanFourCharactersIsKept) {
  const Conf conf;
  const reflexio::reflexio_view<const Conf> view{{}, &conf};
  struct Case {
    std::string path;
    std::string name;
  };
  // Relative names, in the test's folder: ".yaml" alone is 5 characters.
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working directory belongs to the whole process: it is put back below, before TearDown
  // removes this folder.
  std::filesystem::current_path(dir);
  for (const Case& c : {Case{"conf.yaml", "conf.yaml"}, Case{"a.YAML", "a.YAML.20230305_140709.yaml"},
                        Case{".yaml", ".yaml"}, Case{"yaml", "yaml.20230305_140709.yaml"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(client->save_config(view, c.path), c.name);
    EXPECT_TRUE(std::filesystem::exists(dir + c.name));
  }
  std::filesystem::current_path(previous);
}

TEST_F(ConfigurationFiles, AViewsMaskLeavesMembersOutOfTheFile) {
  const Conf conf;
  // A set bit excludes a member, and make_vars_mask sets every bit but those of the members it is
  // given, so the file holds just these two.
  const reflexio::reflexio_view<const Conf> view{Conf::make_vars_mask(&Conf::speed_kp, &Conf::can_bus_id), &conf};
  const std::string name = client->save_config(view, dir + "two.yaml");
  // The default speed_kp, 0.05, has no exact float, and nine significant digits write it as
  // 0.050000001; nine are enough to read the same float back.
  EXPECT_EQ(contents_of(name), "# 20230305_140709\n# vela_mc-1.2.0-stm32h723|GCC 10.3\nspeed_kp: 0.050000001\ncan_bus_id: 1\n");
}

TEST_F(ConfigurationFiles, AFileThatCannotBeWrittenIsReportedWithItsName) {
  const Conf conf;
  // The folder is not created on the way, and the error gives the stamped name, not the path that
  // was passed.
  const std::string missing_dir = dir + "no_such_dir/conf";
  EXPECT_EQ(thrown_message([&] { client->save_config({{}, &conf}, missing_dir); }),
            "cannot open the configuration file " + missing_dir + ".20230305_140709.yaml for writing");
}

// A write past a file-size limit fails as on a full disk: the file that was there stays whole.
TEST_F(ConfigurationFiles, ASaveThatFailsMidwayLeavesTheFileItWouldReplace) {
  Conf conf;
  const std::string name = client->save_config({{}, &conf}, dir + "conf.yaml");
  const std::string before = contents_of(name);
  // The second save must differ from the first, or an overwritten file would look the same as an
  // untouched one.
  conf.speed_kp = 0.5F;
  std::string message;
  {
    // A quarter of the old size makes the write fail after it has begun. The limit lives in this
    // block only, so the checks after it run without it.
    const vela_test::FileSizeLimit limit(before.size() / 4);
    message = thrown_message([&] { client->save_config({{}, &conf}, name); });
  }
  EXPECT_EQ(message, "failed writing the configuration file " + name);
  EXPECT_EQ(contents_of(name), before);
  // One entry means that the failed save left no partial file beside the old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

// The system would read and write the file named up to the NUL: "victim", whether it exists
// or not. Both are refused before anything is opened, and before a name is stamped.
TEST_F(ConfigurationFiles, APathWithANulByteIsRefusedBeforeAnythingIsOpened) {
  const Conf conf;
  const Conf editor = client->editor_configuration();
  // The explicit lengths keep the NUL in the string: 6 + 1 + 5 = 12 and 6 + 1 = 7. The first path
  // ends in ".yaml" and would keep its name, the second would be stamped.
  for (const std::string& path : {dir + std::string("victim\0.yaml", 12), dir + std::string("victim\0", 7)}) {
    SCOPED_TRACE(path);
    // The error writes the NUL as the two characters \0. The 7 skips "victim" and the NUL, which
    // leaves ".yaml" or nothing.
    const std::string shown = dir + "victim\\0" + path.substr(dir.size() + 7);
    EXPECT_EQ(thrown_message([&] { client->save_config({{}, &conf}, path); }), "the path " + shown + " has a NUL byte");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);
    // From here the cut-off name exists, with a speed_kp that would show in the editor if the load
    // read it, and a text that would be lost if the save wrote it.
    std::ofstream(dir + "victim") << "speed_kp: 2\n";
    EXPECT_EQ(thrown_message([&] { client->load_editor_config(path); }), "the path " + shown + " has a NUL byte");
    EXPECT_EQ(client->editor_configuration(), editor);
    EXPECT_EQ(thrown_message([&] { client->save_config({{}, &conf}, path); }), "the path " + shown + " has a NUL byte");
    EXPECT_EQ(contents_of(dir + "victim"), "speed_kp: 2\n");
    // The next path starts from an empty folder again, which its count of 0 entries relies on.
    std::filesystem::remove(dir + "victim");
  }
}

TEST_F(ConfigurationFiles, AVerboseSaveLogsTheAbsolutePath) {
  const Conf conf;
  client->set_verbose(true);
  ::testing::internal::CaptureStdout();
  const std::string name = client->save_config({{}, &conf}, dir + "logged.yaml");
  const std::string log = ::testing::internal::GetCapturedStdout();
  client->set_verbose(false);
  EXPECT_THAT(log, HasSubstr("saved config to: " + std::filesystem::absolute(name).string() + "\n"));
}

class Shortcuts : public ClientLiveData {};

TEST_F(Shortcuts, ThePositionZeroIsTakenOrSet) {
  // The byte after 251 is the status, 0 for success, and the float behind it does not disturb the
  // result. In the requests the second byte is the storage flag, and 90 degrees is the float
  // 0x42B40000, sent low byte first.
  set_replies(251, {cat(bytes({251, 0}), testing::f32(12.0F))});
  EXPECT_TRUE(client->reset_position_zero(true));
  EXPECT_TRUE(client->push_position_zero(units::angle::degree_t(90.0F), false));
  EXPECT_THAT(received(2), ElementsAre(bytes({0xFB, 0x01}), bytes({0xFB, 0x00, 0x00, 0x00, 0xB4, 0x42})));
  set_replies(251, {bytes({251, 1})});
  EXPECT_FALSE(client->reset_position_zero(false));
}

TEST_F(Shortcuts, ThePositionZeroAndTheNodeIdBecomeStaleInTheStoragesTheyChange) {
  const std::size_t zero = Conf::member_index(&Conf::position_zero);
  // 484 zero bytes are the values of a whole record, so the two pulls leave no stale member in
  // either storage and the bits counted below come from the shortcuts alone.
  set_replies(14, {cat(bytes({14}), Packet(484))});
  client->pull_configuration(false, {});
  client->pull_configuration(true, {});
  set_replies(251, {bytes({251, 0})});
  client->push_position_zero(units::angle::degree_t(10.0F), false);
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).test(zero));
  EXPECT_FALSE(client->get_stale_mc_configuration_mask(true).test(zero));
  client->reset_position_zero(true);
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).test(zero));
  EXPECT_EQ(client->get_stale_mc_configuration_mask(false).count(), 1U);
  EXPECT_EQ(client->get_stale_mc_configuration_mask(true).count(), 1U);
}

TEST_F(Shortcuts, TheMultiTurnSettingIsOneSingleParameter) {
  // In a pull's answer the byte is the value, so 0 reads as false; in the answer to a push it is
  // the status, so 0 reads as true.
  set_replies(252, {bytes({252, 1})});
  EXPECT_TRUE(client->pull_multi_turn_position(false));
  set_replies(252, {bytes({252, 0})});
  EXPECT_FALSE(client->pull_multi_turn_position(true));
  set_replies(253, {bytes({253, 0})});
  EXPECT_TRUE(client->push_multi_turn_position(true, false));
  EXPECT_THAT(received(3), ElementsAre(bytes({252, 0, 111}), bytes({252, 1, 111}), bytes({253, 0, 111, 1})));
  // Another length or byte is another question's answer (a late one, say).
  const std::pair<Packet, std::string> refused[] = {
      {bytes({252}), "the answer fc is no use_multi_turn_position, which comes as 1 byte"},
      {bytes({252, 1, 0}), "the answer fc10 is no use_multi_turn_position, which comes as 1 byte"},
      {bytes({252, 7}), "the answer fc7 is no use_multi_turn_position, which is one byte, 0 or 1"},
  };
  // The error prints the whole answer in hex without leading zeros: 252, 1, 0 becomes fc10.
  for (const auto& [reply, error] : refused) {
    set_replies(252, {reply});
    EXPECT_EQ(thrown_message([&] { client->pull_multi_turn_position(false); }), error);
  }
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).all()) << "the stale masks are not touched";
}

TEST_F(Shortcuts, TheEncoderOffsetDetectionRunsOnTheConsole) {
  // The wait is measured on the manual clock, so something has to move it while the call blocks;
  // the call with 0 ms below needs no such help.
  EXPECT_TRUE(with_clock_running([&] { return client->run_encoder_offset_detection(100ms); }))
      << "the fake's console answers one line";
  EXPECT_TRUE(client->run_encoder_offset_detection(0ms));
  EXPECT_THAT(received(2), ::testing::Each(cat(bytes({21}), text_bytes("track_hfi 100 1"), bytes({0}))));
}

TEST_F(Shortcuts, TheIcmuCalibrationIsRefusedWithoutSendingAnything) {
  for (const bool manual : {false, true}) {
    EXPECT_EQ(thrown_message([&] { client->calibrate_icmu_encoder(2.5F, manual, !manual); }),
              "ICMU encoder feature is not present in this build");
  }
  EXPECT_EQ(device.port().received_count(), 0U);
}

TEST_F(Shortcuts, VerboseShortcutsLogTheirArguments) {
  set_replies(13, {bytes({13, 0})});
  set_replies(251, {bytes({251, 0})});
  set_replies(253, {bytes({253, 0})});
  client->set_verbose(true);
  ::testing::internal::CaptureStdout();
  // The single reply set for 13 serves this call and the speed gains, since both are configuration
  // pushes.
  client->push_max_current(units::current::ampere_t(8.0F));
  client->push_speed_pid(0.5F, units::frequency::hertz_t(2.0F), units::time::second_t(0.125F));
  client->push_position_zero(units::angle::degree_t(90.0F), false);
  client->push_multi_turn_position(true, false);
  const std::string log = ::testing::internal::GetCapturedStdout();
  client->set_verbose(false);
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::push_max_current 8 A\n"));
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::push_speed_pid 0.5 2 Hz 0.125 s\n"));
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::push_position_zero 90 deg false\n"));
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::push_multi_turn_position true false\n"));
}

// Behind a gateway with nodes 3 and 6; the client addresses node 3.
class ShortcutsBehindGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scan waits on the manual clock, which drive_scan moves while connect runs. Its packets
    // are then cleared, so a test counts only its own.
    ASSERT_TRUE(testing::drive_scan(*fixture.hub, *fixture.clock, 2, [this] { return client->connect(); }));
    device.port().clear_received();
  }

  // The order of these members matters: the fixture is built on the device and the client on the
  // fixture's hub, and they are destroyed in reverse.
  testing::FakeVela device{1, {testing::FakeNode(3), testing::FakeNode(6)}};
  testing::HubOnFake fixture{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 3);
};

TEST_F(ShortcutsBehindGateway, APushOfTheCanIdWaitsForTheNewIdAndMovesTheClientsEntry) {
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    // Behind the gateway a packet starts with 34 and the node id, so the command is the third
    // byte.
    if (packet.size() > 3 && packet[2] == std::byte{13}) {
      return std::vector<Packet>{bytes({34, 7, 13, 0})};  // the node answers from its new id
    }
    return std::nullopt;
  });
  Conf conf;
  conf.can_bus_id = 7;
  EXPECT_TRUE(client->push_configuration(conf, true, {}));
  EXPECT_EQ(client->get_node_id(), 7);
  EXPECT_TRUE(fixture.hub->has_client(7));
  EXPECT_FALSE(fixture.hub->has_client(3)) << "no entry stays under the old id";
  const std::vector<Packet> sent = device.port().received();
  ASSERT_EQ(sent.size(), 1U);
  // 487 bytes of a whole push plus the 2 bytes of the wrapping. The request still goes to the old
  // id, 3, as its second byte shows.
  EXPECT_EQ(sent[0].size(), 489U) << "wrapped: within the hub's limit of 506";
  EXPECT_EQ(Packet(sent[0].begin(), sent[0].begin() + 5), bytes({34, 3, 13, 1, 0}));
}

TEST_F(ShortcutsBehindGateway, PushingTheNodeIdMovesTheNodeAndTheClient) {
  EXPECT_TRUE(client->push_node_id(9));
  EXPECT_EQ(client->get_node_id(), 9);
  EXPECT_TRUE(fixture.hub->has_client(9));
  EXPECT_FALSE(fixture.hub->has_client(3));
  const std::size_t id = Conf::member_index(&Conf::can_bus_id);
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).test(id));
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).test(id));
  // The fake has moved too: an answer here means that the client's new id and the node's agree.
  EXPECT_EQ(client->pull_version(100ms), "vela_mc-1.2.0-stm32h723|GCC 10.3") << "the node answers at its new id";
}

}  // namespace
}  // namespace vela
