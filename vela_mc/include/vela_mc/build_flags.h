// Build flags of the motor-controller firmware that other products of the same firmware set:
// per device, false, and set by nothing in this build.
#pragma once

namespace velaconf {

// The firmware runs inside a gateway (bit 12 of the InitSession device word).
extern constinit thread_local bool in_gateway_mode;
// The veladuino variant, which answers GetMaxCurrent.
extern constinit thread_local bool veladuino_mode;

}  // namespace velaconf
