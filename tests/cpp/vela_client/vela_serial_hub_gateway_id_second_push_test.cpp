// Two pushes of the gateway's id in a row, the first without an answer: whatever the gateway made
// of them, it still runs on its first id and takes at its next start the id it stored, which may
// be either pushed id, or its first id when neither reached it. The hub holds each id that the
// answers and its reads leave possible, none fewer: an answer that comes after an unanswered push
// may be that push's, late, and tells nothing of the second.
#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/gateway_id_notes.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace testing::wire;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using vela_test::message_of;

constexpr std::uint8_t kGateway = 1;
constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kFirst = 6;
constexpr std::uint8_t kSecond = 7;
constexpr std::byte kGatewayCanIdMember{1};

// What the gateway does with each push of its id: stores it and answers, stores it and the answer
// is lost, or never gets it. A late answer comes, in turn, just before the answer of the gateway's
// next request.
enum class Push { answered, stored_unanswered, lost, answered_late };

struct push_case_t {
  const char* name;
  Push first;
  Push second;
  std::vector<std::uint8_t> held;  // the gateway's ids after both, in order
};

std::string outcome_of(const std::function<bool()>& call) {
  try {
    return call() ? "done" : "not done";
  } catch (const app_utils::Exception& error) {
    return message_of(error);
  }
}

bool is_gateway_id_push(std::span<const std::byte> packet) {
  return packet.size() == 4 && packet[0] == std::byte{kPushSingleParam} && packet[2] == kGatewayCanIdMember;
}

class SecondGatewayIdPush : public ::testing::TestWithParam<push_case_t> {};

TEST_P(SecondGatewayIdPush, LeavesHeldEveryIdTheGatewayMayRunOnOrTakeNext) {
  const push_case_t row = GetParam();
  FakeVela device{kGateway, {FakeNode(kNode)}};
  std::atomic<int> pushes{0};
  std::atomic<int> stored{kGateway};
  std::atomic<bool> late_answer_due{false};
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    std::vector<Packet> answers;
    if (late_answer_due.exchange(false)) {
      answers.push_back(bytes({kPushSingleParam, 0}));
    }
    if (packet.size() == 3 && packet[0] == std::byte{kPullSingleParam} && packet[2] == kGatewayCanIdMember) {
      answers.push_back(bytes({kPullSingleParam, stored.load()}));
      return answers;
    }
    if (!is_gateway_id_push(packet)) {
      return answers.empty() ? std::nullopt : std::optional(answers);
    }
    const Push push = pushes++ == 0 ? row.first : row.second;
    if (push != Push::lost) {
      stored = std::to_integer<int>(packet[3]);
    }
    if (push == Push::answered) {
      answers.push_back(bytes({kPushSingleParam, 0}));
    }
    late_answer_due = push == Push::answered_late;
    return answers;
  });
  HubOnFake link{device};
  VelaSerialHub& hub = *link.hub;
  ASSERT_TRUE(link.connect(1));
  const auto client = std::make_shared<VelaClient>(link.hub, kNode);

  for (const std::uint8_t id : {kFirst, kSecond}) {
    link.with_clock_running([&] { return outcome_of([&] { return hub.push_can_id(id); }); });
  }

  // The gateway runs on kGateway until its restart, and takes the id it stored at its next start.
  std::bitset<256> needed;
  needed.set(kGateway).set(static_cast<std::size_t>(stored.load()));
  const GatewayIdNotes notes = read_gateway_id_notes(device.port_name());
  std::vector<std::uint8_t> held;
  for (unsigned id = 1; id < 128; ++id) {
    if (notes.may_run_on.test(id) || id == hub.get_node_id()) {
      held.push_back(static_cast<std::uint8_t>(id));
    }
  }
  EXPECT_EQ(held, row.held);
  for (unsigned id = 1; id < 128; ++id) {
    if (needed.test(id)) {
      EXPECT_NE(std::find(held.begin(), held.end(), id), held.end()) << "id " << id << " the gateway may be on";
      const std::string refusal = outcome_of([&] { return client->push_node_id(static_cast<std::uint8_t>(id)); });
      EXPECT_EQ(refusal.find("id " + std::to_string(id) + " is already assigned to the gateway"), 0U) << refusal;
    }
  }
  EXPECT_EQ(device.nodes().front().id, kNode) << "the node was moved";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SecondGatewayIdPush,
    ::testing::Values(
        push_case_t{"BothStoredUnanswered", Push::stored_unanswered, Push::stored_unanswered, {1, 6, 7}},
        push_case_t{"FirstStoredUnansweredSecondLost", Push::stored_unanswered, Push::lost, {1, 6, 7}},
        // The read before the second push tells that the first was not stored.
        push_case_t{"FirstLostSecondLost", Push::lost, Push::lost, {1, 7}},
        push_case_t{"FirstUnansweredSecondAnswered", Push::stored_unanswered, Push::answered, {1, 7}},
        push_case_t{"FirstAnsweredSecondUnanswered", Push::answered, Push::stored_unanswered, {1, 6, 7}},
        push_case_t{"FirstAnsweredLateSecondLost", Push::answered_late, Push::lost, {1, 6, 7}}),
    [](const ::testing::TestParamInfo<push_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
