// The connection's version check on a lone controller that still owes the answer to a version
// pull from before a reconnect: that late answer tells the firmware the controller ran then (here,
// the one before its update), so the check asks past it and takes only its own answer.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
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

constexpr std::uint8_t kNode = 3;
constexpr int kGetVersion = 230;
constexpr int kNoMember = 129;
const std::string kOldVersion = "vela_mc-1.1.0-stm32h723|GCC 10.3";
const std::string kNewVersion = "vela_mc-1.2.0-stm32h723|GCC 10.3";

Packet version_answer(const std::string& text) { return testing::cat(bytes({kGetVersion}), testing::text_bytes(text)); }

// A lone controller that answers in turn, at once on its old firmware. While held, it keeps its
// answers; once updated, it sends what it kept before the next answer.
class UpdatedController {
 public:
  enum class Mode { old_firmware, held, updated };

  UpdatedController() {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      const std::lock_guard lock(mutex);
      std::optional<Packet> own;
      if (packet.size() == 1 && packet[0] == std::byte{kGetVersion}) {
        own = version_answer(mode == Mode::updated ? kNewVersion : kOldVersion);
      } else if (packet.size() == 3 && packet[0] == std::byte{kPullSingleParam} &&
                 packet[2] == std::byte{kNoMember}) {
        own = bytes({kPullSingleParam});
      } else {
        return std::nullopt;
      }
      if (mode == Mode::held) {
        kept.push_back(*own);
        return std::vector<Packet>{};
      }
      std::vector<Packet> answers(kept.begin(), kept.end());
      kept.clear();
      answers.push_back(*own);
      return answers;
    });
  }
  void set_mode(Mode now) {
    const std::lock_guard lock(mutex);
    mode = now;
  }

 private:
  // Declared before the device, so that they outlive its port thread, which answers with them.
  std::mutex mutex;
  Mode mode = Mode::old_firmware;  // mutex
  std::deque<Packet> kept;         // mutex

 public:
  FakeVela device{FakeNode(kNode)};
  HubOnFake fixture{device};
};

TEST(ConnectionVersionCheck, TakesNoLateAnswerOfAVersionPullAskedBeforeIt) {
  UpdatedController bench;
  ASSERT_TRUE(bench.fixture.connect());
  ASSERT_EQ(bench.fixture.hub->get_connected_version(), kOldVersion);
  bench.set_mode(UpdatedController::Mode::held);
  const std::string pulled = bench.fixture.with_clock_running([&] {
    return vela_test::thrown_message([&] { static_cast<void>(bench.fixture.hub->pull_version(100ms)); });
  });
  ASSERT_NE(pulled.find("timed out waiting for GetVersion"), std::string::npos) << pulled;
  bench.fixture.hub->disconnect(true);

  bench.set_mode(UpdatedController::Mode::updated);
  ASSERT_TRUE(bench.fixture.connect());
  EXPECT_EQ(bench.fixture.hub->get_connected_version(), kNewVersion)
      << "the late answer of the pull asked before the reconnect was taken for the controller's version";
}

}  // namespace
}  // namespace vela
