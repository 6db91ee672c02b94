// A motor controller or a gateway with motor controllers on its CAN bus, played on a
// pseudo-terminal for the hub and client tests. It answers as the firmware does: versions,
// CAN bus scans, node-id changes in both styles, names, CAN id and baud rate, console lines and
// acknowledged motion commands; a test script may answer any packet in its place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_vela_port.h"
// By its path: the client benchmarks include this header without the test helpers' target.
#include "../../support/include/test_support/bytes.h"

namespace vela::testing {

using Packet = FakeVelaPort::Packet;
static_assert(std::is_same_v<Packet, std::vector<std::byte>>, "the shared byte-list helpers build packets");
using vela_test::bytes;
using vela_test::text_bytes;

// The parts one after the other.
template <class... Parts>
Packet cat(Packet head, const Parts&... parts) {
  (head.insert(head.end(), std::begin(parts), std::end(parts)), ...);
  return head;
}

// The 32-byte name field of the devices.
inline Packet name_field(std::string_view name) {
  Packet field = text_bytes(name);
  field.resize(32, std::byte{0});
  return field;
}

// One motor controller, on the port or behind the gateway.
struct FakeNode {
  explicit FakeNode(std::uint8_t id = 1) : id(id), stored_id(id) {}

  std::uint8_t id;
  // The can_bus_id of its stored configuration, where it would restart.
  std::uint8_t stored_id;
  std::string name;
  std::string version = "vela_mc-1.2.0-stm32h723|GCC 10.3";
  // Takes a new id from the new-style request [0, old, new]; otherwise answers it with its
  // old id, so that the host falls back on the old style.
  bool new_style_id_change = true;
  // The status byte of acknowledgements.
  std::uint8_t command_status = 0;
};

class FakeVela {
 public:
  enum class Kind { controller, gateway };
  // Answers a packet in the device's place when it returns a value (an empty list: silence).
  using Script = std::function<std::optional<std::vector<Packet>>(std::span<const std::byte> packet)>;

  static constexpr std::uint8_t kWrap = 34;

  // A controller on the port.
  explicit FakeVela(FakeNode controller) : kind(Kind::controller), nodes_{std::move(controller)} { start(); }
  // A gateway with the given id and nodes; scan answers come in the order of the nodes.
  FakeVela(std::uint8_t gateway_id, std::vector<FakeNode> nodes)
      : kind(Kind::gateway), gateway_id_(gateway_id), nodes_(std::move(nodes)) {
    start();
  }
  FakeVela(const FakeVela&) = delete;
  FakeVela& operator=(const FakeVela&) = delete;
  ~FakeVela() { port_.reset(); }  // the port's thread stops before the state goes

  FakeVelaPort& port() { return *port_; }
  const std::string& port_name() const { return port_->port_name(); }

  void set_script(Script new_script) {
    const std::lock_guard lock(mutex);
    script = std::move(new_script);
  }
  std::vector<FakeNode> nodes() const {
    const std::lock_guard lock(mutex);
    return nodes_;
  }
  void set_nodes(std::vector<FakeNode> nodes) {
    const std::lock_guard lock(mutex);
    nodes_ = std::move(nodes);
  }
  std::uint8_t gateway_id() const {
    const std::lock_guard lock(mutex);
    return gateway_id_;
  }
  std::string gateway_name() const {
    const std::lock_guard lock(mutex);
    return gateway_name_;
  }
  std::uint8_t baudrate() const {
    const std::lock_guard lock(mutex);
    return baudrate_;
  }
  void set_gateway_version(std::string version) {
    const std::lock_guard lock(mutex);
    gateway_version_ = std::move(version);
  }

