// Test and benchmark helper: a CAN transport whose frames go straight into a peer adapter's
// receive ring, which handles them at once, as the bus driver and the peer's "can::process"
// thread would. Allocates nothing per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vela_mc/can_adapter.h"

namespace vela_test {

class WiredCanNode : public CANAdapter {
 public:
  WiredCanNode(vela::PacketProcessor& processor, std::uint8_t node_id)
      : CANAdapter(processor, frame_storage, buffer_storage) {
    set_node_id(node_id);
  }

  void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                      std::uint8_t length) override {
    comm::can::rx_can_frame_t& frame = peer->get_next_blank_frame();
    frame.id = std::uint32_t{get_node_id()} << 16 | static_cast<std::uint32_t>(type) << 8 | destination;
    frame.id_kind = comm::can::kExtendedId;
    frame.length = length;
    for (std::uint8_t i = 0; i < length; ++i) frame.data[i] = std::to_integer<std::uint8_t>(data[i]);
    peer->can_msg_signals();
    peer->process_received();
  }

  CANAdapter* peer = nullptr;

 private:
  std::array<comm::can::rx_can_frame_t, 128> frame_storage{};
  std::array<comm::can::multi_frame_rx_buffer_t, 16> buffer_storage{};
};

}  // namespace vela_test
