// The checker of the transport's promise in memory: the transport on a loopback link whose far
// end is the checker's node, asked past its late answers by a pull of member 129 of the answers'
// own reply id, as a controller alone on its port is (see promise_checker.h). The node answers on
// the writing thread, so nothing lies between the two ends but what the reader has not yet read.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "probing_link.h"
#include "promise_checker.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::promise;
using testing::ManualClock;

using ControllerLink = testing::ProbingLink<kPullSingleParam>;

class PromiseCheckerInMemory : public ::testing::TestWithParam<std::tuple<disturbance_case_t, std::uint32_t>> {};

TEST_P(PromiseCheckerInMemory, EveryValueAnswersItsOwnRequestWithinItsTimeOut) {
  const auto& [disturbance, first_seed] = GetParam();
  const std::uint32_t seed = shifted_seed(first_seed);
  auto clock = checker_clock();
  PromiseCheckingNode node({}, seed, clock);
  // On the heap, as every test's transport (see TransportTestOn).
  auto link = std::make_unique<ControllerLink>();
  node.set_sender([&link](const Packet& bytes, bool framed) {
    if (framed) {
      link->push_packet(bytes);
    } else {
      link->push_bytes(bytes);
    }
  });
  link->set_responder([&node](const testing::Bytes& request, testing::LoopbackTransport&) { node.take(request); });
  link->keep_written(false);
  link->set_time_source(clock);
  link->set_real_time_floor(kRealTimeFloor);
  const promise_run_t run = run_promise_check(
      clock, node, disturbance.disturbance, seed,
      {[&] { return link->all_read(); },
       [&] {
         if (!link->connect()) throw std::runtime_error("the loopback link did not connect");
       },
       [&](const Packet& request, milliseconds timeout) { return link->send_bytes_wait_reply(request, timeout); },
       [&] { link->disconnect(true); }});
  expect_promise_kept(run, seed);
}

std::string case_name(const ::testing::TestParamInfo<PromiseCheckerInMemory::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "Seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(OnALoopback, PromiseCheckerInMemory,
                         ::testing::Combine(::testing::Values(kLateOrNever, kCut), ::testing::Values(1u, 2u, 3u)),
                         case_name);

}  // namespace
}  // namespace vela
