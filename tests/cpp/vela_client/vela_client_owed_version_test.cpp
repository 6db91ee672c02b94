// Debts a version answer cannot settle alone: a controller that owes its version answer is asked
// past it by a connection's version check, which takes only its own answer; and a node that owes
// the answers of probes, then loses them (it restarted), is settled by probes, a round each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;

constexpr std::uint8_t kGateway = 10;
constexpr std::uint8_t kNode = 3;
constexpr int kGetVersion = 230;
constexpr int kMultiTurn = 111;
constexpr int kNoMember = 129;
const std::string kVersion = "vela_mc-1.2.0-stm32h723|GCC 10.3";
const std::string kOldVersion = "vela_mc-1.1.0-stm32h723|GCC 10.3";

// The node's answer to the questions of these tests (the packet unwrapped) on the firmware
// `version`; none for others.
std::optional<Packet> own_answer(std::span<const std::byte> p, const std::string& version = kVersion) {
  const auto at = [&p](std::size_t i) { return std::to_integer<int>(p[i]); };
  if (p.size() == 1 && at(0) == kGetVersion) {
    return testing::cat(bytes({kGetVersion}), testing::text_bytes(version));
  }
  if (p.size() != 3 || at(0) != kPullSingleParam) {
    return std::nullopt;
  }
  switch (at(2)) {
    case kMultiTurn:  // stored on (1), live off (0): on has the form of a stored id, 1
      return bytes({kPullSingleParam, at(1)});
    case kNoMember:
      return bytes({kPullSingleParam});
    case kCanBusId:
      return bytes({kPullSingleParam, kNode});
    default:
      return std::nullopt;
  }
}

// What a question gives, a value or an error.
std::string outcome_of(HubOnFake& fixture, const std::function<std::string()>& question) {
  return fixture.with_clock_running([&] {
    try {
      return question();
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
  });
}

std::string multi_turn(VelaClient& client) { return client.pull_multi_turn_position(false) ? "on" : "off"; }

std::string restart_on(VelaClient& client) {
  client.reboot();
  return "restarted, its client on " + std::to_string(client.get_node_id());
}

// A lone controller that answers in turn and keeps its answers while held; catching up, it sends
// every kept answer before its own; behind, it sends the oldest kept answer for each question and
// keeps its own, so it stays as many answers behind as it kept. It answers on the firmware it
// runs, which a test may update.
class SlowController {
 public:
  enum class Mode { live, held, catching_up, behind };

  SlowController() {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      const std::lock_guard lock(mutex);
      const std::optional<Packet> own = own_answer(packet, version);
      if (!own) {
        return std::nullopt;
      }
      if (mode == Mode::live) {
        return std::vector<Packet>{*own};
      }
      if (mode == Mode::held) {
        kept.push_back(*own);
        return std::vector<Packet>{};
      }
      if (mode == Mode::behind && !kept.empty()) {
        kept.push_back(*own);
        std::vector<Packet> oldest{kept.front()};
        kept.pop_front();
        return oldest;
      }
      std::vector<Packet> all(kept.begin(), kept.end());
      kept.clear();
      all.push_back(*own);
      return all;
    });
  }
  void set_mode(Mode now) {
    const std::lock_guard lock(mutex);
    mode = now;
  }
  void run_firmware(const std::string& now) {
    const std::lock_guard lock(mutex);
    version = now;
  }

 private:
  // Declared before the device, so that they outlive its port thread, which answers with them.
  std::mutex mutex;
  Mode mode = Mode::live;       // mutex
  std::string version = kVersion;  // mutex
  std::deque<Packet> kept;      // mutex

 public:
  FakeVela device{FakeNode(kNode)};
  HubOnFake fixture{device};
};

