// The motor controller's command handler: the reports the device sends on its own. The packet
// dispatch is not built yet.
#include "vela_mc/mc_commands_handler.h"

#include <cstring>

#include "app_utils/exception.h"
#include "app_utils/reflexio.h"
#include "vela_mc/vela_mc.h"

namespace vela {
namespace {

constexpr std::byte kTextPacketId{21};
constexpr std::byte kFaultFeedId{20};
constexpr std::byte kFaultFeedState{5};
constexpr std::byte kGetStateId{235};
constexpr std::byte kPlotDataId{76};

}  // namespace

CommandsHandler::CommandsHandler(vela_mc_t& mc) : commands::CommandsHandler(kTextPacketId), mc(mc) {}

// Sends three bytes: the two fixed ones, then the controller's current fault cast to a single
// byte.
void CommandsHandler::send_fault_state() {
  const std::array<std::byte, 3> packet{kFaultFeedId, kFaultFeedState,
                                        static_cast<std::byte>(mc.get_fault())};
  send_packet(packet, nullptr);
}

void CommandsHandler::upload_state() {
  state_buffer[0] = kGetStateId;
  // Serializing starts at the second byte so that the id stays in front. The returned size leaves
  // the id out, hence 1 + size below: a 40-byte state goes out as 41 bytes.
  const std::size_t size =
      reflexio::to_bytes(mc.state, std::span(state_buffer).subspan(1), mc.feed_mask);
  send_packet(std::span(state_buffer).first(1 + size), nullptr);
}

void CommandsHandler::send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance) {
  // The six bytes are the id, the index and the four bytes of the float, copied by memcpy in the
  // machine's own byte order; a wider value type would overrun the array.
  std::array<std::byte, 6> packet{kPlotDataId, static_cast<std::byte>(index)};
  const float value = inductance.value();
  std::memcpy(packet.data() + 2, &value, sizeof value);
  send_packet(packet.data(), packet.size());
}

void CommandsHandler::process_packet_impl(std::span<const std::byte> /*packet*/,
                                          vela::PacketSender* /*sender*/) {
  THROW_APP_EXCEPTION("packet dispatch not built");
}

}  // namespace vela
