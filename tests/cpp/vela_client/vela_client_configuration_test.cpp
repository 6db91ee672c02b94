// The actuator client's configuration transfer: push and pull requests with their exclusion
// masks, replies cut short, the stale masks and caches, the editor configuration, storing and
// clearing on the node, and the check for changes not stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "app_utils/serial_mask.h"
#include "live_data_test_support.h"
#include "refusal_texts.h"
#include "test_support/thrown_message.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::FakeNode;
using testing::ClientLiveData;
using testing::Packet;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Conf = vela_mc_conf_t;
using mask_t = VelaClient::config_mask_t;

// Configuration requests are checked byte by byte against a scripted node, together with what the
// client remembers afterwards. A push is command 13, a store flag, a mask block and the values of
// the members not excluded; a pull is command 14 and the flag, with a mask block only if something
// is excluded. The helpers build these parts, and the fixture accepts every push until a test
// scripts another reply. Each storage, RAM (false) and flash (true), has its own stale mask and
// cache, which the tests follow through pulls, pushes and clears. The last part covers client ids
// that follow the node, and files read into the editor.
constexpr int kSetConf = 13;
constexpr int kGetConf = 14;

// A configuration whose first members differ from the defaults.
Conf changed_configuration() {
  Conf conf;
  conf.phase_current_max = units::current::ampere_t(8.0F);
  conf.supply_current_max = units::current::ampere_t(3.5F);
  conf.board_temp_limit_soft = units::temperature::celsius_t(70.0F);
  conf.speed_kp = 0.25F;
  conf.can_bus_id = 9;
  return conf;
}

// Gives the values as they travel, without the excluded members. The buffer is sized with the same
// mask that fills it; an empty mask gives the 484 bytes of the whole record.
Packet value_bytes(const Conf& conf, const mask_t& mask = {}) {
  Packet values(reflexio::serial_size<Conf>(mask));
  reflexio::to_bytes(conf, values, mask);
  return values;
}

// Builds the mask block of a request that keeps only the given members: a length byte, 17, then 17
// mask bytes with the lowest member in the lowest bit. Members 76 to 78 are bits 4 to 6 of mask
// byte 9 (76 = 9 * 8 + 4), so that byte is 0x8F and the others stay full.
Packet all_excluded_but(std::initializer_list<std::size_t> members) {
  mask_t mask;
  mask.set();
  for (const std::size_t member : members) {
    mask.reset(member);
  }
  Packet block{std::byte{17}};
  block.resize(18);
  app_utils::serial::mask_to_bytes(mask, std::span(block).subspan(1));
  return block;
}

class Configuration : public ClientLiveData {
 protected:
  void SetUp() override {
    ClientLiveData::SetUp();
    // Status 0 accepts a push. A test that wants a refusal or a short reply sets its own for the
    // same command.
    set_replies(kSetConf, {bytes({kSetConf, 0})});
  }

  // The node answers GetVelaConf with these value bytes.
  void answer_pulls_with(const Packet& values) { set_replies(kGetConf, {cat(bytes({kGetConf}), values)}); }
};

TEST_F(Configuration, APushOfTheWholeRecordIsTheStoreFlagAnEmptyMaskBlockAndEveryValue) {
  const Conf conf = changed_configuration();
  EXPECT_TRUE(client->push_configuration(conf, true, {}));
  const std::vector<Packet> sent = received(1);
  ASSERT_EQ(sent.size(), 1U);
  // Command, store flag and the mask length 0 make 3 bytes, and the values 484. A push sends the
  // length even when nothing is excluded, unlike a pull.
  EXPECT_EQ(sent[0].size(), 487U);
  EXPECT_EQ(sent[0], cat(bytes({0x0D, 0x01, 0x00}), value_bytes(conf)));
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).all());
}

TEST_F(Configuration, APushExcludingEveryMemberIsTheMaskAlone) {
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store);
    // Without this the second round would find the first round's packet as well.
    device.port().clear_received();
    mask_t everything;
    everything.set();
    EXPECT_TRUE(client->push_configuration(Conf{}, store, everything));
    Packet expected = bytes({0x0D, store ? 1 : 0, 0x11});
    expected.insert(expected.end(), 16, std::byte{0xFF});
    // The record has 129 members: 16 full mask bytes cover 128 and the last one takes a single
    // bit. No value follows.
    expected.push_back(std::byte{0x01});
    EXPECT_THAT(received(1), ElementsAre(expected));
  }
}

