// A client's node whose sampler and id moves a test plays, on a lone link or behind a gateway,
// for the tests of calls that take the node's sample turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "live_data_packets.h"
#include "vela/vela_client.h"

namespace vela::testing {

using namespace std::chrono_literals;
using Id = VelaPacketID_wrapper_t;

constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kMovedTo = 7;

enum class Road { pushed_can_bus_id, push_node_id };

// A node whose sampler and id moves the test plays: the fake records sample requests and move
// requests and answers neither; the test answers them as the firmware would, from the id the
// node has when it sends.
class TurnsBench {
 public:
  explicit TurnsBench(Link link_kind)
      : device(link_kind == Link::lone ? FakeVela(FakeNode(kNode)) : FakeVela(1, {FakeNode(kNode), FakeNode(3)})),
        wrapped(link_kind == Link::gateway) {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      std::span<const std::byte> inner = packet;
      if (wrapped) {
        if (packet.size() < 3 || packet[0] != std::byte{FakeVela::kWrap}) {
          return std::nullopt;
        }
        inner = packet.subspan(2);
      }
      const std::lock_guard lock(mutex);
      if (inner[0] == std::byte{Id::CollectSamples} && inner.size() >= 4) {
        std::int16_t count = 0;
        std::memcpy(&count, inner.data() + 2, sizeof count);
        sample_requests.push_back(count);
        return std::vector<Packet>{};
      }
      if (inner[0] == std::byte{Id::ScanBus} && inner.size() == 3) {
        moves.push_back({std::to_integer<std::uint8_t>(inner[2]), true});
        return std::vector<Packet>{};
      }
      if (inner[0] == std::byte{Id::SetVelaConf}) {
        moves.push_back({std::to_integer<std::uint8_t>(inner.back()), false});
        return std::vector<Packet>{};
      }
      return std::nullopt;
    });
    EXPECT_TRUE(wrapped ? link.connect(2) : link.connect());
    // Past the feed's first window: the feed-off scopes of the requests find no feed to stop.
    link.clock->advance(200ms);
  }

  std::size_t sample_requests_seen() {
    const std::lock_guard lock(mutex);
    return sample_requests.size();
  }
  std::size_t moves_seen() {
    const std::lock_guard lock(mutex);
    return moves.size();
  }
  // Sample requests that waited for the node's sample turn: the exchange of its samples' id.
  unsigned long waited_for_samples() {
    const auto waited = hub().waited_stats();
    const auto found = waited.find(AsyncPacketHandler::make_reply_id(wrapped ? kNode : 0, Id::CollectSamples));
    return found == waited.end() ? 0 : found->second;
  }

  // Samples numbered after their request (1, 2, ...), from the node's id now.
  void send_samples(int request, int count) {
    for (int i = 0; i < count; ++i) {
      send(testing::sample_packet(testing::numbered_sample(request)));
    }
  }
  // The node takes the move that arrived: the samples it sends from now on come from its new
  // id. It acknowledges the move afterwards.
  void take_move() {
    const std::lock_guard lock(mutex);
    node_id = moves.at(0).new_id;
  }
  void acknowledge_move() {
    move_t move;
    {
      const std::lock_guard lock(mutex);
      move = moves.at(0);
    }
    if (move.new_style) {
      device.port().send_to_host(bytes({Id::ScanBus, move.new_id}));
    } else {
      send(bytes({Id::SetVelaConf, 0}));
    }
  }
  std::int16_t sample_request(std::size_t i) {
    const std::lock_guard lock(mutex);
    return sample_requests.at(i);
  }

  bool push(Road road, VelaClient& client) {
    if (road == Road::push_node_id) {
      return client.push_node_id(kMovedTo);
    }
    vela_mc_conf_t conf;
    conf.can_bus_id = kMovedTo;
    return client.push_configuration(conf, false, vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::can_bus_id));
  }

  VelaSerialHub& hub() { return *link.hub; }

  // A packet of the node, from the id it has now.
  void send(const Packet& inner) {
    std::uint8_t from = 0;
    {
      const std::lock_guard lock(mutex);
      from = node_id;
    }
    device.port().send_to_host(wrapped ? cat(bytes({FakeVela::kWrap, from}), inner) : inner);
  }

  FakeVela device;
  HubOnFake link{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(link.hub, kNode);

 private:
  struct move_t {
    std::uint8_t new_id = 0;
    bool new_style = false;
  };

  const bool wrapped;
  std::mutex mutex;
  std::uint8_t node_id = kNode;               // mutex
  std::vector<std::int16_t> sample_requests;  // mutex
  std::vector<move_t> moves;                  // mutex
};

// The numbers of the samples' requests, in order.
inline std::vector<int> request_numbers(const std::vector<mc_sample_t>& samples) {
  std::vector<int> numbers;
  for (const mc_sample_t& sample : samples) {
    numbers.push_back(static_cast<int>(sample.phase_current_U.value()));
  }
  return numbers;
}

inline std::vector<mc_sample_t> collect(VelaClient& client, int count) {
  return client.collect_samples(count, 0).as_vector();
}

}  // namespace vela::testing
