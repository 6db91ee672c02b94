// A call's turn at its reply id's exchange, taken within the call's deadline: the first step of
// the send-and-wait forms that take one answer.
#pragma once

#include <optional>

#include "vela_comm/async_packet_handler.h"

namespace vela::detail {

// The exchange of the id for a call that began at `start`, waited for within the call's time-out
// (as long as it takes for a time-out of zero). Raises vela::TimeoutException with the turn's
// text, or with a negative time-out returns none, when the turn did not come while time was left.
std::optional<AsyncPacketHandler::ExchangeScope> take_call_turn(AsyncPacketHandler& transport, int reply_id,
                                                                AsyncPacketHandler::milliseconds timeout,
                                                                const AsyncPacketHandler::clock_time_t& start);

}  // namespace vela::detail
