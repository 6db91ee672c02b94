// Test helper: a node that answers in turn and can be kept busy, lagging or absent, alone on the
// port or behind a gateway, with its hub and client on a manual clock: the late answers of a
// busy node, which it sends once it is free before the answer to anything asked since.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela::testing::busy_node {

using namespace wire;

constexpr std::uint8_t kGateway = 10;
constexpr std::uint8_t kNode = 3;
// Its first letter is 103 as a byte: read as the stored can_bus_id, the client would go there.
constexpr std::string_view kName = "g3";
constexpr int kGetVersion = 230;
constexpr int kGetVelaConf = 14;
constexpr int kVelaName = 112;
constexpr int kMultiTurn = 111;
constexpr std::uint8_t kFaultQuery = 3;
constexpr std::uint8_t kFaultReport = 5;

// Node kNode named kName, alone on the port or behind a gateway, and its client. While busy, the
// node answers nothing and keeps what it was asked; once free, it answers what it kept before the
// next request it is asked, or when freed with the answers sent at once. While lagging, it answers
// in turn but sends each answer only when the next request comes. While absent (no node on its
// id), nothing is answered or kept.
class BusyNodeBench {
 public:
  explicit BusyNodeBench(Link link) : link(link), device(make_device(link)), fixture(*device) {
    device->set_script([this](std::span<const std::byte> packet) { return answer(packet); });
    EXPECT_TRUE(link == Link::lone ? fixture.connect() : fixture.connect(1));
    fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
    client = std::make_shared<VelaClient>(fixture.hub, kNode);
  }

  VelaSerialHub& hub() { return *fixture.hub; }
  int reply_id(int packet_id) const { return AsyncPacketHandler::make_reply_id(link == Link::lone ? 0 : kNode, packet_id); }

  template <class Call>
  auto with_clock_running(Call call) {
    return fixture.with_clock_running(std::move(call));
  }
  void set_busy(bool on) {
    const std::lock_guard lock(mutex);
    busy = on;
  }
  void set_absent(bool on) {
    const std::lock_guard lock(mutex);
    absent = on;
  }
  // The node's fault changes, and it reports it at once, busy or not.
  void report_fault(std::uint8_t now) {
    fault = now;
    device->port().send_to_host(wrapped(bytes({kFaultFeed, kFaultReport, now})));
  }
  // At the next fault query the node's fault becomes `now`: it reports the change at once, busy
  // or lagging or not, ahead of the answer.
  void change_fault_when_asked(std::uint8_t now) {
    const std::lock_guard lock(mutex);
    fault_when_asked = now;
  }
  void set_lagging(bool on) {
    const std::lock_guard lock(mutex);
    lagging = on;
  }
  // Frees the node, which sends what it kept at once, and answers at once from then on.
  void free_now() {
    std::vector<Packet> late;
    {
      const std::lock_guard lock(mutex);
      busy = false;
      lagging = false;
      late.swap(kept);
    }
    for (const Packet& packet : late) {
      device->port().send_to_host(packet);
    }
  }
  std::size_t stored_id_questions() const {
    return device->count_received(wrapped(bytes({kPullSingleParam, 1, kCanBusId})));
  }
  std::size_t restarts() const { return device->count_received(wrapped(bytes({kReboot}))); }

 private:
  // Declared before the device, so that they outlive its port thread, which answers with them.
  mutable std::mutex mutex;
  bool busy = false;          // mutex
  bool absent = false;        // mutex
  bool lagging = false;       // mutex
  std::optional<std::uint8_t> fault_when_asked;  // mutex
  std::atomic<std::uint8_t> fault{0};
  std::vector<Packet> kept;   // mutex: the answers owed, in turn

 public:
  const Link link;
  std::unique_ptr<FakeVela> device;
  HubOnFake fixture;
  std::shared_ptr<VelaClient> client;

