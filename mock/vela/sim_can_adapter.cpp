// The simulated board's CAN endpoint.
#include "mock/vela/sim_can_adapter.h"

#include "app_utils/block_indent.h"
#include "mock/vela/can_bus.h"

namespace vela {

void SimCANAdapter::send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                                   std::uint8_t length) {
  const std::uint8_t node = get_node_id();
  // Node from bit 16 up, type from bit 8, destination in the low byte: node 5, type 2, destination
  // 1 give 0x050201.
  const std::uint32_t id = (std::uint32_t{node} << 16) + (static_cast<std::uint32_t>(type) << 8) + destination;
  const comm::can::can_frame_ptr frame = comm::can::CANBus::make_frame(id, data, length);
  // Loaded once, so the null check and the publish use the same pointer even if bus changes
  // meanwhile.
  comm::can::CANBus* const target = bus.load();
  if (target == nullptr) {
    app_utils::BlockIndent(app_utils::make_string("vela::SimCANAdapter::send_one_frame", "CAN is not plugged"));
    return;
  }
  target->publish_frame(frame, node, this, get_baudrate());
}

}  // namespace vela
