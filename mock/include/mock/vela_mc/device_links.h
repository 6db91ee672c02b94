// The device simulation's links into the hardware mocks of its simulation thread: the byte
// pipes of the UART and USB endpoints while they are plugged, and the environment of the
// device's motor model. The device simulation writes them; the mocks only read them.
#pragma once

#include <atomic>

namespace vela {
struct env_state_t;
}  // namespace vela

namespace vela::mock {

class MockConnection;

// The host-to-device pipe of each link while it is plugged, else null. The board plugs and
// unplugs them from other threads, hence atomic.
extern constinit thread_local std::atomic<MockConnection*> uart_connection;
extern constinit thread_local std::atomic<MockConnection*> usb_connection;
// The environment inside the device's motor model (its mcu_temp is the MCU temperature).
extern constinit thread_local env_state_t* external_environment;

}  // namespace vela::mock
