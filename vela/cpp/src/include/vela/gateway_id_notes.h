// What this process's hubs know of a gateway's CAN id beyond what it answers, kept by port name
// for every hub object: one hub may push the gateway an id, which it then answers as its id while
// it still runs on the earlier one until its next start, and another hub object connect to it
// before that start. Hubs of other programs, or a gateway moved to another port, are beyond it.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>

namespace vela {

struct GatewayIdNotes {
  // The ids the gateway may still run on after a hub pushed it another, which it takes at its next
  // start: the one it ran on then, and each id a connection read since, as the gateway may have
  // restarted by other means onto what it stored, or another device be on the port now, running
  // on the id it answers. Empty while it runs on the id it answers, as far as this process knows.
  std::bitset<256> may_run_on;
  // A hub restarted the gateway and no read of its id followed.
  bool restart_unread = false;
};

// The notes of the gateway on the port (empty ones when none are kept).
GatewayIdNotes read_gateway_id_notes(const std::string& port);
// Runs change on the notes of the port under a lock of the process, so that no other hub's change
// comes between its read and its write.
void change_gateway_id_notes(const std::string& port, const std::function<void(GatewayIdNotes&)>& change);

}  // namespace vela