TEST_F(Configuration, TheMaxCurrentShortcutPushesOneMemberToTheLiveConfiguration) {
  EXPECT_TRUE(client->push_max_current(units::current::ampere_t(8.0F)));
  // 0xEF has only bit 4 clear, so member 4 alone is sent. Its value ends the packet: 8.0 is the
  // float 0x41000000, low byte first.
  Packet expected = bytes({0x0D, 0x00, 0x11, 0xEF});
  expected.insert(expected.end(), 15, std::byte{0xFF});
  expected.insert(expected.end(), {std::byte{0x01}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x41}});
  EXPECT_THAT(received(1), ElementsAre(expected));
}

TEST_F(Configuration, TheSpeedGainsGoInMemberOrderAndBecomeStale) {
  const mask_t gains = Conf::make_vars_mask(&Conf::speed_kp, &Conf::speed_ki, &Conf::speed_kd);
  answer_pulls_with(value_bytes(Conf{}, gains));
  // All members are stale in a new client, so without this pull the last check would hold even if
  // the push marked nothing.
  client->pull_configuration(false, gains);  // fresh first
  ASSERT_FALSE(client->has_stale_mc_configuration(false, gains));
  device.port().clear_received();
  EXPECT_TRUE(client->push_speed_pid(0.5F, units::frequency::hertz_t(2.0F), units::time::second_t(0.125F)));
  const Packet sent = received(1).at(0);
  // 20 bytes are the command, the store flag and the 18-byte mask block; 12 are the three floats.
  EXPECT_EQ(sent.size(), 20U + 12U);
  EXPECT_EQ(sent, cat(bytes({13, 0}), all_excluded_but({76, 77, 78}), testing::f32(0.5F), testing::f32(2.0F),
                      testing::f32(0.125F)));
  EXPECT_TRUE(client->has_stale_mc_configuration(false, gains));
}

TEST_F(Configuration, PullRequestsCarryTheMaskBlockOnlyWhenAMemberIsExcluded) {
  const Conf conf = changed_configuration();
  answer_pulls_with(value_bytes(conf));
  Conf pulled;
  client->pull_configuration(pulled, true, {});
  EXPECT_EQ(pulled, conf);
  // The reply carries no mask, only the 4 bytes of speed_kp. The client has to read it with the
  // mask it asked with, or the value would land in the first member.
  answer_pulls_with(value_bytes(conf, Conf::make_vars_mask(&Conf::speed_kp)));
  Conf one;
  client->pull_configuration(one, false, Conf::make_vars_mask(&Conf::speed_kp));
  EXPECT_EQ(one.speed_kp, 0.25F);
  EXPECT_EQ(one.phase_current_max, Conf{}.phase_current_max) << "excluded members keep their values";
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({14, 1}), cat(bytes({14, 0}), all_excluded_but({76}))));
}

TEST_F(Configuration, ASpeedGainPullReturnsTheGainsAndOnlyMarksThemFresh) {
  Conf conf;
  conf.speed_kp = 0.5F;
  conf.speed_ki = units::frequency::hertz_t(2.0F);
  conf.speed_kd = units::time::second_t(0.125F);
  const mask_t gains = Conf::make_vars_mask(&Conf::speed_kp, &Conf::speed_ki, &Conf::speed_kd);
  answer_pulls_with(value_bytes(conf, gains));
  const auto [kp, ki, kd] = client->pull_speed_pid();
  EXPECT_EQ(kp, 0.5F);
  EXPECT_EQ(ki, units::frequency::hertz_t(2.0F));
  EXPECT_EQ(kd, units::time::second_t(0.125F));
  // A set bit is a stale member, and this mask has every bit set but those of the three gains:
  // they became fresh and nothing else did.
  EXPECT_EQ(client->get_stale_mc_configuration_mask(false), gains);
  EXPECT_FALSE(client->did_load_vela_configuration(false)) << "the caches are not touched";
  EXPECT_THAT(received(1), ElementsAre(cat(bytes({14, 0}), all_excluded_but({76, 77, 78}))));
}

