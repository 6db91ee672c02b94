// A frame cut on the host link costs the calls asked while the decoder cannot yet tell that it is
// cut. The device on the port sends its answer to a name pull cut after half its bytes, then
// answers in turn: the pull times out. Each next pull asks the node past that answer first, and
// the probe's answer comes behind the half frame, which takes it for its rest: the probe times out
// by its own time-out, whatever the decoder holds, and the pull with it. Once the cut frame's
// length has come the decoder finds it invalid and delivers the probes' answers that came whole
// after its head, which pay their debts: the next pull gets the node's name. Lone and behind a
// gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../vela_comm/recording_link.h"
#include "hub_test_support.h"
#include "link_kinds.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using namespace testing::wire;

constexpr std::uint8_t kNode = 3;
constexpr int kVelaName = 112;
constexpr int kNoMember = 129;  // a controller answers its pull with the packet id alone

class CutFrame : public ::testing::TestWithParam<Link> {
 protected:
  CutFrame()
      : device(GetParam() == Link::lone ? std::make_unique<FakeVela>(named_node())
                                        : std::make_unique<FakeVela>(10, std::vector<FakeNode>{named_node()})),
        fixture(*device) {}

  static FakeNode named_node() {
    FakeNode node(kNode);
    node.name = "cut";
    return node;
  }

  // The name pull's outcome, its name or its error. The clock moves in steps once the device has
  // answered every packet the hub sent and the reader has passed twice since: bytes held for a
  // cut frame wait behind it, so the hub's own count of packets would not tell that they came.
  std::string pull_name() {
    auto outcome = std::async(std::launch::async, [this] {
      try {
        return client->pull_name(true);
      } catch (const TimeoutException& error) {
        // One deadline bounds the pull's steps: a probe that took its time ends it before it is sent.
        return "timed out: " + vela_test::message_of(error);
      } catch (const app_utils::Exception& error) {
        return vela_test::message_of(error);
      }
    });
    while (!testing::has_returned(outcome)) {
      testing::require_ended(testing::eventually([&] {
                               return testing::has_returned(outcome) ||
                                      device->port().handled_count() == testing::total_sent(*fixture.hub);
                             }),
                             "the device to answer what the hub sent");
      fixture.hub->wait_background_thread(2);
      if (!testing::has_returned(outcome)) {
        fixture.clock->advance(10ms);
      }
    }
    return outcome.get();
  }

  std::unique_ptr<FakeVela> device;
  HubOnFake fixture;
  std::shared_ptr<VelaClient> client;
};

TEST_P(CutFrame, CostsTheCallsAskedBeforeTheDecoderDecides) {
  const bool lone = GetParam() == Link::lone;
  ASSERT_TRUE(lone ? fixture.connect() : fixture.connect(1));
  client = std::make_shared<VelaClient>(fixture.hub, kNode);
  std::atomic<bool> cut_next_name{true};
  const Packet wrap = lone ? Packet{} : bytes({FakeVela::kWrap, kNode});
  device->set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    const std::span<const std::byte> inner = packet.subspan(wrap.size());
    if (inner.size() != 3 || inner[0] != std::byte{kPullSingleParam}) {
      return std::nullopt;
    }
    if (inner[2] == std::byte{kNoMember}) {
      return std::vector<Packet>{testing::cat(wrap, bytes({kPullSingleParam}))};
    }
    if (inner[2] != std::byte{kVelaName} || !cut_next_name.exchange(false)) {
      return std::nullopt;
    }
    const testing::Bytes framed =
        testing::frame(testing::cat(wrap, bytes({kPullSingleParam}), testing::name_field("cut")));
    device->port().send_raw_to_host({framed.begin(), framed.begin() + static_cast<std::ptrdiff_t>(framed.size() / 2)});
    return std::vector<Packet>{};
  });
  const std::size_t invalid_before = fixture.hub->get_rx_tx_stats().invalid_count;

  // The half frame waits for as many bytes as it lacks; each probe's answer brings a few of them.
  constexpr int kMostFailedPulls = 8;
  std::vector<std::string> failed;
  std::string name;
  while (static_cast<int>(failed.size()) <= kMostFailedPulls) {
    name = pull_name();
    if (name == "cut") {
      break;
    }
    failed.push_back(name);
  }
  EXPECT_EQ(name, "cut") << "the node's name once the decoder decided";
  EXPECT_THAT(failed, ::testing::Each(::testing::StartsWith("timed out")));
  EXPECT_THAT(failed, ::testing::Not(::testing::IsEmpty()));
  EXPECT_GT(fixture.hub->get_rx_tx_stats().invalid_count, invalid_before) << "the cut frame, found invalid";
  EXPECT_EQ(pull_name(), "cut") << "and the next pull too";
}

INSTANTIATE_TEST_SUITE_P(HostLink, CutFrame, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

}  // namespace
}  // namespace vela