 private:
  static std::unique_ptr<FakeVela> make_device(Link link) {
    FakeNode node(kNode);
    node.name = kName;
    if (link == Link::lone) {
      return std::make_unique<FakeVela>(node);
    }
    return std::make_unique<FakeVela>(kGateway, std::vector<FakeNode>{node});
  }

  Packet wrapped(Packet inner) const {
    return link == Link::lone ? inner : testing::cat(bytes({FakeVela::kWrap, kNode}), inner);
  }

  // The node's own answer to the questions of these tests; empty for any other packet.
  std::optional<Packet> own_answer(std::span<const std::byte> packet) const {
    const auto at = [&packet](std::size_t i) { return std::to_integer<int>(packet[i]); };
    if (packet.size() == 1 && at(0) == kGetVersion) {
      return wrapped(testing::cat(bytes({kGetVersion}), testing::text_bytes("vela_mc-1.2.0-stm32h723|GCC 10.3")));
    }
    if (packet.size() == 1 && at(0) == kReboot) {
      return Packet{};  // restarts on its stored id, which is its id: it answers nothing
    }
    if (packet.size() >= 2 && at(0) == kGetVelaConf) {
      // Its default live configuration: the whole record, or the speed gains, the one masked
      // pull of these tests.
      const vela_mc_conf_t::mask_type mask =
          packet.size() == 2 ? vela_mc_conf_t::mask_type{}
                             : vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::speed_kp, &vela_mc_conf_t::speed_ki,
                                                               &vela_mc_conf_t::speed_kd);
      Packet values(reflexio::serial_size<vela_mc_conf_t>(mask));
      reflexio::to_bytes(vela_mc_conf_t{}, values, mask);
      return wrapped(testing::cat(bytes({kGetVelaConf}), values));
    }
    if (packet.size() == 2 && at(0) == kFaultFeed && at(1) == kFaultQuery) {
      return wrapped(bytes({kFaultFeed, kFaultQuery, fault.load()}));
    }
    if (packet.size() != 3 || at(0) != kPullSingleParam) {
      return std::nullopt;
    }
    switch (at(2)) {
      case kVelaName:
        return wrapped(testing::cat(bytes({kPullSingleParam}), testing::name_field(kName)));
      case kCanBusId:
        return wrapped(bytes({kPullSingleParam, kNode}));
      case kMultiTurn:  // on: its answer is the form of a stored id, 1
        return wrapped(bytes({kPullSingleParam, 1}));
      case 129:  // no member
        return wrapped(bytes({kPullSingleParam}));
      default:
        return std::nullopt;
    }
  }

  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    if (link == Link::gateway) {
      if (packet.size() < 3 || packet[0] != std::byte{FakeVela::kWrap} || packet[1] != std::byte{kNode}) {
        return std::nullopt;
      }
      packet = packet.subspan(2);
    }
    const std::lock_guard lock(mutex);
    std::vector<Packet> sent;  // the node's own report first, then its answers
    if (fault_when_asked && packet.size() == 2 && packet[0] == std::byte{kFaultFeed} &&
        packet[1] == std::byte{kFaultQuery}) {
      fault = *fault_when_asked;
      fault_when_asked.reset();
      sent.push_back(wrapped(bytes({kFaultFeed, kFaultReport, fault.load()})));
    }
    const std::optional<Packet> own = own_answer(packet);
    if (!own) {
      return std::nullopt;
    }
    if (absent) {
      return std::vector<Packet>{};
    }
    if (busy) {
      if (!own->empty()) {
        kept.push_back(*own);
      }
      return sent;
    }
    std::vector<Packet> answers;
    answers.swap(kept);
    if (!own->empty()) {
      answers.push_back(*own);
    }
    if (lagging && !answers.empty()) {
      kept.push_back(answers.back());
      answers.pop_back();
    }
    sent.insert(sent.end(), answers.begin(), answers.end());
    return sent;
  }
};

}  // namespace vela::testing::busy_node
