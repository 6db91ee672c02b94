// The gateway, silent for a while, owes the answers of its own requests. A request of an owed id
// asks the gateway's version past them, and a version request, which no probe of the gateway can
// ask past its own debts, is refused, naming what settles them. Once the gateway answers again,
// one connection settles every debt, whatever the order of the requests: it returns True, and
// each of the gateway's requests is then asked alone, with nothing before it, and answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using namespace testing::wire;

constexpr std::uint8_t kGateway = 10;
constexpr int kGetVersion = 230;
const Packet kCanId = bytes({kPullSingleParam, 0, 1});  // member 1 of the gateway's configuration
const Packet kName = bytes({kPullSingleParam, 0, 0});
const Packet kVersion = bytes({kGetVersion});
const std::vector<std::pair<Packet, Packet>> kAnswers{
    {kCanId, bytes({kPullSingleParam, kGateway})},
    {kName, testing::cat(bytes({kPullSingleParam}), testing::name_field("gw"))},
    {kVersion, testing::cat(bytes({kGetVersion}), testing::text_bytes("vela_gw-2.1.0-stm32h723|GCC 10.3"))}};

// A gateway with a node, connected; while silent, it answers none of its own requests.
class SilentGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (silent && packet[0] != std::byte{FakeVela::kWrap}) {
        return std::vector<Packet>{};
      }
      return std::nullopt;
    });
    ASSERT_TRUE(link.connect(1));
  }

  // The request's error, asked with the clock running.
  std::string error_of(const Packet& request) {
    return link.with_clock_running(
        [&] { return vela_test::thrown_message([&] { static_cast<void>(hub.send_bytes_wait_reply(request, 100ms)); }); });
  }

  // Once connected again, each request is asked alone and answered.
  void each_answered_alone() {
    for (const auto& [request, answer] : kAnswers) {
      SCOPED_TRACE(hub.reply_id_to_str(std::to_integer<int>(request[0])));
      device.port().clear_received();
      EXPECT_EQ(link.with_clock_running([&] { return hub.send_bytes_wait_reply(request, 100ms); }), answer);
      EXPECT_THAT(device.port().received(), ::testing::ElementsAre(request)) << "asked alone";
    }
  }

  std::atomic<bool> silent{false};  // declared before the device, which answers with it
  FakeVela device{kGateway, {FakeNode(3)}};
  HubOnFake link{device};
  VelaSerialHub& hub = *link.hub;
};

TEST_F(SilentGateway, ARequestOfAnOwedIdAsksTheVersionPastItsDebtsAndAnOwedVersionIsRefused) {
  const std::string pull_id = hub.reply_id_to_str(kPullSingleParam);
  const std::string version_id = hub.reply_id_to_str(kGetVersion);
  silent = true;
  for (const std::string& waited : {pull_id, version_id}) {
    EXPECT_THAT(error_of(kCanId), ::testing::StartsWith("timed out waiting for " + waited));
  }
  EXPECT_THAT(error_of(kCanId), ::testing::AllOf(::testing::StartsWith("timed out waiting for " + version_id),
                                                 ::testing::EndsWith("- asked because " + pull_id +
                                                                     " still owes 1 answer to an earlier request "
                                                                     "that got none in time: no request of " +
                                                                     pull_id +
                                                                     " sent - ask again: a request that waits asks "
                                                                     "the device past the late answers first")));
  EXPECT_EQ(error_of(kVersion), version_id + " still owes 2 answers to earlier requests that got none in time, which "
                                             "would pass for this one's: nothing sent - ask again once the gateway "
                                             "answered another request or the link is connected again");
  silent = false;
  hub.disconnect(true);
  ASSERT_TRUE(link.connect(1));
  each_answered_alone();
}

struct Owing {
  const char* name;
  std::vector<Packet> asked_while_silent;
};

void PrintTo(const Owing& row, std::ostream* out) { *out << row.name; }

class GatewayDebts : public SilentGateway, public ::testing::WithParamInterface<Owing> {};

TEST_P(GatewayDebts, OneConnectionSettlesThemAll) {
  silent = true;
  for (const Packet& request : GetParam().asked_while_silent) {
    EXPECT_THAT(error_of(request),
                ::testing::AnyOf(::testing::HasSubstr("timed out waiting for"), ::testing::HasSubstr("still owes")));
  }
  silent = false;
  hub.disconnect(true);
  ASSERT_TRUE(link.connect(1));
  each_answered_alone();
}

INSTANTIATE_TEST_SUITE_P(
    Silent, GatewayDebts,
    ::testing::Values(Owing{"VersionThenCanId", {kVersion, kCanId}}, Owing{"CanIdThenVersion", {kCanId, kVersion}},
                      Owing{"NameThenCanIdTwice", {kName, kCanId, kCanId}},
                      Owing{"VersionTwiceThenName", {kVersion, kVersion, kName}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
