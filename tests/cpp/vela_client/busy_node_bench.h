// The bench of the kept-move and answered-id tests: two nodes behind a gateway with a client
// each, the first of which a test makes busy (it answers nothing and misses scans, and takes the
// last move it was asked once it is free) or unplugs; and the roads by which another node, the
// gateway or a new client takes an id.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela::testing {

// What the call raised, or nothing when it returned.
inline std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
  return {};
}

constexpr std::uint8_t kBusy = 2;
constexpr std::uint8_t kBeside = 3;

// How the other node's client asks its node to move; or, after those, how the gateway or a new
// client takes an id, the last two by a new client on the busy node's old id pointed there by
// set_node_id or by the hub (move_by takes none of these).
enum class MoveRoad {
  push_node_id,
  stored_push,
  unstored_push,
  gateway_id,
  new_client,
  old_id_client_set_node_id,
  old_id_client_reassigned
};

inline bool move_by(VelaClient& client, MoveRoad road, std::uint8_t new_id) {
  if (road == MoveRoad::push_node_id) {
    return client.push_node_id(new_id);
  }
  vela_mc_conf_t conf;
  conf.can_bus_id = new_id;
  return client.push_configuration(conf, road == MoveRoad::stored_push,
                                   vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::can_bus_id));
}

// Nodes 2 and 3 behind a gateway, each with a client, both found as the link came up. Then node 2
// is busy while `busy` holds: it answers nothing and misses the scans. Its move requests are
// counted; it takes the last once it is free (took_its_move), confirming it. A node takes a pushed
// can_bus_id as the firmware does, answering from the new id, and comes back on its stored id
// when it restarts.
class BusyNodeBench {
 public:
  BusyNodeBench() {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (packet.size() == 1 && packet[0] == std::byte{wire::kScanBus} && busy) {
        return std::vector<Packet>{bytes({wire::kScanBus, kBeside})};
      }
      if (packet.size() < 3 || packet[0] != std::byte{FakeVela::kWrap}) {
        return std::nullopt;
      }
      if (packet[1] == std::byte{kBusy} && busy) {
        if (packet.size() == 5 && packet[2] == std::byte{wire::kScanBus}) {
          asked_to = std::to_integer<std::uint8_t>(packet[4]);
        }
        return std::vector<Packet>{};
      }
      if (packet[2] == std::byte{wire::kSetVelaConf}) {
        return take_pushed_id(packet);
      }
      if (packet.size() == 3 && packet[2] == std::byte{wire::kReboot}) {
        restart(std::to_integer<std::uint8_t>(packet[1]));
        return std::vector<Packet>{};
      }
      return std::nullopt;
    });
    EXPECT_TRUE(link.connect(2));
    busy = true;
  }

  std::string call(const std::function<void()>& call) {
    return link.with_clock_running([&] { return outcome_of(call); });
  }

  std::vector<std::uint8_t> scan(std::size_t answers) {
    std::vector<std::uint8_t> ids;
    for (const auto& node :
         drive_scan(*link.hub, *link.clock, answers, [this] { return link.hub->scan_vela_can(false, false); })) {
      ids.push_back(node.id);
    }
    return ids;
  }

  // The link closed and connected again, its scan driven through as many answers.
  bool reconnect(std::size_t answers) {
    link.hub->disconnect(true);
    return link.connect(answers);
  }

  // Node 2 is free and takes the move it was asked last, confirming it late.
  void took_its_move() {
    busy = false;
    std::vector<FakeNode> nodes = device.nodes();
    nodes.front().id = nodes.front().stored_id = asked_to;
    device.set_nodes(std::move(nodes));
    const unsigned long before = total_received(*link.hub);
    device.port().send_to_host(bytes({wire::kScanBus, asked_to}));
    ASSERT_TRUE(eventually([&] { return total_received(*link.hub) > before; }));
    link.hub->wait_background_thread(2);
  }

  // Node 2 is unplugged: only node 3 is left on the bus.
  void unplug() {
    busy = false;
    std::vector<FakeNode> nodes = device.nodes();
    std::erase_if(nodes, [](const FakeNode& node) { return node.id == kBusy; });
    device.set_nodes(std::move(nodes));
  }

  // The live ids of the nodes, sorted.
  std::vector<std::uint8_t> live_ids() const {
    std::vector<std::uint8_t> ids;
    for (const FakeNode& node : device.nodes()) {
      ids.push_back(node.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::atomic<bool> busy{false};
  std::atomic<std::uint8_t> asked_to{kBusy};
  FakeVela device{1, {named(kBusy, "busy"), FakeNode(kBeside)}};
  HubOnFake link{device};
  std::shared_ptr<VelaClient> moving = std::make_shared<VelaClient>(link.hub, kBusy);
  std::shared_ptr<VelaClient> beside = std::make_shared<VelaClient>(link.hub, kBeside);
  // A client made on node 2's old id after its first client was pointed away.
  std::shared_ptr<VelaClient> on_old_id;

 private:
  static FakeNode named(std::uint8_t id, const char* name) {
    FakeNode node(id);
    node.name = name;
    return node;
  }

  // The node comes back on its stored id.
  void restart(std::uint8_t id) {
    std::vector<FakeNode> nodes = device.nodes();
    for (FakeNode& node : nodes) {
      if (node.id == id) {
        node.id = node.stored_id;
      }
    }
    device.set_nodes(std::move(nodes));
  }

  // [34, id, SetVelaConf, store, ..., can_bus_id]: the only member pushed is the id, the last byte.
  std::optional<std::vector<Packet>> take_pushed_id(std::span<const std::byte> packet) {
    std::vector<FakeNode> nodes = device.nodes();
    const auto node = std::ranges::find(nodes, std::to_integer<std::uint8_t>(packet[1]), &FakeNode::id);
    if (node == nodes.end() || packet.size() < 5) {
      return std::vector<Packet>{};
    }
    node->id = std::to_integer<std::uint8_t>(packet.back());
    if (packet[3] != std::byte{0}) {
      node->stored_id = node->id;
    }
    const std::uint8_t answering = node->id;
    device.set_nodes(std::move(nodes));
    return std::vector<Packet>{bytes({FakeVela::kWrap, answering, wire::kSetVelaConf, 0})};
  }
};

// The id goes to the other node, the gateway, or a new client.
inline bool take_id(BusyNodeBench& bench, MoveRoad road, std::uint8_t id) {
  if (road == MoveRoad::gateway_id) {
    return bench.link.hub->push_can_id(id);
  }
  if (road == MoveRoad::new_client) {
    const VelaClient newcomer(bench.link.hub, id);
    return newcomer.get_node_id() == id;
  }
  if (road == MoveRoad::old_id_client_set_node_id || road == MoveRoad::old_id_client_reassigned) {
    bench.on_old_id = std::make_shared<VelaClient>(bench.link.hub, kBusy);
    if (road == MoveRoad::old_id_client_set_node_id) {
      bench.on_old_id->set_node_id(id);
    } else {
      bench.link.hub->reassign_client_id(kBusy, id);
    }
    return bench.on_old_id->get_node_id() == id;
  }
  return move_by(*bench.beside, road, id);
}

}  // namespace vela::testing