TEST_F(Configuration, AReplyEndingBetweenMembersKeepsWhatCameAndRaisesThePartialError) {
  const Conf conf = changed_configuration();
  const Packet whole = value_bytes(conf);
  // The first 61 bytes end exactly behind supply_current_max, so the next member,
  // board_temp_limit_soft, finds no byte at all. That is taken for a record with fewer members,
  // not for a damaged one.
  answer_pulls_with(Packet(whole.begin(), whole.begin() + 61));  // members 0 to 18

  // Pulling into the caller's record passes on the reader's own error and leaves the masks alone,
  // though the members that came are already filled in. The cached pull below wraps the error and
  // updates cache, masks and history before it raises.
  Conf direct;
  EXPECT_EQ(thrown_message([&] { client->pull_configuration(direct, false, {}); }),
            "board_temp_limit_soft: no data left for deserialization of vela::vela_mc_conf_t");
  EXPECT_EQ(direct.supply_current_max, conf.supply_current_max);
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).all()) << "unchanged when the pull raises";

  // The text carries the reader's whole error, location and trace included, after its own.
  std::string error;
  try {
    client->pull_vela_configuration(false, {});
  } catch (const app_utils::Exception& raised) {
    // The whole text is wanted here, with its location and trace, so it is searched for parts and
    // not compared as a whole.
    error = raised.what();
  }
  EXPECT_THAT(error, HasSubstr("\n configuration was only partially deserialized - that can be resolved with an "
                               "actuator software update.\nDetails: "));
  EXPECT_THAT(error, HasSubstr("\n board_temp_limit_soft: no data left for deserialization of vela::vela_mc_conf_t"));
  const auto cache = client->vela_configuration(false);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->phase_current_max, conf.phase_current_max);
  EXPECT_EQ(cache->board_temp_limit_soft, Conf{}.board_temp_limit_soft);
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).none()) << "every requested member counts as fresh";
  const auto history = client->get_configuration_history();
  ASSERT_EQ(history.size(), 1U);
  // The history entry points to the cache's own record and is no copy of it.
  EXPECT_EQ(history[0].configuration, cache);
  EXPECT_FALSE(history[0].stored);
  EXPECT_EQ(history[0].time, clock.current());
}

TEST_F(Configuration, AReplyEndingInsideAMemberRaisesTheCorruptionError) {
  const Packet whole = value_bytes(changed_configuration());
  // board_temp_limit_soft takes bytes 61 to 64, so 65 are needed and 63 leave it half read. Unlike
  // an end between members, this adds nothing to the history, even through the cached pull.
  answer_pulls_with(Packet(whole.begin(), whole.begin() + 63));
  const std::string expected =
      "board_temp_limit_soft: not enough data for deserialization of vela::vela_mc_conf_t required 65 bytes, found 63";
  Conf direct;
  EXPECT_EQ(thrown_message([&] { client->pull_configuration(direct, false, {}); }), expected);
  EXPECT_EQ(direct.supply_current_max, changed_configuration().supply_current_max);
  EXPECT_EQ(thrown_message([&] { client->pull_vela_configuration(true, {}); }), expected);
  EXPECT_TRUE(client->get_configuration_history().empty());
}

TEST_F(Configuration, AReplyEndingInsideANestedRecordNamesTheConfigurationsMember) {
  const std::size_t icmu = Conf::member_index(&Conf::icmu_config);
  const Packet whole = value_bytes(Conf{});
  std::size_t offset = 0;
  // Adds up the sizes of the members ahead of icmu_config to find where it starts. The reply then
  // ends 10 bytes into its 24, and the error counts both from the start of the record.
  for (std::size_t i = 0; i < icmu; ++i) {
    offset += Conf::s_member_var_register[i]->serial_size();
  }
  answer_pulls_with(Packet(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(offset + 10)));
  Conf pulled;
  EXPECT_EQ(thrown_message([&] { client->pull_configuration(pulled, false, {}); }),
            "icmu_config: not enough data for deserialization of vela::vela_mc_conf_t required " +
                std::to_string(offset + 24) + " bytes, found " + std::to_string(offset + 10));
}

