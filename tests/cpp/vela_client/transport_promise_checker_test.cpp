// The checker of the transport's promise on a pseudo-terminal: a client of the serial hub, its
// node alone on the port or behind a gateway (see promise_checker.h).
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../vela_comm/promise_checker.h"
#include "hub_test_support.h"
#include "link_kinds.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::promise;
using testing::FakeVela;
using testing::FakeNode;
using testing::Link;
using testing::ManualClock;

constexpr std::uint8_t kGateway = 10;
constexpr std::uint8_t kNode = 3;

// The checker's node on a fake device's pseudo-terminal: the device answers what the node does
// not take (the connection's version, a bus scan) as it always does.
class NodeOnAPseudoTerminal {
 public:
  NodeOnAPseudoTerminal(Link link, std::uint32_t seed, const std::shared_ptr<ManualClock>& clock)
      : node(link == Link::lone ? Packet{} : vela_test::bytes({FakeVela::kWrap, kNode}), seed, clock),
        device(link == Link::lone ? std::make_unique<FakeVela>(FakeNode(kNode))
                                  : std::make_unique<FakeVela>(kGateway, std::vector<FakeNode>{FakeNode(kNode)})) {
    node.set_sender([this](const Packet& bytes, bool framed) {
      if (framed) {
        device->port().send_to_host(bytes);
      } else {
        device->port().send_raw_to_host(bytes);
      }
    });
    // The node's answers to the connection's questions, in turn with its others: answered at
    // once by the device, they would tell the transport that every late answer was given.
    node.set_other_answer([version = FakeNode(kNode).version](std::span<const std::byte> packet) {
      std::optional<Packet> answer;
      if (packet.size() == 1 && packet[0] == std::byte{230}) {
        answer = testing::cat(vela_test::bytes({230}), vela_test::text_bytes(version));
      } else if (packet.size() == 1 && packet[0] == std::byte{0}) {
        answer = vela_test::bytes({0, kNode});
      }
      return answer;
    });
    device->set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      return node.take_carried(packet) ? std::optional(std::vector<Packet>{}) : std::nullopt;
    });
  }
  ~NodeOnAPseudoTerminal() {
    device->set_script({});
    ::close(input_queue);
  }

  // Nothing is on its way between the hub and the device: the device handled every packet the
  // hub sent, and the terminal's input queue is empty while the hub has counted every packet the
  // device sent. After a cut frame, whose body the packets behind it may become, only the queue
  // tells. Written bytes come into the queue from the terminal's buffer on a kernel thread, which
  // a loaded machine may leave waiting for milliseconds, while the clock steps on: a poll of the
  // terminal first moves what its buffer holds into the queue (and wakes the hub's reader).
  // The hub counts every packet it sends, also one whose write failed (`unwritten` of them).
  // Without a reader (the link down after a failed write) nothing is on its way to one.
  bool nothing_in_flight(const VelaSerialHub& hub, unsigned long unwritten) const {
    if (!hub.has_background_thread()) return true;
    pollfd readable{input_queue, POLLIN, 0};
    if (::poll(&readable, 1, 0) != 0) return false;
    int queued = 0;
    if (::ioctl(input_queue, FIONREAD, &queued) != 0 || queued != 0) return false;
    const bool all_handled = device->port().handled_count() == testing::total_sent(hub) - unwritten;
    return all_handled && (node.cut_a_frame() || testing::total_received(hub) == device->port().sent_count());
  }

  PromiseCheckingNode node;
  std::unique_ptr<FakeVela> device;
  // The terminal as the hub opens it, to see its input queue, which every descriptor shares.
  const int input_queue = ::open(device->port_name().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
};

// The hub whose writes fail where the checker chooses (fail_write_if_chosen), counting the
// writes that failed, those the port refused included.
class HubWithFailingWrites : public VelaSerialHub {
 public:
  using VelaSerialHub::VelaSerialHub;
  ~HubWithFailingWrites() override { disconnect(true); }  // the reader calls this class's override

  void send_frame_impl(std::span<const std::byte> header, std::span<const std::byte> payload,
                       std::span<const std::byte> trailer) override {
    try {
      fail_write_if_chosen();
      VelaSerialHub::send_frame_impl(header, payload, trailer);
    } catch (...) {
      ++unwritten;
      throw;
    }
  }

  std::atomic<unsigned long> unwritten{0};
};

class PromiseChecker : public ::testing::TestWithParam<std::tuple<Link, disturbance_case_t, std::uint32_t>> {};

TEST_P(PromiseChecker, EveryValueAnswersItsOwnRequestWithinItsTimeOut) {
  const auto& [link, disturbance, first_seed] = GetParam();
  const std::uint32_t seed = shifted_seed(first_seed);
  auto clock = checker_clock();
  NodeOnAPseudoTerminal bench(link, seed, clock);
  auto hub = std::make_shared<HubWithFailingWrites>(bench.device->port_name());
  hub->set_time_source(clock);
  hub->set_real_time_floor(kRealTimeFloor);
  std::shared_ptr<VelaClient> client;
  const promise_run_t run = run_promise_check(
      clock, bench.node, disturbance.disturbance, seed,
      {[&] { return bench.nothing_in_flight(*hub, hub->unwritten); },
       [&] {
         if (hub->is_connected()) return;
         if (!hub->connect()) throw std::runtime_error("the hub did not connect to the fake device");
         if (!client) client = std::make_shared<VelaClient>(hub, kNode);
       },
       [&](const Packet& request, milliseconds timeout) { return client->send_bytes_wait_reply(request, timeout); },
       [&] { hub->disconnect(true); }});
  expect_promise_kept(run, seed);
}

std::string case_name(const ::testing::TestParamInfo<PromiseChecker::ParamType>& info) {
  return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name + "Seed" +
         std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(OnAPseudoTerminal, PromiseChecker,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(kLateOrNever, kCut, kFailedWrites),
                                            ::testing::Values(1u, 2u)),
                         case_name);

}  // namespace
}  // namespace vela