// A version pull of the old firmware, asked before a reconnect, is answered late, after the
// controller's update: the connection's check asks past it and takes only its own answer, the
// version the controller runs now.
TEST(OwedVersionAcrossAReconnect, TheCheckTakesNoLateAnswerOfAPullAskedBeforeIt) {
  SlowController bench;
  bench.run_firmware(kOldVersion);
  ASSERT_TRUE(bench.fixture.connect());
  ASSERT_EQ(bench.fixture.hub->get_connected_version(), kOldVersion);
  bench.set_mode(SlowController::Mode::held);
  EXPECT_THAT(outcome_of(bench.fixture, [&] { return bench.fixture.hub->pull_version(100ms); }),
              ::testing::HasSubstr("timed out waiting for GetVersion"));
  bench.fixture.hub->disconnect(true);
  bench.run_firmware(kVersion);
  bench.set_mode(SlowController::Mode::catching_up);
  ASSERT_TRUE(bench.fixture.connect());
  EXPECT_EQ(bench.fixture.hub->get_connected_version(), kVersion)
      << "the late answer of the pull asked before the reconnect was taken for the controller's version";
}

// The controller owes its version answer and, asked after it, a multi-turn flag of 1 (on). The
// connection's check takes no answer of a request asked before it: it asks past the late version
// and the controller, catching up, is connected with its own answer; the late flag is not taken
// for the next question's: the live flag is off.
TEST(OwedVersionAcrossAReconnect, TheCheckTakesOnlyAnAnswerAskedByItself) {
  SlowController bench;
  ASSERT_TRUE(bench.fixture.connect());
  bench.fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
  auto client = std::make_shared<VelaClient>(bench.fixture.hub, kNode);
  bench.set_mode(SlowController::Mode::held);
  EXPECT_THAT(outcome_of(bench.fixture, [&] { return client->pull_version(100ms); }),
              ::testing::StartsWith("timed out waiting for GetVersion"));
  EXPECT_THAT(outcome_of(bench.fixture, [&] { return std::to_string(client->pull_multi_turn_position(true)); }),
              ::testing::StartsWith("timed out waiting for PullSingleParam"));
  bench.fixture.hub->disconnect(true);
  bench.set_mode(SlowController::Mode::catching_up);
  ASSERT_TRUE(bench.fixture.connect());
  EXPECT_EQ(bench.fixture.hub->get_connected_version(), kVersion);
  EXPECT_EQ(outcome_of(bench.fixture, [&] { return multi_turn(*client); }), "off");
  EXPECT_EQ(outcome_of(bench.fixture, [&] { return restart_on(*client); }), "restarted, its client on 3");
}

