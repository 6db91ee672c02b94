// The serial hub on a pseudo-terminal, on the wall clock: bytes that leave a frame incomplete
// and then a silence longer than the receive gap do not hold up the next request.
#include <gtest/gtest.h>

#include <memory>

#include "../vela_comm/partial_frames.h"
#include "hub_test_support.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using testing::DecodedAlone;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::PartialFrameInput;

TEST(VelaSerialHubReceiveGap, TheRequestAfterAPartialFrameAndASilenceIsAnswered) {
  FakeVela device{9, {FakeNode(3)}};
  const auto hub = std::make_shared<VelaSerialHub>(device.port_name());
  ASSERT_TRUE(hub->connect());
  for (const PartialFrameInput& input : testing::partial_frame_inputs()) {
    SCOPED_TRACE(input.what);
    const DecodedAlone alone = testing::decode_alone(input.bytes);
    ASSERT_GT(alone.pending, 0U) << "the input leaves a partial frame";
    hub->reset_rx_tx_stats();
    device.port().send_raw_to_host(input.bytes);
    EXPECT_TRUE(eventually([&] { return hub->get_rx_tx_stats().invalid_count == alone.invalid + 1; }))
        << "the partial frame is dropped as one invalid frame";
    EXPECT_EQ(hub->pull_can_id(), 9) << "answered within the request's own time-out";
  }
  hub->disconnect(true);
}

}  // namespace
}  // namespace vela