TEST_F(Configuration, StaleMasksFollowPullsPushesAndClears) {
  const mask_t gains = Conf::make_vars_mask(&Conf::speed_kp, &Conf::speed_ki, &Conf::speed_kd);
  EXPECT_TRUE(client->has_stale_mc_configuration(false, gains)) << "all stale once built";
  answer_pulls_with(value_bytes(Conf{}, gains));
  // The exclusion mask limits what becomes fresh: only the three gains do, as the two checks below
  // tell apart.
  client->pull_configuration(false, gains);
  EXPECT_FALSE(client->has_stale_mc_configuration(false, gains));
  EXPECT_TRUE(client->has_stale_mc_configuration(false, {})) << "the other members are still stale";
  EXPECT_TRUE(client->push_configuration(Conf{}, true, Conf::make_vars_mask(&Conf::speed_kp)));
  EXPECT_FALSE(client->has_stale_mc_configuration(false, gains)) << "a flash push leaves the RAM cache alone";
  // One stale member among those asked about is enough: only speed_ki was pushed to RAM, and the
  // question about all three gains turns true.
  EXPECT_TRUE(client->push_configuration(Conf{}, false, Conf::make_vars_mask(&Conf::speed_ki)));
  EXPECT_TRUE(client->has_stale_mc_configuration(false, gains));

  answer_pulls_with(value_bytes(Conf{}));
  client->pull_vela_configuration(true, {});
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).none());
  set_replies(245, {bytes({245, 0})});
  // A successful clear changes what flash holds, so everything pulled from it a moment ago counts
  // as stale again.
  EXPECT_TRUE(client->clear_configuration());
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).all());
}

TEST_F(Configuration, CachesArePulledPushedBackAndRebasedOntoTheEditor) {
  // Neither call can work before a pull of that storage, as there is no cached record to send or
  // copy from; both raise instead of using defaults.
  EXPECT_EQ(thrown_message([&] { client->push_vela_configuration(false); }),
            "on-board configuration has not been loaded - pull_configuration() of that storage loads it");
  EXPECT_EQ(thrown_message([&] { client->rebase_editor_configuration(false, {}); }),
            "on-board configuration has not been loaded - pull_configuration() of that storage loads it");
  EXPECT_EQ(client->vela_configuration(false), nullptr);

  const Conf conf = changed_configuration();
  answer_pulls_with(value_bytes(conf));
  client->pull_vela_configuration(false, {});
  const auto cache = client->vela_configuration(false);
  client->pull_vela_configuration(false, {});
  EXPECT_EQ(client->vela_configuration(false), cache) << "later pulls fill the same record";
  EXPECT_EQ(*cache, conf);
  EXPECT_TRUE(client->did_load_vela_configuration(false));
  EXPECT_FALSE(client->did_load_vela_configuration(true));
  // Each pull adds an entry, even though both filled the same record.
  EXPECT_EQ(client->get_configuration_history().size(), 2U);

  // The mask keeps phase_current_max only. The editor's other members stay as they were, which the
  // untouched supply_current_max shows.
  client->rebase_editor_configuration(false, Conf::make_vars_mask(&Conf::phase_current_max));
  EXPECT_EQ(client->editor_configuration().phase_current_max, conf.phase_current_max);
  EXPECT_EQ(client->editor_configuration().supply_current_max, Conf{}.supply_current_max);

  device.port().clear_received();
  EXPECT_TRUE(client->push_vela_configuration(false));
  EXPECT_TRUE(client->push_editor_configuration(true));
  const std::vector<Packet> sent = received(2);
  EXPECT_EQ(sent[0], cat(bytes({13, 0, 0}), value_bytes(conf)));
  EXPECT_EQ(sent[1], cat(bytes({13, 1, 0}), value_bytes(client->editor_configuration())));
}

