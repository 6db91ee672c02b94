// The firmware's build flags, one set per simulated device.
#include "vela_mc/build_flags.h"

namespace velaconf {

constinit thread_local bool in_gateway_mode = false;
constinit thread_local bool veladuino_mode = false;

}  // namespace velaconf
