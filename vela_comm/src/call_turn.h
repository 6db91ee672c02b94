// A call's turn at its reply id's exchange, taken within the call's deadline: the first step of
// every send-and-wait form.
#pragma once

#include <optional>

#include "vela_comm/async_packet_handler.h"

namespace vela::detail {

// A call's hold of its reply id's exchange.
struct call_turn_t {
  AsyncPacketHandler::ExchangeScope exchange;
  // From when nothing but the calling thread kept the call from its write: its start when the
  // turn was free at once, the handover when it waited in turn; empty when it waited with no bound.
  std::optional<AsyncPacketHandler::clock_time_t> free_from;
};

// The exchange of the id for a call that began at `start`, taken at once when free, else waited
// for within the call's time-out (as long as it takes for a time-out of zero). Raises
// vela::TimeoutException with the turn's text, or with a negative time-out returns none, when the
// turn did not come while time was left.
std::optional<call_turn_t> take_call_turn(AsyncPacketHandler& transport, int reply_id,
                                          AsyncPacketHandler::milliseconds timeout,
                                          const AsyncPacketHandler::clock_time_t& start);
// The same for a call that began before, at `started`: a turn free at once leaves it free from
// `started.free_from`.
std::optional<call_turn_t> take_call_turn(AsyncPacketHandler& transport, int reply_id,
                                          AsyncPacketHandler::milliseconds timeout,
                                          const AsyncPacketHandler::call_start_t& started);

}  // namespace vela::detail