TEST_F(Configuration, PersistAndClearReportTheNodesStatus) {
  set_replies(245, {bytes({245, 1})});
  // Storing the live configuration is command 13 with the store flag and nothing behind it,
  // neither mask block nor values. That is why the reply set for pushes answers it too.
  EXPECT_TRUE(client->persist_vela_local_configuration());
  EXPECT_FALSE(client->clear_configuration());
  set_replies(kSetConf, {bytes({kSetConf})});
  EXPECT_FALSE(client->persist_vela_local_configuration()) << "too short to carry a status";
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({13, 1}), bytes({245}), bytes({13, 1})));
}

TEST_F(Configuration, ClearingWaitsTwoSecondsForTheNode) {
  // The two seconds pass on the manual clock, so the error has to be caught inside the function
  // that runs while the clock moves.
  const std::string error =
      with_clock_running([this] { return thrown_message([this] { client->clear_configuration(); }); });
  EXPECT_THAT(error, HasSubstr("timed out waiting for ClearConf after 2s"));
}

TEST_F(Configuration, VolatileChangesAreTheFifthByteOfTheSessionReply) {
  // The flag is the byte at index 4, counting the command as index 0. A reply of four bytes ends
  // before it and raises instead of reading as false.
  set_replies(244, {bytes({244, 0x34, 0x12, 4, 1})});
  EXPECT_TRUE(client->vela_has_volatile_changes());
  set_replies(244, {bytes({244, 0x34, 0x12, 4, 0})});
  EXPECT_FALSE(client->vela_has_volatile_changes());
  set_replies(244, {bytes({244, 0x34, 0x12, 4})});
  EXPECT_EQ(thrown_message([&] { client->vela_has_volatile_changes(); }), "exceeding buffer capacity");

  // With no reply at all the call does not raise: it prints a hint to stderr and returns false,
  // the same result as for a node without changes.
  set_replies(244, {});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(with_clock_running([this] { return client->vela_has_volatile_changes(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "The connexion is still active but the board does not respond.\nIs the actuator still connected ?\n");
}

TEST_F(Configuration, AConfigurationPushThatMovesTheNodeMovesTheClient) {
  Conf conf;
  conf.can_bus_id = 7;
  // The refusal comes first, while the client is still on 4: a status other than 0 must leave its
  // id alone. Once accepted, the client's entry in the hub moves from 4 to 7, so the old id names
  // no client.
  set_replies(kSetConf, {bytes({kSetConf, 1})});
  EXPECT_FALSE(client->push_configuration(conf, false, {}));
  EXPECT_EQ(client->get_node_id(), 4) << "refused: the client stays";
  set_replies(kSetConf, {bytes({kSetConf, 0})});
  EXPECT_TRUE(client->push_configuration(conf, false, {}));
  EXPECT_EQ(client->get_node_id(), 7);
  EXPECT_TRUE(hub.has_client(7));
  EXPECT_FALSE(hub.has_client(4));
  EXPECT_TRUE(client->push_configuration(conf, false, Conf::make_vars_mask(&Conf::speed_kp)));
  EXPECT_EQ(client->get_node_id(), 7);
}

// The requests that restart the node (or not: run_app), each with the packet it sends.
struct Restart {
  const char* name;
  // Takes the client and the hub because some restarts are asked of one and some of the other;
  // each entry uses just one of them.
  std::function<void(VelaClient&, VelaSerialHub&)> send;
  Packet sent;
  // False for the control, which must leave the client on its id whatever the node has stored.
  bool restarts;
};

std::vector<Restart> restarts() {
  using bootlink::BootKey;
  return {
      {"reboot", [](VelaClient& client, VelaSerialHub&) { client.reboot(); }, bytes({239}), true},
      {"jump_to_bootloader(update_app)",
       [](VelaClient& client, VelaSerialHub&) { client.jump_to_bootloader(BootKey::update_app); }, bytes({1, 2}), true},
      {"reboot_in_dfu", [](VelaClient& client, VelaSerialHub&) { client.reboot_in_dfu(); }, bytes({1, 1}), true},
      {"update_firmware's install",
       [](VelaClient& client, VelaSerialHub&) { EXPECT_TRUE(client.update_firmware("", true, false, false)); },
       bytes({1, 2}), true},
      {"the hub's reboot", [](VelaClient&, VelaSerialHub& hub) { hub.reboot(); }, bytes({239}), true},
      {"the hub's jump_to_bootloader(update_app)",
       [](VelaClient&, VelaSerialHub& hub) { hub.jump_to_bootloader(BootKey::update_app); }, bytes({1, 2}), true},
      {"jump_to_bootloader(run_app) (control: no restart)",
       [](VelaClient& client, VelaSerialHub&) { client.jump_to_bootloader(BootKey::run_app); }, bytes({1, 3}), false},
  };
}

// What a restart sends first: the node's stored can_bus_id, asked of the lone node.
const std::vector<Packet>& restart_questions() {
  // Kept in a static so that the returned reference stays valid. The packet is a single-parameter
  // read, 252, with the storage flag 1 for flash and the parameter number 116.
  static const std::vector<Packet> questions = {bytes({252, 1, 116})};
  return questions;
}

// The node restarts on its stored id: a restart asks the node where it comes back, and takes a
// client with an id there when that is not the client's: back from an unstored move, to the
// default id 1 of a cleared store, and from an id the user gave that named no node.
TEST_F(Configuration, ARestartTakesTheClientToTheIdTheNodeRestartsOn) {
  // client is the id the client has before the restart, live the id the node answers on, stored
  // the id in its flash. restarts_on is the id expected of the client afterwards, which is not
  // always the node's: a client with 255 keeps 255 though the node comes back on 4.
  struct Row {
    const char* name;
    std::uint8_t client;
    std::uint8_t live;
    std::uint8_t stored;
    std::uint8_t restarts_on;
  };
  const Row rows[] = {
      {"the node comes back where it is", 4, 4, 4, 4},
      {"an unstored move", 7, 7, 4, 4},
      {"a cleared store", 4, 4, 1, 1},
      {"a stored broadcast id, which the node starts on as the default id", 4, 4, 255, 1},
      {"the user's id, the node coming back where it is", 5, 4, 4, 4},
      {"the user's id, the node coming back elsewhere", 5, 7, 4, 4},
      {"the id the node comes back on", 4, 7, 4, 4},
      {"no id", 255, 7, 4, 255},
  };
  for (const Restart& restart : restarts()) {
    SCOPED_TRACE(restart.name);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Every round sets the client's id and the node anew, as the restart before it may have
      // moved the client. The packets are cleared last, so only those of this restart are
      // compared.
      client->set_node_id(row.client);
      FakeNode node(row.live);
      node.stored_id = row.stored;
      device.set_nodes({node});
      device.port().clear_received();
      restart.send(*client, hub);
      // A client without an id (255) has nothing to follow, so the question is left out. It is
      // expected in all other rows, even for run_app, which restarts nothing.
      std::vector<Packet> sent = row.client == 255 ? std::vector<Packet>{} : restart_questions();
      sent.push_back(restart.sent);
      EXPECT_THAT(received(sent.size()), ::testing::ElementsAreArray(sent));
      const std::uint8_t expected = restart.restarts ? row.restarts_on : row.client;
      EXPECT_EQ(client->get_node_id(), expected);
      EXPECT_TRUE(hub.has_client(expected));
    }
  }
}

// On a lone link another client on the id the node comes back on names the same node: the
// restart goes, and neither client moves (a move onto that id would be refused).
TEST_F(Configuration, ARestartWhereAnotherClientOfTheLoneNodeIsGoesAndMovesNoClient) {
  struct Row {
    const char* name;
    std::uint8_t live;
    std::uint8_t stored;
  };
  const Row rows[] = {
      {"an unstored move", 7, 4},
      {"a cleared store", 4, 1},
  };
  for (const Restart& restart : restarts()) {
    // The control moves no client in any case, so it would prove nothing here.
    if (!restart.restarts) continue;
    SCOPED_TRACE(restart.name);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      client->set_node_id(row.live);
      FakeNode node(row.live);
      node.stored_id = row.stored;
      device.set_nodes({node});
      // Lives for one round only: the second row puts the client on 4, the id this one holds in
      // the first.
      auto other = std::make_shared<VelaClient>(fixture.hub, row.stored);
      device.port().clear_received();
      restart.send(*client, hub);
      std::vector<Packet> sent = restart_questions();
      sent.push_back(restart.sent);
      EXPECT_THAT(received(sent.size()), ::testing::ElementsAreArray(sent));
      // Both ids are checked, as the restart could go wrong either by moving the client onto the
      // other's id or by moving the other away.
      EXPECT_EQ(client->get_node_id(), row.live);
      EXPECT_EQ(other->get_node_id(), row.stored);
    }
  }
}

TEST_F(Configuration, APushOntoTheIdOfAnotherClientsNodeIsRefusedBeforeSending) {
  const auto other = std::make_shared<VelaClient>(fixture.hub, 9);
  // The node would accept the push, so a refusal can only come from the client's side, before
  // anything is sent.
  set_replies(kSetConf, {bytes({kSetConf, 0})});
  Conf conf;
  conf.can_bus_id = 9;
  EXPECT_EQ(thrown_message([&] { client->push_configuration(conf, false, {}); }),
            testing::client_exists_refusal(9));
  EXPECT_EQ(device.port().received_count(), 0U);
  EXPECT_EQ(client->get_node_id(), 4);
  EXPECT_EQ(other->get_node_id(), 9);
  EXPECT_EQ(hub.num_registered_clients(), 2U) << "both stay registered";
  EXPECT_TRUE(client->push_configuration(conf, false, Conf::make_vars_mask(&Conf::speed_kp)))
      << "a push without the id is no move";
  // The record now names the id the client already has. Its own entry in the hub must not count as
  // another client in the way.
  conf.can_bus_id = 4;
  EXPECT_TRUE(client->push_configuration(conf, false, {})) << "nor is the node's own id";
  EXPECT_EQ(client->get_node_id(), 4);
}

TEST_F(Configuration, EditorFilesAreReadIntoTheEditor) {
  const std::string dir = testing::scratch_folder();
  const std::string good = dir + "editor_good.yaml";
  // The stream is a temporary, closed at the end of this statement, so the whole text is in the
  // file before the load opens it.
  std::ofstream(good) << "# a comment\nphase_current_max: 7.5 A\nspeed_kp: 0.125\n";
  client->load_editor_config(good);
  EXPECT_EQ(client->editor_configuration().phase_current_max, units::current::ampere_t(7.5F));
  EXPECT_EQ(client->editor_configuration().speed_kp, 0.125F);
  // A file need not name every member: those it leaves out keep the value the editor had.
  EXPECT_EQ(client->editor_configuration().supply_current_max, Conf{}.supply_current_max);

  const std::string missing = dir + "editor_missing.yaml";
  EXPECT_EQ(thrown_message([&] { client->load_editor_config(missing); }), missing + " does not exist");

  // A file that fails half-way changes nothing, whatever came before the error.
  const Conf before = client->editor_configuration();
  // Each text starts with at least one valid line whose value differs from the editor's, such as
  // speed_kp 0.5 against 0.125. A loader that wrote straight into the editor would fail the
  // comparison with `before`.
  const struct {
    const char* text;
    const char* error;
  } bad_files[] = {
      {"speed_kp: 0.5\nno_such_member: 1\n", "no_such_member"},
      {"speed_kp: 0.5\nphase_current_max: 5 V\n", "5 V"},
      {"phase_current_max: 9 A\nspeed_kp: 0.5\n\nspeed_ki: 2 Hz\n", "unexpected empty line found at line 3"},
  };
  for (const auto& [text, error] : bad_files) {
    SCOPED_TRACE(text);
    const std::string bad = dir + "editor_bad.yaml";
    std::ofstream(bad) << text;
    EXPECT_THAT(thrown_message([&] { client->load_editor_config(bad); }), HasSubstr(error));
    EXPECT_EQ(client->editor_configuration(), before);
  }
  // A pipe would block the open for ever, /dev/zero fill memory without end.
  const std::string pipe = dir + "editor_pipe.yaml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Both paths exist and can be opened, so a check for existence alone would let them through; the
  // file's type has to be looked at before the open.
  for (const std::string& file : {pipe, std::string("/dev/zero")}) {
    EXPECT_EQ(thrown_message([&] { client->load_editor_config(file); }), file + " is not a regular file");
    EXPECT_EQ(client->editor_configuration(), before);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vela
