#include "vela/gateway_id_notes.h"

#include <map>
#include <mutex>

namespace vela {
namespace {

std::mutex notes_mutex;
std::map<std::string, GatewayIdNotes, std::less<>> notes_by_port;  // notes_mutex

}  // namespace

GatewayIdNotes read_gateway_id_notes(const std::string& port) {
  const std::lock_guard lock(notes_mutex);
  const auto found = notes_by_port.find(port);
  return found == notes_by_port.end() ? GatewayIdNotes{} : found->second;
}

void change_gateway_id_notes(const std::string& port, const std::function<void(GatewayIdNotes&)>& change) {
  const std::lock_guard lock(notes_mutex);
  GatewayIdNotes& notes = notes_by_port[port];
  change(notes);
  // A port whose gateway runs on the id it answers needs no entry.
  if (notes.may_run_on.none() && !notes.restart_unread) {
    notes_by_port.erase(port);
  }
}

}  // namespace vela
