// The actuator client's fault state: the fault query, fault reports of the node, the history
// of fault changes and the fault callback.
#include <array>

#include "app_utils/buffer.h"
#include "app_utils/forced_unwind.h"
#include "app_utils/exception.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

// The actions of FaultFeed packets: the host's query, the node's report.
constexpr std::uint8_t kFaultQuery = 3;
constexpr std::uint8_t kFaultReport = 5;
constexpr std::size_t kFaultQueryReplySize = 3;

}  // namespace

VelaClient::fault_t VelaClient::pull_fault_state(milliseconds timeout) {
  static constexpr std::array kRequest{std::byte{PacketId::FaultFeed}, std::byte{kFaultQuery}};
  const std::vector<std::byte> reply = send_bytes_wait_reply(kRequest, timeout);
  if (reply.size() != kFaultQueryReplySize) {
    THROW_APP_EXCEPTION(reply.size(), "!=", kFaultQueryReplySize);
  }
  // A node's own report comes in the same form, with its own action.
  if (const auto action = std::to_integer<std::uint8_t>(reply[1]); action != kFaultQuery) {
    THROW_APP_EXCEPTION("a fault packet of action", int{action}, "is no answer to the fault query (action",
                        int{kFaultQuery}, ")");
  }
  const auto fault = static_cast<fault_t>(std::to_integer<std::int8_t>(reply[2]));
  set_current_fault(fault);
  return fault;
}

void VelaClient::set_current_fault(fault_t fault) {
  const AsyncPacketHandler::time_point seen = hub.time_now();
  const std::lock_guard lock(live_mutex);
  set_fault_locked(fault, seen);
}

void VelaClient::set_fault_locked(fault_t fault, AsyncPacketHandler::time_point seen) {
  // A return to NoFault and a repeated fault are not changes worth a history entry.
  if (fault != FaultType_wrapper_t::NoFault && fault != current_fault) {
    fault_history.push_back({seen, fault});
  }
  current_fault = fault;
}

VelaClient::fault_t VelaClient::get_current_fault() const {
  const std::lock_guard lock(live_mutex);
  return current_fault;
}

bool VelaClient::is_in_fault_state() const { return get_current_fault() != FaultType_wrapper_t::NoFault; }

VelaClient::fault_t VelaClient::get_latest_fault() const {
  const std::lock_guard lock(live_mutex);
  return fault_history.empty() ? FaultType_wrapper_t::NoFault : fault_history.back().fault;
}

std::vector<VelaClient::fault_history_entry_t> VelaClient::get_fault_history() const {
  const std::lock_guard lock(live_mutex);
  return fault_history;
}

void VelaClient::reset_fault_history() {
  const std::lock_guard lock(live_mutex);
  fault_history.clear();
}

void VelaClient::set_on_fault_callback(const fault_callback_t& callback) { on_fault_callback.set(callback); }

void VelaClient::call_fault_callback(fault_t fault) const {
  try {
    on_fault_callback.call(fault);
  } catch (...) {
    app_utils::pass_forced_unwind();
    throw ClientCallbackError(std::current_exception());
  }
}

// ---- Packets of the node -------------------------------------------------------------------

bool VelaClient::file_fault_report(std::span<const std::byte> packet) {
  buffer::BufferReader reader(packet);
  reader.increment_index(1);
  if (reader.read<std::uint8_t>() != kFaultReport) {
    return false;
  }
  const auto fault = static_cast<fault_t>(reader.read<std::int8_t>());
  const AsyncPacketHandler::time_point seen = hub.time_now();
  fault_t current = FaultType_wrapper_t::NoFault;
  {
    const std::lock_guard lock(live_mutex);
    set_fault_locked(fault, seen);
    current = current_fault;
  }
  // Last: the callback may destroy this client.
  call_fault_callback(current);
  return true;
}

}  // namespace vela
