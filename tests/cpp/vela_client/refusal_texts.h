// The refusals of the serial hub and its registry that the tests compare, each with the step
// that ends it.
#pragma once

#include <string>

namespace vela::testing {

// Another client is under the id.
inline std::string client_there_refusal(int id) {
  return "client already registered for " + std::to_string(id) +
         " - point that client elsewhere (set_node_id), then ask again";
}

// A move under way, a node's or the gateway's, holds the id.
inline std::string held_by_a_move_refusal(int id) {
  return "client already registered for " + std::to_string(id) +
         " - a move onto it (a node's or the gateway's) holds it: ask again once that move ended";
}

// A node's move onto the id of a registered client.
inline std::string client_exists_refusal(int id) {
  return "A client already exists for node id " + std::to_string(id) +
         " - point that client elsewhere (set_node_id), then ask again";
}

// A node's move onto the id the gateway runs on and keeps.
inline std::string gateway_id_refusal(int id) {
  return "id " + std::to_string(id) +
         " is already assigned to the gateway - hub.push_can_id(<another id>), then hub.reboot() and "
         "hub.pull_can_id() move the gateway off it";
}

// How another node's move, or the gateway, is refused an id that a node answered from since the
// link came up.
inline std::string answered_id_refusal(int id) {
  return "id " + std::to_string(id) + " is already assigned: node " + std::to_string(id) +
         " answered from it since the link came up - it stays taken until a move of that node by this hub is "
         "confirmed, or until the link is connected again once every node is idle, which ends it for a node moved "
         "by other means too";
}

}  // namespace vela::testing
