// The hub's update of the device on its port, whose install leaves the first version request
// after the jump unanswered (the device still copies its image) and answers the next ones with
// the new firmware: the version check sees the new version, alone on the port and behind a
// gateway, whose only request that could ask it past the unanswered one is its version itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"

namespace vela {
namespace {

using testing::bytes;
using testing::cat;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
using testing::text_bytes;

const Packet kVersionRequest = bytes({230});
const Packet kInstallRequest = bytes({1, 2});  // jump into the bootloader, which installs the staged app
// A controller answers a pull of no member (129) with the packet id alone; a gateway answers none.
const Packet kNoMemberPull = bytes({252, 0, 129});

struct Firmware {
  std::string before;
  std::string after;
  std::string after_number;
  bool controller;
};

Firmware firmware_of(Link link) {
  if (link == Link::lone) {
    return {"vela_mc-1.2.0-stm32h723|GCC 10.3", "vela_mc-1.3.0-stm32h723|GCC 10.3", "1.3.0", true};
  }
  return {"vela_gw-2.1.0-stm32h723|GCC 10.3", "vela_gw-2.2.0-stm32h723|GCC 10.3", "2.2.0", false};
}

// The device on the port: answers its version with the firmware it runs; after the jump into the
// install it leaves the first version request unanswered, then runs the new firmware.
class InstallingDevice {
 public:
  explicit InstallingDevice(Firmware firmware) : firmware(std::move(firmware)) {}

  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    const std::lock_guard lock(mutex);
    if (std::ranges::equal(packet, kInstallRequest)) {
      jumped = true;
      return std::vector<Packet>{};
    }
    if (firmware.controller && std::ranges::equal(packet, kNoMemberPull)) {
      return std::vector<Packet>{bytes({252})};
    }
    if (!std::ranges::equal(packet, kVersionRequest)) {
      return std::nullopt;
    }
    if (!jumped) {
      return std::vector<Packet>{cat(bytes({230}), text_bytes(firmware.before))};
    }
    if (++asked_after_jump == 1) {
      return std::vector<Packet>{};
    }
    return std::vector<Packet>{cat(bytes({230}), text_bytes(firmware.after))};
  }

  int version_requests_after_jump() const {
    const std::lock_guard lock(mutex);
    return asked_after_jump;
  }

 private:
  const Firmware firmware;
  mutable std::mutex mutex;
  bool jumped = false;        // mutex
  int asked_after_jump = 0;   // mutex
};

class HubUpdateWithALostVersionAnswer : public ::testing::TestWithParam<Link> {
 protected:
  Link link_kind() const { return GetParam(); }

  const Firmware firmware = firmware_of(link_kind());
  InstallingDevice installing{firmware};  // declared before the device, whose port thread uses it
  FakeVela device = link_kind() == Link::lone ? FakeVela(FakeNode(4)) : FakeVela(10, {FakeNode(3)});
  HubOnFake link{device};

  void SetUp() override {
    device.set_script([this](std::span<const std::byte> packet) { return installing.answer(packet); });
    ASSERT_TRUE(link_kind() == Link::lone ? link.connect() : link.connect(1));
  }

  // The update with its version check, and the lines it printed.
  std::pair<bool, std::string> update() {
    ::testing::internal::CaptureStdout();
    const bool installed =
        link.with_clock_running([this] { return link.hub->update_firmware("", true, false, true); });
    return {installed, ::testing::internal::GetCapturedStdout()};
  }
};

TEST_P(HubUpdateWithALostVersionAnswer, SeesTheNewVersion) {
  const auto [installed, lines] = update();
  EXPECT_TRUE(installed) << lines;
  EXPECT_THAT(lines, ::testing::EndsWith("requesting install...\n  app version is now " + firmware.after_number +
                                         "\n  ...install successful\n"));
  EXPECT_EQ(installing.version_requests_after_jump(), 2) << "the unanswered one, then the one answered";
}

// The unanswered check's debt ends by what the library asks itself: a later version pull, which no
// probe but the version itself asks past on a gateway, is answered with the new version.
TEST_P(HubUpdateWithALostVersionAnswer, ALaterVersionPullGetsTheNewVersion) {
  ASSERT_TRUE(update().first);
  EXPECT_EQ(link.with_clock_running([this] { return link.hub->pull_version(); }), firmware.after);
}

INSTANTIATE_TEST_SUITE_P(Links, HubUpdateWithALostVersionAnswer, ::testing::Values(Link::lone, Link::gateway),
                         testing::link_name);

}  // namespace
}  // namespace vela
