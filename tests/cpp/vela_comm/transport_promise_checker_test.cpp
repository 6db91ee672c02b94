// The checker of the transport's promise in memory: the transport on a loopback link whose far
// end is the checker's node, alone, asked past its late answers by a pull of member 129 of the
// answers' own reply id, as a controller alone on its port is, or behind a gateway, which carries
// the node's packets wrapped and the probe with them (see promise_checker.h). The node answers on
// the writing thread, so nothing lies between the two ends but what the reader has not yet read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "gateway_link.h"
#include "promise_checker.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::promise;
using testing::ManualClock;

constexpr int kNode = 3;

// How the node is reached: the wrap that heads its packets, and the link that knows it.
struct carrier_t {
  const char* name;
  Packet wrap;
  std::function<std::unique_ptr<testing::LoopbackTransport>()> make_link;
};
const carrier_t kLone{"Lone", {}, [] { return std::make_unique<testing::ProbingLink<kPullSingleParam>>(); }};
const carrier_t kBehindAGateway{"BehindAGateway", vela_test::bytes({testing::kGatewayWrap, kNode}),
                                [] { return std::make_unique<testing::GatewayLink<kPullSingleParam>>(); }};

class PromiseCheckerInMemory
    : public ::testing::TestWithParam<std::tuple<carrier_t, disturbance_case_t, std::uint32_t>> {};

TEST_P(PromiseCheckerInMemory, EveryValueAnswersItsOwnRequestWithinItsTimeOut) {
  const auto& [carrier, disturbance, first_seed] = GetParam();
  const std::uint32_t seed = shifted_seed(first_seed);
  auto clock = checker_clock();
  PromiseCheckingNode node(carrier.wrap, seed, clock);
  // On the heap, as every test's transport (see TransportTestOn).
  const std::unique_ptr<testing::LoopbackTransport> link = carrier.make_link();
  node.set_sender([&link](const Packet& bytes, bool framed) {
    if (framed) {
      link->push_packet(bytes);
    } else {
      link->push_bytes(bytes);
    }
  });
  link->set_responder([&node](const testing::Bytes& request, testing::LoopbackTransport&) { node.take_carried(request); });
  link->set_write_hook(fail_write_if_chosen);
  link->keep_written(false);
  link->set_time_source(clock);
  link->set_real_time_floor(kRealTimeFloor);
  const promise_run_t run = run_promise_check(
      clock, node, disturbance.disturbance, seed,
      // Without a reader (the link down after a failed write) nothing is on its way to one.
      {[&] { return !link->has_background_thread() || link->all_read(); },
       [&] {
         if (!link->is_connected() && !link->connect()) throw std::runtime_error("the loopback link did not connect");
       },
       [&](const Packet& request, milliseconds timeout) {
         Packet message = carrier.wrap;
         message.insert(message.end(), request.begin(), request.end());
         return link->send_bytes_wait_reply(message, timeout);
       },
       [&] { link->disconnect(true); }});
  expect_promise_kept(run, seed);
}

std::string case_name(const ::testing::TestParamInfo<PromiseCheckerInMemory::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name + "Seed" +
         std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(OnALoopback, PromiseCheckerInMemory,
                         ::testing::Combine(::testing::Values(kLone, kBehindAGateway),
                                            ::testing::Values(kLateOrNever, kCut, kFailedWrites),
                                            ::testing::Values(1u, 2u)),
                         case_name);

}  // namespace
}  // namespace vela
