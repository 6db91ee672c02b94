// Calls of one client on two threads at once whose answers carry nothing to match them by: two
// sample collections, and a collection beside a move of the node's id. Each collection gets
// the samples of its own request, as many as it asked for, and the move is whole; the second
// call waits for the first one's end.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "hub_test_support.h"
#include "live_data_packets.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::HubOnFake;
using testing::Packet;
using Id = VelaPacketID_wrapper_t;

constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kMovedTo = 7;

enum class Link { lone, gateway };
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

  FakeVela device;
  HubOnFake link{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(link.hub, kNode);

 private:
  struct move_t {
    std::uint8_t new_id = 0;
    bool new_style = false;
  };

  void send(const Packet& inner) {
    std::uint8_t from = 0;
    {
      const std::lock_guard lock(mutex);
      from = node_id;
    }
    device.port().send_to_host(wrapped ? cat(bytes({FakeVela::kWrap, from}), inner) : inner);
  }

  const bool wrapped;
  std::mutex mutex;
  std::uint8_t node_id = kNode;               // mutex
  std::vector<std::int16_t> sample_requests;  // mutex
  std::vector<move_t> moves;                  // mutex
};

// The numbers of the samples' requests, in order.
std::vector<int> request_numbers(const std::vector<mc_sample_t>& samples) {
  std::vector<int> numbers;
  for (const mc_sample_t& sample : samples) {
    numbers.push_back(static_cast<int>(sample.phase_current_U.value()));
  }
  return numbers;
}

std::vector<mc_sample_t> collect(VelaClient& client, int count) {
  return client.collect_samples(count, 0).as_vector();
}

class TwoCollections : public ::testing::TestWithParam<Link> {};

// The node answers each request, in the order they came, with its count of samples. While
// the first collection waits for its samples, a second one is started on another thread: it
// waits for the first one's end, or its request reaches the node first.
TEST_P(TwoCollections, EachGetsTheSamplesOfItsOwnRequest) {
  TurnsBench bench(GetParam());
  auto first = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 1; })) << "the first request";
  auto second = std::async(std::launch::async, [&] { return collect(*bench.client, 50); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 2 || bench.waited_for_samples() == 1; }))
      << "the second collection neither sent its request nor waited for its turn";
  for (int request = 1; request <= 2; ++request) {
    ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() >= static_cast<std::size_t>(request); }))
        << "request " << request;
    bench.send_samples(request, bench.sample_request(request - 1));
  }
  EXPECT_EQ(request_numbers(finished(first, "the first collection")), std::vector<int>(20, 1));
  EXPECT_EQ(request_numbers(finished(second, "the second collection")), std::vector<int>(50, 2));
}

// One collection at a time behaves as it always did.
TEST_P(TwoCollections, OneAfterTheOtherEachGetsItsSamples) {
  TurnsBench bench(GetParam());
  for (int request = 1; request <= 2; ++request) {
    auto collection = std::async(std::launch::async, [&] { return collect(*bench.client, 10 * request); });
    ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == static_cast<std::size_t>(request); }));
    bench.send_samples(request, 10 * request);
    EXPECT_EQ(request_numbers(finished(collection, "the collection")), std::vector<int>(10 * request, request));
  }
  EXPECT_EQ(bench.waited_for_samples(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Links, TwoCollections, ::testing::Values(Link::lone, Link::gateway),
                         [](const auto& info) { return info.param == Link::lone ? "Lone" : "BehindAGateway"; });

class CollectionBesideAMove : public ::testing::TestWithParam<Road> {};

// Behind a gateway, a node that moves sends its samples from its new id at once, while its
// client follows it only once the move is acknowledged. The node streams half of the samples,
// takes a move that arrived meanwhile, and streams the rest from its new id: a collection
// that the move overtook would lose them. The move waits for the collection's end instead, or
// the collection starts on the new id.
TEST_P(CollectionBesideAMove, TheCollectionGetsItsCountAndTheClientFollowsTheNode) {
  TurnsBench bench(Link::gateway);
  auto collection = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 1; })) << "the sample request";
  auto move = std::async(std::launch::async, [&] { return bench.push(GetParam(), *bench.client); });
  ASSERT_TRUE(testing::eventually([&] { return bench.moves_seen() == 1 || bench.waited_for_samples() == 1; }))
      << "the move neither reached the node nor waited for the collection";
  const bool moved_meanwhile = bench.moves_seen() == 1;
  bench.send_samples(1, 10);
  if (moved_meanwhile) {
    bench.take_move();
  }
  bench.send_samples(1, 10);
  if (moved_meanwhile) {
    bench.acknowledge_move();
  }
  EXPECT_EQ(request_numbers(finished(collection, "the collection")), std::vector<int>(20, 1));
  if (!moved_meanwhile) {
    ASSERT_TRUE(testing::eventually([&] { return bench.moves_seen() == 1; })) << "the move after the collection";
    bench.take_move();
    bench.acknowledge_move();
  }
  EXPECT_TRUE(finished(move, "the move"));
  EXPECT_EQ(bench.client->get_node_id(), kMovedTo);
  // The next collection runs on the node's new id.
  auto next = std::async(std::launch::async, [&] { return collect(*bench.client, 5); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 2; })) << "the next sample request";
  bench.send_samples(2, 5);
  EXPECT_EQ(request_numbers(finished(next, "the next collection")), std::vector<int>(5, 2));
}

INSTANTIATE_TEST_SUITE_P(Roads, CollectionBesideAMove, ::testing::Values(Road::pushed_can_bus_id, Road::push_node_id),
                         [](const auto& info) {
                           return info.param == Road::push_node_id ? "PushNodeId" : "APushedCanBusId";
                         });

}  // namespace
}  // namespace vela
