// The gateway, silent for a while, owes the answers of its own requests, asked in either order.
// Once it answers again, one connection settles every one of them: it returns True, and each of
// the gateway's requests is then asked alone, with nothing before it, and answered.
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
using namespace testing::wire;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;

constexpr std::uint8_t kGateway = 10;
constexpr int kGetVersion = 230;
const Packet kCanId = bytes({kPullSingleParam, 0, 1});  // member 1 of the gateway's configuration
const Packet kName = bytes({kPullSingleParam, 0, 0});
const Packet kVersion = bytes({kGetVersion});

struct Owing {
  const char* name;
  std::vector<Packet> asked_while_silent;
};

void PrintTo(const Owing& row, std::ostream* out) { *out << row.name; }

class GatewayDebts : public ::testing::TestWithParam<Owing> {};

TEST_P(GatewayDebts, OneConnectionSettlesThemAll) {
  std::atomic<bool> silent{false};  // declared before the device, which answers with it
  FakeVela device{kGateway, {FakeNode(3)}};
  HubOnFake link{device};
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (silent && packet[0] != std::byte{FakeVela::kWrap}) {
      return std::vector<Packet>{};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(link.connect(1));
  VelaSerialHub& hub = *link.hub;
  const auto ask = [&](const Packet& request) { return hub.send_bytes_wait_reply(request, 100ms); };

  silent = true;
  for (const Packet& request : GetParam().asked_while_silent) {
    EXPECT_THAT(link.with_clock_running([&] { return vela_test::thrown_message([&] { ask(request); }); }),
                ::testing::AnyOf(::testing::HasSubstr("timed out waiting for"), ::testing::HasSubstr("still owes")));
  }
  silent = false;
  hub.disconnect(true);
  ASSERT_TRUE(link.connect(1));

  const std::vector<std::pair<Packet, Packet>> answered{
      {kCanId, bytes({kPullSingleParam, kGateway})},
      {kName, testing::cat(bytes({kPullSingleParam}), testing::name_field("gw"))},
      {kVersion, testing::cat(bytes({kGetVersion}), testing::text_bytes("vela_gw-2.1.0-stm32h723|GCC 10.3"))}};
  for (const auto& [request, answer] : answered) {
    SCOPED_TRACE(hub.reply_id_to_str(std::to_integer<int>(request[0])));
    device.port().clear_received();
    EXPECT_EQ(link.with_clock_running([&] { return ask(request); }), answer);
    EXPECT_THAT(device.port().received(), ::testing::ElementsAre(request)) << "asked alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Silent, GatewayDebts,
    ::testing::Values(Owing{"VersionThenCanId", {kVersion, kCanId}}, Owing{"CanIdThenVersion", {kCanId, kVersion}},
                      Owing{"NameThenCanIdTwice", {kName, kCanId, kCanId}},
                      Owing{"VersionTwiceThenName", {kVersion, kVersion, kName}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
