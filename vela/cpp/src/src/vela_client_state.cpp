// The client's side of the hub's threads: the packets of its node that no caller awaits, and
// the state requests of state polling.
#include "app_utils/exception.h"
#include "vela/vela_client.h"

namespace vela {

bool VelaClient::packet_reception_filter(std::span<const std::byte> /*packet*/) {
  // No packet kind is consumed here yet: each stays queued under its reply id, where
  // pop_ascii_command_replies and later waits find it.
  return false;
}

void VelaClient::refresh_state() {
  THROW_APP_EXCEPTION("state requests of node", get_node_id(), "are not supported by this client yet");
}

}  // namespace vela