  // The received packets that begin with these bytes.
  std::size_t count_received(std::span<const std::byte> head) const {
    const auto packets = port_->received();
    return static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(), [head](const Packet& packet) {
      return packet.size() >= head.size() && std::equal(head.begin(), head.end(), packet.begin());
    }));
  }

 private:
  void start() {
    port_ = std::make_unique<FakeVelaPort>([this](std::span<const std::byte> packet) { return answer(packet); });
  }

  std::vector<Packet> answer(std::span<const std::byte> packet) {
    const std::lock_guard lock(mutex);
    if (script) {
      if (std::optional<std::vector<Packet>> scripted = script(packet)) {
        return *scripted;
      }
    }
    if (kind == Kind::controller) {
      return node_answer(nodes_.front(), packet, false);
    }
    if (packet.size() >= 3 && packet[0] == std::byte{kWrap}) {
      const auto node = std::find_if(nodes_.begin(), nodes_.end(),
                                     [id = std::to_integer<std::uint8_t>(packet[1])](const FakeNode& n) { return n.id == id; });
      return node == nodes_.end() ? std::vector<Packet>{} : node_answer(*node, packet.subspan(2), true);
    }
    return gateway_answer(packet);
  }

  std::vector<Packet> gateway_answer(std::span<const std::byte> p) {
    const auto at = [&p](std::size_t i) { return std::to_integer<int>(p[i]); };
    switch (at(0)) {
      case 230:
        return {cat(bytes({230}), text_bytes(gateway_version_))};
      case 0: {  // ScanBus
        std::vector<Packet> answers;
        for (const FakeNode& node : nodes_) {
          answers.push_back(bytes({0, node.id}));
        }
        return answers;
      }
      case 252:  // PullSingleParam of the gateway's configuration
        if (p.size() == 3 && at(2) == 0) return {cat(bytes({252}), name_field(gateway_name_))};
        if (p.size() == 3 && at(2) == 1) return {bytes({252, gateway_id_})};
        if (p.size() == 3 && at(2) == 2) return {bytes({252, baudrate_})};
        return {};
      case 253:  // PushSingleParam
        if (p.size() == 35 && at(2) == 0) {
          gateway_name_ = name_of(p.subspan(3));
          return {bytes({253, 0})};
        }
        if (p.size() == 4 && at(2) == 1) {
          gateway_id_ = static_cast<std::uint8_t>(at(3));
          return {bytes({253, 0})};
        }
        return {};
      case 5:  // CanBaudrate
        baudrate_ = static_cast<std::uint8_t>(at(1));
        return {bytes({5, 0})};
      case 21:
        return {cat(bytes({21}), text_bytes("gateway console"))};
      default:
        return {};
    }
  }

  std::vector<Packet> node_answer(FakeNode& node, std::span<const std::byte> p, bool wrapped) {
    const auto at = [&p](std::size_t i) { return std::to_integer<int>(p[i]); };
    const auto reply = [&](Packet inner) {
      return wrapped ? cat(bytes({kWrap, node.id}), inner) : inner;
    };
    switch (at(0)) {
      case 230:
        return {reply(cat(bytes({230}), text_bytes(node.version)))};
      case 0:  // [0] asks the node its id; [0, old, new] is a new-style id change. Never wrapped.
        if (p.size() == 1) return {bytes({0, node.id})};
        if (p.size() != 3) return {};
        if (node.new_style_id_change) {
          node.id = node.stored_id = static_cast<std::uint8_t>(at(2));  // stored as it is taken
        }
        return {bytes({0, node.id})};
      case 252:
        if (p.size() == 3 && at(2) == 112) return {reply(cat(bytes({252}), name_field(node.name)))};
        if (p.size() == 3 && at(2) == 116) return {reply(bytes({252, at(1) != 0 ? node.stored_id : node.id}))};
        return {};
      case 253:
        if (p.size() == 35 && at(2) == 112) {
          node.name = name_of(p.subspan(3));
          return {reply(bytes({253, 0}))};
        }
        if (p.size() == 4 && at(2) == 116) {
          node.id = static_cast<std::uint8_t>(at(3));
          if (at(1) != 0) {
            node.stored_id = node.id;
          }
          return {reply(bytes({253, 0}))};  // from its new id
        }
        return {};
      case 21:
        return {reply(cat(bytes({21}), text_bytes("node console")))};
      case 231: case 232: case 240: case 241: case 242: case 250:  // motion commands
        return p.size() == 6 ? std::vector<Packet>{reply(bytes({at(0), node.command_status}))} : std::vector<Packet>{};
      case 233:  // Release
        return p.size() == 2 ? std::vector<Packet>{reply(bytes({233, node.command_status}))} : std::vector<Packet>{};
      default:
        return {};
    }
  }

  static std::string name_of(std::span<const std::byte> field) {
    std::string name(reinterpret_cast<const char*>(field.data()), field.size());
    return name.substr(0, name.find('\0'));
  }

  const Kind kind;
  // Recursive: a script may read and change the nodes as it answers in their place.
  mutable std::recursive_mutex mutex;
  Script script;                     // mutex
  std::uint8_t gateway_id_ = 1;      // mutex
  std::string gateway_name_ = "gw";  // mutex
  std::uint8_t baudrate_ = 3;        // mutex
  std::string gateway_version_ = "vela_gw-2.1.0-stm32h723|GCC 10.3";  // mutex
  std::vector<FakeNode> nodes_;      // mutex
  std::unique_ptr<FakeVelaPort> port_;
};

}  // namespace vela::testing
