// A user pauses one controller of a gateway group that runs freely (as a script inspects it): the
// gateway, which a host talks to over USB, still answers that host. Its clock waits for the
// paused controller at most the real-time bound, then goes on without it.
#include <gtest/gtest.h>

#include "gateway_group_device.h"
#include "test_support/eventually.h"

namespace gateway_sim_test {
namespace {

using vela::testing::eventually;
using vela_test::bytes;

TEST(GatewayWithAPausedController, StillAnswersItsHost) {
  GatewayGroup group;
  group.mc(0).pause();
  group.gateway->clear_sent_usb_payloads();
  group.gateway->send_to_vela_USB(bytes({34, 3, 230}), false);
  Packets replies;
  const bool answered = eventually([&] {
    while (group.gateway->num_sent_usb_payloads() > 0) {
      Packet packet = group.gateway->pop_sent_usb_payloads();
      if (!GatewayGroup::is_text(packet)) replies.push_back(std::move(packet));
    }
    return !replies.empty();
  });
  EXPECT_TRUE(answered) << "the gateway stood at " << group.gateway->simulated_time().count()
                        << "us, its paused controller at " << group.mc(0).simulated_time().count() << "us";
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0][0], std::byte{34});
}

}  // namespace
}  // namespace gateway_sim_test
