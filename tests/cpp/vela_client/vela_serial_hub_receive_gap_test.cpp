// The serial hub on a pseudo-terminal: bytes that leave a frame incomplete and then a silence
// longer than the receive gap do not hold up the next request. The hub runs on a manual clock:
// the silence passes on it once the hub's reader has read the bytes, and the request waits for
// the device's answer however late the device's thread gets a core.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "../vela_comm/partial_frames.h"
#include "hub_test_support.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::DecodedAlone;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::PartialFrameInput;

TEST(VelaSerialHubReceiveGap, TheRequestAfterAPartialFrameAndASilenceIsAnswered) {
  FakeVela device{9, {FakeNode(3)}};
  HubOnFake on_fake(device);
  ASSERT_TRUE(on_fake.connect(1));
  VelaSerialHub& hub = *on_fake.hub;
  for (const PartialFrameInput& input : testing::partial_frame_inputs()) {
    SCOPED_TRACE(input.what);
    const DecodedAlone alone = testing::decode_alone(input.bytes);
    ASSERT_GT(alone.pending, 0U) << "the input leaves a partial frame";
    hub.reset_rx_tx_stats();
    device.port().send_raw_to_host(input.bytes);
    // The clock moves in steps shorter than the gap, each after two passes of the reader: a
    // pass reads what the link holds, so the silence only passes once every byte is read.
    const bool dropped = eventually([&] {
      hub.wait_background_thread(2);
      if (hub.get_rx_tx_stats().invalid_count == alone.invalid + 1) return true;
      on_fake.clock->advance(AsyncPacketHandler::receive_gap / 10);
      return false;
    });
    EXPECT_TRUE(dropped) << "the partial frame is dropped as one invalid frame, not "
                         << hub.get_rx_tx_stats().invalid_count - alone.invalid << " more";
    EXPECT_EQ(hub.pull_can_id(), 9) << "the request after the silence is answered";
  }
  hub.disconnect(true);
}

}  // namespace
}  // namespace vela
