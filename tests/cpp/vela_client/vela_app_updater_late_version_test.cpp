// The version check after an install, over the hub's transport, beside another caller's version
// pull that timed out just before the install request went out: the controller, busy, answers
// that pull in turn before it restarts, but only once the check has begun. That answer names the
// firmware before the install and must not pass for the check's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub_test_support.h"
#include "vela/vela_app_updater.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using testing::text_bytes;

constexpr std::string_view kBefore = "vela_mc-1.2.0-stm32h723|GCC 10.3";
constexpr std::string_view kAfter = "vela_mc-1.3.0-stm32h723|GCC 10.3";
const Packet kVersionRequest = bytes({230});
const Packet kInstallRequest = bytes({1, 2});  // jump into the bootloader, which installs the staged app

// A controller on the port that answers its version, then is busy: it keeps what it is asked,
// in turn, until the first packet after the install request. Then it answers what it kept,
// restarts on the installed firmware and loses what came meanwhile, that packet too.
class RestartingController {
 public:
  // The next version answer is the last before it is busy.
  void busy_after_next_answer() {
    const std::lock_guard lock(mutex);
    busy_next = true;
  }

  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    const bool version = std::ranges::equal(packet, kVersionRequest);
    const bool install = std::ranges::equal(packet, kInstallRequest);
    const std::lock_guard lock(mutex);
    if (!busy) {
      if (!version) {
        return std::nullopt;
      }
      busy = busy_next;
      return std::vector<Packet>{version_answer()};
    }
    if (!install_asked) {
      if (version) {
        kept.push_back(version_answer());
      }
      install_asked = install;
      return std::vector<Packet>{};
    }
    busy = false;
    busy_next = false;
    firmware = kAfter;
    return std::exchange(kept, {});
  }

 private:
  Packet version_answer() const { return cat(bytes({230}), text_bytes(firmware)); }

  std::mutex mutex;
  std::string firmware{kBefore};  // mutex
  bool busy_next = false;         // mutex
  bool busy = false;              // mutex
  bool install_asked = false;     // mutex
  std::vector<Packet> kept;       // mutex: the answers owed, in turn
};

TEST(VersionCheckAfterAnInstall, TakesNoAnswerOfAnEarlierVersionPull) {
  RestartingController controller;  // declared before the device, whose port thread uses it
  FakeNode node(4);
  node.version = kBefore;
  FakeVela device(node);
  HubOnFake link(device);
  device.set_script([&](std::span<const std::byte> packet) { return controller.answer(packet); });
  ASSERT_TRUE(link.connect());
  VelaSerialHub& hub = *link.hub;

  std::string other_pull;
  VelaAppUpdater updater(
      [&](std::span<const std::byte> payload) { hub.send_bytes(payload); },
      [&](std::span<const std::byte> payload, VelaAppUpdater::milliseconds timeout) {
        return hub.send_bytes_wait_reply(payload, timeout);
      },
      [&](std::span<const std::byte> payload, const VelaAppUpdater::reply_collector_fn& collector,
          VelaAppUpdater::milliseconds timeout) { hub.send_bytes_wait_reply(payload, collector, timeout); },
      [](VelaAppUpdater::milliseconds) {},  // the clock's steps give the controller its restart time
      [&](const VelaAppUpdater::restart_request_t& request) {
        // Another caller's version pull, which the busy controller leaves unanswered, ends just
        // before the install request goes out.
        try {
          static_cast<void>(hub.send_bytes_wait_reply(kVersionRequest, 100ms));
        } catch (const TimeoutException& error) {
          other_pull = error.what();
        }
        request.send();
        request.restarts();
      });

  controller.busy_after_next_answer();
  ::testing::internal::CaptureStdout();
  const bool installed = link.with_clock_running([&] { return updater.update_firmware("", true, false, true); });
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(other_pull, ::testing::HasSubstr("timed out waiting for GetVersion"));
  EXPECT_TRUE(installed) << lines;
  EXPECT_THAT(lines, ::testing::EndsWith("app version is now 1.3.0\n  ...install successful\n"));
}

}  // namespace
}  // namespace vela