// The controller owes its version answer and stays one answer behind from then on: each question
// brings the answer of the one before. Every answer the connection's check can get is an earlier
// request's, which it cannot take for its own: the check ends within its 200 ms, and the
// connection fails, naming the step that ends it.
TEST(OwedVersionAcrossAReconnect, TheCheckOfAControllerThatStaysBehindEndsWithinItsTimeOut) {
  SlowController bench;
  VelaSerialHub& hub = *bench.fixture.hub;
  ASSERT_TRUE(bench.fixture.connect());
  bench.set_mode(SlowController::Mode::held);
  EXPECT_THAT(outcome_of(bench.fixture, [&] { return hub.pull_version(100ms); }),
              ::testing::HasSubstr("timed out waiting for GetVersion"));
  hub.disconnect(true);
  bench.set_mode(SlowController::Mode::behind);
  const std::size_t asked = bench.device.port().handled_count();
  auto connecting = std::async(std::launch::async, [&hub] {
    try {
      return hub.connect() ? std::string("connected") : std::string("not connected");
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
  });
  // Once the check asked its first question (the reader runs by then), the clock runs 250 ms, a
  // step at a time while nothing is in flight and the reader has passed the step before.
  ASSERT_TRUE(testing::eventually([&] { return bench.device.port().handled_count() > asked; }))
      << "the connection asks the controller";
  for (int step = 0; step < 25; ++step) {
    ASSERT_TRUE(testing::eventually([&] { return testing::nothing_in_flight(hub, bench.device); }));
    hub.wait_background_thread(2);
    bench.fixture.clock->advance(10ms);
  }
  EXPECT_TRUE(testing::eventually([&] { return testing::has_returned(connecting); }))
      << "the connection still runs 250 ms after its check began";
  // Run on to its end, so that no thread outlives the test.
  const std::string outcome = bench.fixture.with_clock_running([&connecting] { return connecting.get(); });
  EXPECT_EQ(outcome, bench.device.port_name() +
                         " has no vela_mc|vela_gw|vela_gateway (timed-out) - connect again once the device answers: a "
                         "busy one answers once its routine ended");
  EXPECT_FALSE(hub.is_connected());
}

// A node that answers nothing while busy and, once back, has lost what it was asked meanwhile (it
// restarted); it answers a pull of no member with the packet id alone.
class ForgetfulNode {
 public:
  explicit ForgetfulNode(Link link)
      : link(link),
        device(link == Link::lone ? std::make_unique<FakeVela>(FakeNode(kNode))
                                  : std::make_unique<FakeVela>(kGateway, std::vector<FakeNode>{FakeNode(kNode)})),
        fixture(*device) {
    device->set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      const std::size_t unwrapped = this->link == Link::lone ? 0 : 2;
      if (packet.size() <= unwrapped ||
          (unwrapped != 0 && (packet[0] != std::byte{FakeVela::kWrap} || packet[1] != std::byte{kNode}))) {
        return std::nullopt;
      }
      if (busy) {
        return std::vector<Packet>{};
      }
      const std::span<const std::byte> inner = packet.subspan(unwrapped);
      if (inner.size() == 3 && inner[0] == std::byte{kPullSingleParam} && inner[2] == std::byte{kNoMember}) {
        return std::vector<Packet>{testing::cat(Packet(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(unwrapped)), bytes({kPullSingleParam}))};
      }
      return std::nullopt;  // the node's own answer
    });
    EXPECT_TRUE(link == Link::lone ? fixture.connect() : fixture.connect(1));
    fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
    client = std::make_shared<VelaClient>(fixture.hub, kNode);
  }

  std::atomic<bool> busy{false};  // before the device, whose port thread reads it
  const Link link;
  std::unique_ptr<FakeVela> device;
  HubOnFake fixture;
  std::shared_ptr<VelaClient> client;
};

struct AfterALoss {
  const char* name;
  std::function<std::string(VelaClient&)> question;
  std::string outcome;
};

class LostDebts : public ::testing::TestWithParam<std::tuple<Link, AfterALoss>> {};

// Busy, the node owes a name and the answers of two pulls of no member that asked past it. It loses
// them all: none of them ever comes. Each probe it answers settles what it was asked before the
// earliest probe still owed, so the next question asks past them, a round each, and is answered;
// its own answer then settles the probes still owed.
TEST_P(LostDebts, AreSettledByProbesARoundEach) {
  const auto& [link, row] = GetParam();
  ForgetfulNode bench(link);
  bench.busy = true;
  const auto ask = [&](const std::function<std::string(VelaClient&)>& question) {
    return outcome_of(bench.fixture, [&] { return question(*bench.client); });
  };
  EXPECT_THAT(ask([](VelaClient& c) { return c.pull_name(true); }), ::testing::StartsWith("timed out waiting for"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(ask(restart_on), ::testing::StartsWith("timed out waiting for"));
  }
  bench.busy = false;
  EXPECT_EQ(ask(row.question), row.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    ForgetfulNode, LostDebts,
    ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                       ::testing::Values(AfterALoss{"Restart", restart_on, "restarted, its client on 3"},
                                         AfterALoss{"Version",
                                                    [](VelaClient& c) { return c.pull_version(100ms); }, kVersion},
                                         AfterALoss{"Name", [](VelaClient& c) { return c.pull_name(true); }, ""})),
    [](const auto& info) { return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name; });

}  // namespace
}  // namespace vela
