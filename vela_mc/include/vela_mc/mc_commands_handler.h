// The motor controller's command handler: the packet dispatch of the device protocol, reached
// through the application's links, and the reports the device sends on its own (fault state,
// state feed, injection plot). The dispatch is not built yet and refuses every packet loudly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app_utils/units.h"
#include "vela_comm/packet_interfaces.h"
#include "vela_mc/commands_handler.h"

namespace vela {

class vela_mc_t;

class CommandsHandler : public commands::CommandsHandler {
 public:
  // Keeps the application; it may not be constructed yet (only its address is taken).
  explicit CommandsHandler(vela_mc_t& mc);

  // [20, 5, present fault] to the reply sender; nothing without one.
  void send_fault_state();
  // [235, the state-feed members the application's feed mask does not leave out].
  void upload_state();
  // [76, index, inductance in microhenries as f32].
  void send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance);

 protected:
  // Throws app_utils::Exception "packet dispatch not built".
  void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) override;

 private:
  vela_mc_t& mc;
  // The state upload's own buffer, so a feed pass never shares the reply buffer.
  std::array<std::byte, 1 + 82> state_buffer{};
};

}  // namespace vela
